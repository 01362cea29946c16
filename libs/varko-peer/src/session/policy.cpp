#include "varko/peer/policy.hpp"

#include <algorithm>
#include <limits>

namespace varko::peer {

std::string_view text(PolicyError e) noexcept {
  switch (e) {
    case PolicyError::OtherHost: return "el lease es para otro host";
    case PolicyError::UnknownAuthz: return "authz desconocido en el lease";
    case PolicyError::UnknownIntent: return "intent desconocido en el lease";
    case PolicyError::OtherSession: return "la renovación es de otra sesión";
    case PolicyError::OlderRenewal: return "renovación más antigua que el lease vigente";
  }
  return "error de la política de sesión";
}

Result<SessionPolicy, PolicyError> SessionPolicy::from_lease(const proto::Lease& lease, std::string_view dev_id) {
  if (lease.host != dev_id) return err(PolicyError::OtherHost);
  auto authz = proto::from_wire_name<Authz>(lease.authz);
  if (!authz) return err(PolicyError::UnknownAuthz);
  auto intent = proto::from_wire_name<Intent>(lease.intent);
  if (!intent) return err(PolicyError::UnknownIntent);
  SessionPolicy p;
  p.sid = lease.sid;
  p.authz = *authz;
  p.intent = *intent;
  p.iat = lease.iat;
  p.exp = lease.exp;
  p.abs_exp = lease.abs_exp;
  p.file_mb = lease.file_mb;
  p.mon = lease.mon;
  p.wm = lease.wm;
  p.clipboard = lease.clipboard;
  p.audio = lease.audio;
  return p;
}

std::vector<Monitor> SessionPolicy::exposed_monitors(std::span<const Monitor> monitors) const {
  std::vector<Monitor> sorted(monitors.begin(), monitors.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Monitor& a, const Monitor& b) {
    if (a.primary != b.primary) return a.primary;
    return a.id < b.id;
  });
  // A display list may name one id twice (a primary entry and a plain one);
  // the viewer addresses monitors by id, so each id is kept once, the first
  // time it comes.
  std::vector<Monitor> out;
  const std::size_t cap = monitor_cap();
  for (const auto& m : sorted) {
    if (out.size() == cap) break;
    bool kept = std::any_of(out.begin(), out.end(), [&](const Monitor& k) { return k.id == m.id; });
    if (!kept) out.push_back(m);
  }
  return out;
}

QuotaStep FileQuota::consume(std::uint64_t bytes) noexcept {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t next = bytes > kMax - used_ ? kMax : used_ + bytes;
  if (!limit_) {
    used_ = next;
    return QuotaStep::within();
  }
  const std::uint64_t limit = *limit_;
  if (next > limit) return {QuotaStep::Kind::Exceeded, used_, limit};
  used_ = next;
  if (!warned_ && static_cast<unsigned __int128>(next) * 100 >= static_cast<unsigned __int128>(limit) * 80) {
    warned_ = true;
    return {QuotaStep::Kind::Warning, next, limit};
  }
  return QuotaStep::within();
}

void FileQuota::set_file_mb(std::uint64_t file_mb) noexcept {
  if (file_mb == 0) {
    limit_.reset();
    return;
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  limit_ = file_mb > kMax / kMiB ? kMax : file_mb * kMiB;
}

std::optional<std::uint64_t> FileQuota::remaining() const noexcept {
  if (!limit_) return std::nullopt;
  return used_ >= *limit_ ? 0 : *limit_ - used_;
}

}  // namespace varko::peer
