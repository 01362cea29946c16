// The installer's side of the agent's files: the status the agent publishes
// (status.json), the request the installer drops for it (request.json), and
// the installer's own configuration (share/varko/setup.json).
//
// Decoding is tolerant of what the agent may add and strict about what the
// installer reads: the top level is an object; unknown keys are skipped; a
// required key missing or null fails; an optional key missing or null is
// absent; a key of the wrong type fails the whole record, also when it is
// optional (a string `request_id`, a negative `exp`, a `permissions` object
// without `input`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "varko/base/fields.hpp"
#include "varko/base/secret.hpp"

namespace varko::setup {

struct Pairing {
  std::string state;  // "waiting", "claimed", "expired", "error" or "done"
  std::optional<std::string> code;
  std::optional<std::uint64_t> exp;  // Unix seconds
  std::optional<std::string> org;
  std::optional<std::string> org_name;
  std::optional<std::string> by;
  std::optional<std::string> error;

  static constexpr auto fields() {
    return std::tuple{field("state", &Pairing::state),       field("code", &Pairing::code),
                      field("exp", &Pairing::exp),           field("org", &Pairing::org),
                      field("org_name", &Pairing::org_name), field("by", &Pairing::by),
                      field("error", &Pairing::error)};
  }
};

struct Permissions {
  bool screen = false;
  bool input = false;

  static constexpr auto fields() {
    return std::tuple{field("screen", &Permissions::screen), field("input", &Permissions::input)};
  }
};

struct Status {
  std::string device;
  std::optional<std::string> display_id;
  std::optional<std::string> enrollment;
  std::optional<bool> has_password;
  std::optional<Pairing> pairing;
  std::optional<Permissions> permissions;
  std::optional<std::uint64_t> request_id;
  std::optional<std::string> request_error;

  static constexpr auto fields() {
    return std::tuple{field("device", &Status::device),
                      field("display_id", &Status::display_id),
                      field("enrollment", &Status::enrollment),
                      field("has_password", &Status::has_password),
                      field("pairing", &Status::pairing),
                      field("permissions", &Status::permissions),
                      field("request_id", &Status::request_id),
                      field("request_error", &Status::request_error)};
  }
};

// The installer's configuration: which service the agent must use.
struct Config {
  std::string api;
  std::string signal;
  std::string root;
  std::optional<std::string> sig;
  std::optional<std::string> tls_pins;
  std::optional<std::string> console;

  static constexpr auto fields() {
    return std::tuple{field("api", &Config::api),           field("signal", &Config::signal),
                      field("root", &Config::root),         field("sig", &Config::sig),
                      field("tls_pins", &Config::tls_pins), field("console", &Config::console)};
  }
};

std::optional<Status> decodeStatus(std::string_view json);
std::optional<Config> decodeConfig(std::string_view json);

// The status file decoded; none when it is missing, unreadable, larger than
// any status or does not decode.
std::optional<Status> readStatus(const std::filesystem::path& dataDir);
// The configuration file decoded; none on any failure.
std::optional<Config> readConfig(const std::filesystem::path& file);

// What the status file is right now (its inode, size and change time), to
// tell a status written later from one that was there before.
struct FileStamp {
  bool exists = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp stampOf(const std::filesystem::path& file);

// One request for the agent.
struct Request {
  std::uint64_t id = 0;
  std::string op;
  std::optional<std::string> org;
  std::optional<SecretBytes> password;

  static constexpr auto fields() {
    return std::tuple{field("id", &Request::id), field("op", &Request::op), field("org", &Request::org),
                      field("password", &Request::password)};
  }
};

// The next request id: the wall clock in milliseconds with its lowest bit
// set, and past both the last id this installer used and the id the agent
// last answered, so that ids stay odd and strictly increase even within one
// millisecond or after the clock was set back. None when no such id exists.
std::optional<std::uint64_t> nextRequestId(std::uint64_t wallMillis, std::optional<std::uint64_t> lastOwn,
                                           std::optional<std::uint64_t> lastAnswered);

// Writes the request as "request.tmp" (0600, flushed) in the data folder and
// renames it over "request.json" in one step: a request the agent has not
// taken yet is replaced, and the agent never sees a partial one. False when
// either step failed; the serialized bytes are wiped either way.
bool writeRequest(const std::filesystem::path& dataDir, const Request& request);

}  // namespace varko::setup
