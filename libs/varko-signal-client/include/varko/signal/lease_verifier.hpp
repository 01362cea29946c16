// The check that makes a signed lease binding on this device: the service's
// signature through the shared key ring, this device's role in the session,
// known values, and a consistent time window that holds now.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/proto/key_ring.hpp"
#include "varko/proto/lease.hpp"

namespace varko::signal {

// How the service authorised a session (the lease's `authz`).
enum class AuthzMode : std::uint8_t { Manual, Code, Password, OrgPolicy };

// "manual", "code", "password", "org_policy"; anything else has no mode.
std::optional<AuthzMode> authz_mode(std::string_view authz);

struct LeaseError {
  enum class Kind : std::uint8_t {
    Token,         // the key ring error's own text
    WrongDevice,   // "el lease es para otro equipo"
    WrongSession,  // "el lease es de otra sesión"
    Expired,       // "lease vencido"
    AbsExpired,    // "la sesión llegó a su duración máxima"
    NotYetValid,   // "lease emitido en el futuro"
    Invalid,       // "lease con valores no válidos"
    Mismatch,      // "la renovación no corresponde a la sesión"
    Stale,         // "renovación más antigua que el lease vigente"
    Closed,        // "la sesión ya está cerrada"
    NoRuntime,     // the guard was created outside the asynchronous runtime
  };
  Kind kind = Kind::Invalid;
  proto::TokenError token{};  // Token

  static LeaseError of(Kind k) { return LeaseError{k, {}}; }
  static LeaseError wrap(proto::TokenError e) { return LeaseError{Kind::Token, std::move(e)}; }
  bool operator==(const LeaseError&) const = default;
};
std::string text(const LeaseError& e);
VARKO_ERROR_STREAM(LeaseError)

// The engine's key ring, shared with the signalling client: checks hold the
// read lock for one check each, applying a manifest or a revocation list
// holds the write lock.
class SharedKeyRing {
 public:
  explicit SharedKeyRing(proto::KeyRing ring) : ring_(std::move(ring)) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const proto::KeyRing&>(ring_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(ring_);
  }

 private:
  mutable std::shared_mutex mutex_;
  proto::KeyRing ring_;
};

class LeaseVerifier {
 public:
  LeaseVerifier(std::string dev_id, std::shared_ptr<const SharedKeyRing> ring)
      : dev_id_(std::move(dev_id)), ring_(std::move(ring)) {}

  // Checks a sealed lease for this device as host (`as_host`) or as viewer,
  // at `now` (Unix seconds of the trusted clock); the first failing check
  // decides.
  Result<proto::Lease, LeaseError> verify(proto::ByteView sealed, bool as_host, std::uint64_t now) const;

  const std::string& dev_id() const { return dev_id_; }

 private:
  std::string dev_id_;
  std::shared_ptr<const SharedKeyRing> ring_;
};

// A renewal belongs to the same session when every field but `iat`, `exp`
// and `kid` is unchanged.
bool same_session(const proto::Lease& current, const proto::Lease& renewal);

}  // namespace varko::signal
