// The access password of unattended sessions: an Argon2id record, a persistent
// count of failed attempts with a growing back-off and a lock-out, and the
// guard that decides one attempt with both.
//
// Every check and every record creation runs one Argon2id computation (with
// the engine's parameters 19 MiB of memory and two passes) and the guard also
// writes its state file: none of these calls may run on a thread that drives
// the network. The engine runs them on its blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "varko/base/encoding.hpp"
#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/peer/msg.hpp"
#include "varko/proto/canonical.hpp"

namespace varko::peer {

// The key-derivation algorithm of a record; only Argon2id exists.
enum class Alg : std::uint8_t { Argon2id };
constexpr std::array<std::string_view, 1> wire_names(Alg) { return {"argon2id"}; }

// The error of the record, the lock-out store and the guard.
struct GuardError {
  enum class Kind : std::uint8_t {
    PasswordLength,   // "la contraseña debe tener entre 8 caracteres y 256 bytes"
    BadParams,        // "parámetros de Argon2id fuera de rango"
    BadRecord,        // "registro de contraseña no válido"
    NoRandomness,     // "no hay aleatoriedad del sistema"
    LockoutEncoding,  // "codificación del estado de bloqueo"
    LockoutIo,        // "E/S del estado de bloqueo: {}"
  };
  Kind kind = Kind::BadRecord;
  std::string io;  // LockoutIo: the I/O error's text

  static GuardError of(Kind k) { return GuardError{k, {}}; }
  friend bool operator==(const GuardError&, const GuardError&) = default;
};

std::string text(const GuardError& e);
VARKO_ERROR_STREAM(GuardError)

// Argon2id parameters of a new record.
struct Argon2Params {
  std::uint32_t m_kib = 19456;  // memory in KiB, 19456 to 1048576
  std::uint32_t t = 2;          // passes, 2 to 16
  std::uint32_t p = 1;          // lanes, 1 to 16
};

// The parameters the engine creates records with.
inline constexpr Argon2Params kStoredParams{19456, 2, 1};

inline constexpr std::size_t kPasswordMinChars = 8;
inline constexpr std::size_t kPasswordMaxBytes = 256;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHashBytes = 32;

// The stored access password. The salt and the hash are not secret on their
// own (the record is kept in a private file) and are not wiped.
struct PasswordRecord {
  std::uint64_t v = 1;
  Alg alg = Alg::Argon2id;
  std::uint32_t m_kib = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  Bytes salt;
  Bytes hash;

  static constexpr auto fields() {
    using proto::field;
    return std::tuple{field("v", &PasswordRecord::v),         field("alg", &PasswordRecord::alg),
                      field("m_kib", &PasswordRecord::m_kib), field("t", &PasswordRecord::t),
                      field("p", &PasswordRecord::p),         field("salt", &PasswordRecord::salt),
                      field("hash", &PasswordRecord::hash)};
  }

  // A new record with 16 bytes of salt from the system random source.
  static Result<PasswordRecord, GuardError> create(const Password& password, Argon2Params params);
  static Result<PasswordRecord, GuardError> create_with_salt(const Password& password, Argon2Params params,
                                                             ByteView salt);

  // Whether the password matches. A password of 0 or more than 256 bytes
  // does not match; parameters out of range give BadParams.
  Result<bool, GuardError> verify(const Password& password) const;

  Result<Bytes, GuardError> to_bytes() const;
  // Strict canonical bytes: BadRecord for anything undecodable, a version
  // other than 1 or wrong salt or hash lengths, then BadParams.
  static Result<PasswordRecord, GuardError> from_bytes(ByteView bytes);

  friend bool operator==(const PasswordRecord&, const PasswordRecord&) = default;
};

// The persisted lock-out state.
struct LockoutState {
  std::uint64_t v = 1;
  std::uint64_t failures = 0;  // consecutive failures since the last success or password change
  std::uint64_t until = 0;     // no attempt is checked before this Unix time; 0 for none

  static constexpr auto fields() {
    using proto::field;
    return std::tuple{field("v", &LockoutState::v), field("failures", &LockoutState::failures),
                      field("until", &LockoutState::until)};
  }
  static LockoutState fresh() { return {1, 0, 0}; }
  friend bool operator==(const LockoutState&, const LockoutState&) = default;
};

// Back-off after n failures, in seconds: 0, then 1, 2, 4, 8, then 900.
std::uint64_t lockout_delay(std::uint64_t failures) noexcept;
inline constexpr std::uint64_t kLockedDelay = 900;
inline constexpr std::uint64_t kLockAfter = 4;  // locked when failures > 4

// Where a guard keeps its state.
class LockoutStore {
 public:
  virtual ~LockoutStore() = default;
  // The stored state, nothing when none is stored, LockoutEncoding for a
  // damaged one, LockoutIo when it cannot be read.
  virtual Result<std::optional<LockoutState>, GuardError> load() = 0;
  virtual Result<void, GuardError> save(const LockoutState& state) = 0;
};

// The state in one file, replaced atomically on every save.
class LockoutFile final : public LockoutStore {
 public:
  explicit LockoutFile(std::filesystem::path path) : path_(std::move(path)) {}
  Result<std::optional<LockoutState>, GuardError> load() override;
  Result<void, GuardError> save(const LockoutState& state) override;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// The answers of one attempt.
namespace outcome {
// The password matched; `failures` were counted before it. `reset_error` is
// set when the reset of the count could not be saved: the session goes on,
// but the stored count still holds the old failures and the caller should log
// it.
struct Accepted {
  std::uint64_t failures = 0;
  std::optional<GuardError> reset_error;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct Bad {  // wrong password, failures 1 to 4
  std::uint64_t failures = 0;
  std::uint64_t retry_after = 0;
  friend bool operator==(const Bad&, const Bad&) = default;
};
struct Locked {  // wrong password, failures 5 and more
  std::uint64_t failures = 0;
  std::uint64_t retry_after = 0;
  friend bool operator==(const Locked&, const Locked&) = default;
};
struct Waiting {  // came before the saved deadline; not checked
  bool locked = false;
  std::uint64_t retry_after = 0;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct Unavailable {  // no password set
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
}  // namespace outcome

using AuthOutcome =
    std::variant<outcome::Accepted, outcome::Bad, outcome::Locked, outcome::Waiting, outcome::Unavailable>;

// The record and the lock-out state together. Not synchronised: every call
// needs exclusive access (the engine shares one guard behind a mutex and
// holds it for the whole attempt, on its blocking pool).
class PasswordGuard {
 public:
  // Loads the state: nothing stored gives the fresh state, a damaged one
  // counts as four failures, a read error fails.
  static Result<PasswordGuard, GuardError> open(std::optional<PasswordRecord> record,
                                                std::unique_ptr<LockoutStore> store);

  // Saves the fresh state, then takes the record; on a failed save nothing
  // changes.
  Result<void, GuardError> set_record(std::optional<PasswordRecord> record);

  // Decides one attempt at `now` (Unix seconds of the caller's trusted
  // clock). Blocks for one Argon2id computation and up to two file writes.
  Result<AuthOutcome, GuardError> attempt(const Password& password, std::uint64_t now);

  bool has_record() const noexcept { return record_.has_value(); }
  const LockoutState& state() const noexcept { return state_; }

 private:
  PasswordGuard(std::optional<PasswordRecord> record, std::unique_ptr<LockoutStore> store, LockoutState state)
      : store_(std::move(store)), record_(std::move(record)), state_(state) {}

  std::unique_ptr<LockoutStore> store_;
  std::optional<PasswordRecord> record_;
  LockoutState state_;
};

}  // namespace varko::peer
