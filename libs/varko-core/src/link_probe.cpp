#include "varko/core/link_probe.hpp"

#include "varko/core/liveness.hpp"

namespace varko::core {

void LinkProbe::attach(const transport::SessionHandle& session) {
  std::lock_guard lock(mu_);
  if (attached_) return;
  session_ = session;
  attached_ = clock_->now();
}

void LinkProbe::detach() {
  std::lock_guard lock(mu_);
  session_.reset();
  attached_.reset();
}

std::optional<LinkFigures> LinkProbe::read() {
  transport::SessionHandle session;
  rt::Instant at;
  {
    std::lock_guard lock(mu_);
    if (!attached_) return std::nullopt;
    session = session_.lock();
    if (!session) return std::nullopt;
    at = *attached_;
  }
  const auto bytes = link_bytes(*session);
  return LinkFigures{session->rtt(), clock_->now() - at, bytes.rx, bytes.tx, path_of(*session)};
}

}  // namespace varko::core
