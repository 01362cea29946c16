// The engine's stored state that belongs to this device: for now the access
// password of unattended sessions ("unattended.pw", an Argon2id record) with
// its lock-out state ("unattended.lock"), and the writer of private files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/core/error.hpp"
#include "varko/peer/password.hpp"

namespace varko::core {

inline constexpr const char* kPasswordFile = "unattended.pw";
inline constexpr const char* kLockoutFile = "unattended.lock";

// The one password guard of an engine, shared by all its host sessions. Each
// attempt holds the lock for its whole length, so that attempts of all
// sessions are serialised and each sees the state the previous one saved.
// Every call blocks (Argon2id, file writes): run it on the blocking pool,
// never on a thread that drives the network.
class SharedPasswordGuard {
 public:
  explicit SharedPasswordGuard(peer::PasswordGuard guard) : guard_(std::move(guard)) {}

  Result<peer::AuthOutcome, peer::GuardError> attempt(const peer::Password& password, std::uint64_t now) {
    std::lock_guard lock(mu_);
    return guard_.attempt(password, now);
  }
  // Any other use of the guard, under the same lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(guard_);
  }

 private:
  std::mutex mu_;
  peer::PasswordGuard guard_;
};

using PasswordGuardHandle = std::shared_ptr<SharedPasswordGuard>;

namespace enroll {

// Replaces `path` atomically with the bytes: a fresh temporary file beside it
// (mode 0600), synced, then renamed over the path.
Result<void, CoreError> write_private(const std::filesystem::path& path, ByteView bytes);

// Opens the access password kept in the state folder (created 0700 where
// missing). With a new password that differs from the stored one, a new
// record (m_kib 19456, t 2, p 1) replaces it and the lock-out state starts
// afresh; the same password keeps both. Without a stored record and without a
// new password there is no guard and no file is written. Blocks for up to two
// Argon2id computations: blocking pool only.
Result<std::optional<PasswordGuardHandle>, CoreError> open_unattended_password(
    const std::filesystem::path& state_dir, std::optional<peer::Password> new_password);

// Removes the stored access password, then its lock-out state; files that
// are already gone are no error. When the password cannot be removed the
// lock-out state is left alone. Whether a stored password was there.
Result<bool, CoreError> clear_unattended_password(const std::filesystem::path& state_dir);

}  // namespace enroll
}  // namespace varko::core
