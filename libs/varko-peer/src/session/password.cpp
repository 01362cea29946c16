#include "varko/peer/password.hpp"

#include <argon2.h>

#include <limits>

#include "varko/base/files.hpp"
#include "varko/base/random.hpp"
#include "varko/base/secret.hpp"

namespace varko::peer {
namespace {

constexpr std::uint64_t kMaxStateFile = 4096;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool params_in_range(std::uint32_t m_kib, std::uint32_t t, std::uint32_t p) noexcept {
  return m_kib >= 19456 && m_kib <= 1048576 && t >= 2 && t <= 16 && p >= 1 && p <= 16;
}

// Unicode scalar values of UTF-8 text: every byte that does not continue a
// sequence starts one.
std::size_t scalar_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Argon2id v19 with a 32-byte output into wiping storage.
Result<SecretBytes, GuardError> derive(std::string_view password, ByteView salt, std::uint32_t m_kib,
                                       std::uint32_t t, std::uint32_t p) {
  auto out = SecretBytes::zeroed(kHashBytes);
  int rc = argon2id_hash_raw(t, m_kib, p, password.data(), password.size(), salt.data(), salt.size(),
                             out.mutable_bytes().data(), out.size());
  if (rc != ARGON2_OK) return err(GuardError::of(GuardError::Kind::BadParams));
  return out;
}

GuardError lockout_io(const fs::FileError& e) { return GuardError{GuardError::Kind::LockoutIo, fs::text(e)}; }

}  // namespace

std::string text(const GuardError& e) {
  switch (e.kind) {
    case GuardError::Kind::PasswordLength: return "la contraseña debe tener entre 8 caracteres y 256 bytes";
    case GuardError::Kind::BadParams: return "parámetros de Argon2id fuera de rango";
    case GuardError::Kind::BadRecord: return "registro de contraseña no válido";
    case GuardError::Kind::NoRandomness: return "no hay aleatoriedad del sistema";
    case GuardError::Kind::LockoutEncoding: return "codificación del estado de bloqueo";
    case GuardError::Kind::LockoutIo: return "E/S del estado de bloqueo: " + e.io;
  }
  return "error de la contraseña de acceso";
}

std::uint64_t lockout_delay(std::uint64_t failures) noexcept {
  if (failures == 0) return 0;
  if (failures > kLockAfter) return kLockedDelay;
  return std::uint64_t{1} << (failures - 1);
}

// ---- record ----

Result<PasswordRecord, GuardError> PasswordRecord::create(const Password& password, Argon2Params params) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (!random_bytes(salt)) return err(GuardError::of(GuardError::Kind::NoRandomness));
  return create_with_salt(password, params, salt);
}

Result<PasswordRecord, GuardError> PasswordRecord::create_with_salt(const Password& password, Argon2Params params,
                                                                    ByteView salt) {
  if (scalar_count(password.view()) < kPasswordMinChars || password.size() > kPasswordMaxBytes) {
    return err(GuardError::of(GuardError::Kind::PasswordLength));
  }
  if (!params_in_range(params.m_kib, params.t, params.p) || salt.size() != kSaltBytes) {
    return err(GuardError::of(GuardError::Kind::BadParams));
  }
  VARKO_TRY(auto hash, derive(password.view(), salt, params.m_kib, params.t, params.p));
  PasswordRecord r;
  r.m_kib = params.m_kib;
  r.t = params.t;
  r.p = params.p;
  r.salt.assign(salt.begin(), salt.end());
  r.hash.assign(hash.bytes().begin(), hash.bytes().end());
  return r;  // `hash` wipes itself here
}

Result<bool, GuardError> PasswordRecord::verify(const Password& password) const {
  if (password.empty() || password.size() > kPasswordMaxBytes) return false;
  if (!params_in_range(m_kib, t, p)) return err(GuardError::of(GuardError::Kind::BadParams));
  VARKO_TRY(auto computed, derive(password.view(), salt, m_kib, t, p));
  if (hash.size() != kHashBytes) return false;
  return constant_time_equal(computed.bytes(), hash);
}

Result<Bytes, GuardError> PasswordRecord::to_bytes() const {
  auto bytes = proto::cose::to_canonical(*this);
  if (!bytes) return err(GuardError::of(GuardError::Kind::BadRecord));
  return std::move(bytes).value();
}

