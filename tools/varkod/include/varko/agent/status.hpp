// The agent's published state: status.json in the data folder (read by the
// app, the installer and the agent's own commands), the reduced public
// status file of `run --public`, and Shared, the status in memory through
// which the agent's tasks change it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/wait_queue.hpp"

namespace varko::agent {

struct PairingView {
  std::string state;  // "waiting", "claimed", "expired", "error", "done"
  std::optional<std::string> code;
  std::uint64_t exp = 0;
  std::optional<std::string> org;
  std::optional<std::string> org_name;
  std::optional<std::string> by;
  std::optional<std::string> error;
  friend bool operator==(const PairingView&, const PairingView&) = default;
};

struct Permissions {
  bool screen = false;
  bool input = false;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

struct SessionView {
  std::string sid;
  std::string peer;
  std::string intent;
  std::uint64_t since = 0;
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

// Members in the order of the file.
struct StatusFile {
  std::string device;
  std::optional<std::string> display_id;
  std::optional<std::string> dev_id;
  std::optional<std::string> enrollment;
  std::optional<bool> unattended;
  std::optional<std::string> enroll_rejected;
  bool has_password = false;
  bool helper = false;
  std::optional<PairingView> pairing;
  std::optional<Permissions> permissions;
  std::uint64_t request_id = 0;
  std::optional<std::string> request_error;
  std::optional<std::string> error;
  std::vector<SessionView> sessions;
  friend bool operator==(const StatusFile&, const StatusFile&) = default;
};

std::string encode_status(const StatusFile& s);
// Strict: one object; unknown members skipped; a repeated member, a missing
// required one (device, has_password, helper; state in pairing; screen and
// input in permissions; every member of a session) or a wrong type is an
// error naming it.
Result<StatusFile, std::string> decode_status(std::string_view text);

// Writes status.json atomically (mode 0600; the folder is private anyway).
// Failures are not reported: the old file stays.
void write_status(const std::optional<std::filesystem::path>& path, const StatusFile& s);
// status.json of the data folder; none when it cannot be read or decoded.
std::optional<StatusFile> read_status(const std::filesystem::path& data);

struct PublicSession {
  std::uint64_t since = 0;
  std::string intent;  // "view", "file" or "control"
  friend bool operator==(const PublicSession&, const PublicSession&) = default;
};

struct PublicStatus {
  std::string device;
  std::optional<std::string> display_id;
  bool linked = false;
  bool has_password = false;
  bool helper = false;
  std::vector<PublicSession> sessions;
  std::string version;
  std::uint64_t ts = 0;

  static PublicStatus of(const StatusFile& s, std::uint64_t ts);
  friend bool operator==(const PublicStatus&, const PublicStatus&) = default;
};

std::string encode_public(const PublicStatus& p);
// Writes the public file at `path` with the time now; an override replaces
// the device word and empties helper and sessions. Other programs read it:
// default permissions (0666 less the umask). Failures are not reported.
void write_public(const std::optional<std::filesystem::path>& path, const StatusFile& s,
                  const std::optional<std::string>& device_override = std::nullopt);

// The status task's writes, pass after pass: status.json only when its
// content differs from the last one written, the public file also when at
// least 15 whole seconds passed since its last write (its time stamp then
// moves on).
class Publisher {
 public:
  Publisher(std::optional<std::filesystem::path> status, std::optional<std::filesystem::path> public_path)
      : status_(std::move(status)), public_(std::move(public_path)) {}
  struct Wrote {
    bool status = false;
    bool device_changed = false;  // the first pass, or another device word or display ID
    bool public_file = false;
  };
  // `seconds`: a monotonic reading in whole seconds.
  Wrote pass(const StatusFile& snapshot, std::uint64_t seconds);

 private:
  std::optional<std::filesystem::path> status_;
  std::optional<std::filesystem::path> public_;
  std::optional<StatusFile> last_;
  std::optional<PublicStatus> last_public_;
  std::uint64_t last_public_at_ = 0;
};

// Unix time in whole seconds; 0 before 1970.
std::uint64_t unix_now();

// The status while the host loop runs, and a wake-up for the status task
// that keeps at most one notification.
class Shared {
 public:
  explicit Shared(StatusFile initial) : status_(std::move(initial)) {}

  // Applies `change` under the lock, then wakes the status task.
  template <class F>
  void update(F&& change) {
    {
      std::lock_guard lock(mu_);
      change(status_);
    }
    notify();
  }
  // The status task and the host loop lock it directly.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(status_);
  }
  void notify();
  // Completes at once when a notification is stored (and takes it), else at
  // the next one.
  rt::Task<void> notified();

 private:
  std::mutex mu_;
  StatusFile status_;
  std::mutex wake_mu_;
  bool pending_ = false;  // under wake_mu_
  rt::WaitQueue waiters_;
};

}  // namespace varko::agent
