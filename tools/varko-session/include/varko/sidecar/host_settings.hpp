// The stored host settings "host.json" in the sidecar's data folder: whether
// incoming connections are allowed, the unattended access mode, and whether
// unattended access is switched on at the service.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "varko/base/result.hpp"
#include "varko/sidecar/command.hpp"

namespace varko::sidecar {

inline constexpr const char* kHostFile = "host.json";

struct StoredHost {
  bool allow = true;
  AccessMode access_mode = AccessMode::Control;
  bool registered = false;
  friend bool operator==(const StoredHost&, const StoredHost&) = default;
};

// The settings as stored; any problem with the file (missing, unreadable,
// malformed, a repeated key, a value of the wrong type) gives the defaults.
// Missing keys take their defaults, unknown keys are ignored; the three
// values may also come as an array in the order allow, access_mode,
// registered.
StoredHost load_stored(const std::filesystem::path& folder);
StoredHost parse_stored(std::string_view text);

// The compact form: {"allow":true,"access_mode":"control","registered":false}.
std::string encode_stored(const StoredHost& value);

// Replaces host.json atomically (a private file, synced, renamed over the old
// one); the folder is created 0700 where missing. On failure host.json keeps
// its previous content. The error is the system's text.
Result<void, std::string> save_stored(const std::filesystem::path& folder, const StoredHost& value);
Result<void, std::string> update_stored(const std::filesystem::path& folder, bool registered);
bool load_allow(const std::filesystem::path& folder);

// Creates `path` and its missing parents as folders of mode 0700, whatever
// the process's file-creation mask; folders that exist are left as they are.
Result<void, std::error_code> make_private_dirs(const std::filesystem::path& path);

// An access password fits when it has at most 256 bytes and at least 8
// characters (Unicode scalar values).
bool access_password_fits(std::string_view password);

}  // namespace varko::sidecar