Result<PasswordRecord, GuardError> PasswordRecord::from_bytes(ByteView bytes) {
  auto decoded = proto::cose::from_canonical<PasswordRecord>(bytes);
  if (!decoded) return err(GuardError::of(GuardError::Kind::BadRecord));
  PasswordRecord r = std::move(decoded).value();
  if (r.v != 1 || r.salt.size() != kSaltBytes || r.hash.size() != kHashBytes) {
    return err(GuardError::of(GuardError::Kind::BadRecord));
  }
  if (!params_in_range(r.m_kib, r.t, r.p)) return err(GuardError::of(GuardError::Kind::BadParams));
  return r;
}

// ---- lock-out file ----

Result<std::optional<LockoutState>, GuardError> LockoutFile::load() {
  auto bytes = fs::read_file(path_, kMaxStateFile);
  if (!bytes) {
    const auto& e = bytes.error();
    if (e.not_found()) return std::optional<LockoutState>{};
    // A state file too large to be one is damaged, like any other garbage.
    if (e.kind == fs::FileError::Kind::TooLarge) return err(GuardError::of(GuardError::Kind::LockoutEncoding));
    return err(lockout_io(e));
  }
  auto state = proto::cose::from_canonical<LockoutState>(*bytes);
  if (!state || state->v != 1) return err(GuardError::of(GuardError::Kind::LockoutEncoding));
  return std::optional<LockoutState>{*state};
}

Result<void, GuardError> LockoutFile::save(const LockoutState& state) {
  auto bytes = proto::cose::to_canonical(state);
  if (!bytes) return err(GuardError::of(GuardError::Kind::LockoutEncoding));
  auto written = fs::replace_file(path_, *bytes, 0600);
  if (!written) return err(lockout_io(written.error()));
  return {};
}

// ---- guard ----

Result<PasswordGuard, GuardError> PasswordGuard::open(std::optional<PasswordRecord> record,
                                                      std::unique_ptr<LockoutStore> store) {
  LockoutState state = LockoutState::fresh();
  auto loaded = store->load();
  if (loaded) {
    if (*loaded) state = **loaded;
  } else if (loaded.error().kind == GuardError::Kind::LockoutEncoding) {
    // A damaged file must not hand out a fresh count: the next wrong
    // password locks.
    state = LockoutState{1, kLockAfter, 0};
  } else {
    return err(std::move(loaded).error());
  }
  return PasswordGuard(std::move(record), std::move(store), state);
}

Result<void, GuardError> PasswordGuard::set_record(std::optional<PasswordRecord> record) {
  VARKO_TRY_VOID(store_->save(LockoutState::fresh()));
  record_ = std::move(record);
  state_ = LockoutState::fresh();
  return {};
}

Result<AuthOutcome, GuardError> PasswordGuard::attempt(const Password& password, std::uint64_t now) {
  const std::uint64_t f = state_.failures;
  // A saved deadline is never further away than the current count allows
  // (a clock that jumped back, a hand-edited file).
  const std::uint64_t latest = saturating_add(now, lockout_delay(f));
  if (state_.until > latest) state_.until = latest;
  if (state_.until > now) return AuthOutcome{outcome::Waiting{f > kLockAfter, state_.until - now}};
  if (!record_) return AuthOutcome{outcome::Unavailable{}};

  // The failure is counted on disk before the password is looked at, so that
  // a crash during the check cannot hand out a free attempt.
  const std::uint64_t c = f == std::numeric_limits<std::uint64_t>::max() ? f : f + 1;
  const std::uint64_t e = lockout_delay(c);
  const LockoutState counted{1, c, saturating_add(now, e)};
  VARKO_TRY_VOID(store_->save(counted));
  state_ = counted;

  VARKO_TRY(bool match, record_->verify(password));
  if (!match) {
    if (c > kLockAfter) return AuthOutcome{outcome::Locked{c, e}};
    return AuthOutcome{outcome::Bad{c, e}};
  }
  outcome::Accepted accepted{f, std::nullopt};
  if (auto saved = store_->save(LockoutState::fresh()); !saved) accepted.reset_error = std::move(saved).error();
  state_ = LockoutState::fresh();
  return AuthOutcome{std::move(accepted)};
}

}  // namespace varko::peer
