// The roles that run the host: `agent` (the long-lived user service, its
// settings from config.json, its log in the data folder) and `run` (the same
// host in the foreground, settings from the command line, secrets from the
// environment, log on standard error). Each returns nothing or the text the
// entry prints after "error: ".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "varko/agent/args.hpp"
#include "varko/agent/settings.hpp"
#include "varko/agent/stop.hpp"
#include "varko/base/result.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"

namespace varko::agent {

Result<void, std::string> agent_role(const Args& args, TestHooks hooks);
Result<void, std::string> run_role(const Args& args, Secrets secrets, TestHooks hooks);

// A file's size and modification time; none when they cannot be read.
struct Stamp {
  std::uint64_t size = 0;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};
std::optional<Stamp> stamp(const std::filesystem::path& path);

// Completes once `exe` has been replaced: two checks `interval` apart see the
// same stamp, and it differs from `first`, the stamp taken at the start.
// Never completes without a first stamp; a file still being written, one
// that keeps changing or one that is gone does not complete it.
rt::Task<void> replaced(std::filesystem::path exe, std::optional<Stamp> first, rt::Clock& clock,
                        rt::Duration interval);

// Publishes "bad_config" with the reason (keeping what the last status knew
// of the device) and waits: true once config.json's stamp differs from
// `read`, its stamp when it was read; false at the stop.
rt::Task<bool> hold_bad_config(std::filesystem::path config_path, std::optional<Stamp> read, std::string reason,
                               std::filesystem::path status_path, Stop& stop, rt::Clock& clock,
                               rt::Duration interval);

// The data folder: created (0700, missing parents too) when it is no folder,
// then set to 0700. "{path}: {error}".
Result<void, std::string> prepare_data_folder(const std::filesystem::path& data);
// One agent per data folder: an exclusive lock on the folder, held while the
// descriptor stays open (close-on-exec, so no child holds it).
Result<int, std::string> lock_data_folder(const std::filesystem::path& data);
// varkod.log.1 takes the place of a varkod.log larger than 5 MiB.
void rotate_log(const std::filesystem::path& data);

}  // namespace varko::agent
