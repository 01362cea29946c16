#include "varko/signal/lease_verifier.hpp"

#include <limits>
#include <tuple>

namespace varko::signal {
namespace {

bool known_intent(std::string_view intent) {
  return intent == "control" || intent == "view" || intent == "file";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Every field a renewal must keep; `iat`, `exp` and `kid` are left out.
auto session_fields(const proto::Lease& l) {
  return std::tie(l.sid, l.org, l.viewer, l.host, l.vfp, l.hfp, l.authz, l.intent, l.abs_exp, l.wm, l.file_mb,
                  l.mon, l.relay_only, l.clipboard, l.audio, l.record, l.pool);
}

}  // namespace

std::optional<AuthzMode> authz_mode(std::string_view authz) {
  if (authz == "manual") return AuthzMode::Manual;
  if (authz == "code") return AuthzMode::Code;
  if (authz == "password") return AuthzMode::Password;
  if (authz == "org_policy") return AuthzMode::OrgPolicy;
  return std::nullopt;
}

std::string text(const LeaseError& e) {
  using K = LeaseError::Kind;
  switch (e.kind) {
    case K::Token: return text(e.token);
    case K::WrongDevice: return "el lease es para otro equipo";
    case K::WrongSession: return "el lease es de otra sesión";
    case K::Expired: return "lease vencido";
    case K::AbsExpired: return "la sesión llegó a su duración máxima";
    case K::NotYetValid: return "lease emitido en el futuro";
    case K::Invalid: return "lease con valores no válidos";
    case K::Mismatch: return "la renovación no corresponde a la sesión";
    case K::Stale: return "renovación más antigua que el lease vigente";
    case K::Closed: return "la sesión ya está cerrada";
    case K::NoRuntime: return "el guardián del lease necesita el runtime asíncrono para vigilarlo";
  }
  return "error de lease";
}

Result<proto::Lease, LeaseError> LeaseVerifier::verify(proto::ByteView sealed, bool as_host,
                                                       std::uint64_t now) const {
  using K = LeaseError::Kind;
  auto verified = ring_->read([&](const proto::KeyRing& ring) { return proto::verify_lease(sealed, ring, now); });
  if (!verified) return err(LeaseError::wrap(std::move(verified).error()));
  proto::Lease lease = std::move(verified).value();

  if ((as_host ? lease.host : lease.viewer) != dev_id_) return err(LeaseError::of(K::WrongDevice));
  if (!authz_mode(lease.authz) || !known_intent(lease.intent)) return err(LeaseError::of(K::Invalid));
  if (!(lease.iat < lease.exp) || lease.exp - lease.iat > 600) return err(LeaseError::of(K::Invalid));
  if (lease.abs_exp != 0 && lease.abs_exp <= lease.iat) return err(LeaseError::of(K::Invalid));
  if (lease.iat > saturating_add(now, 300)) return err(LeaseError::of(K::NotYetValid));
  if (lease.abs_exp != 0 && lease.abs_exp <= now) return err(LeaseError::of(K::AbsExpired));
  if (now >= lease.exp) return err(LeaseError::of(K::Expired));
  return lease;
}

bool same_session(const proto::Lease& current, const proto::Lease& renewal) {
  return session_fields(current) == session_fields(renewal);
}

}  // namespace varko::signal
