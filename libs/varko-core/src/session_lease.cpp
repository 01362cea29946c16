#include "varko/core/session_lease.hpp"

namespace varko::core {

rt::Task<Verdict> ManualLease::closed() {
  auto rx = watch_.tx.subscribe();
  for (;;) {
    if (auto v = rx.borrow()) co_return *v;
    if (!co_await rx.changed()) co_return Verdict{Verdict::Kind::Closed, "local"};
  }
}

bool ManualLease::may_continue() {
  std::lock_guard lock(mu_);
  return !verdict_.has_value();
}

void ManualLease::close(Verdict v) {
  {
    std::lock_guard lock(mu_);
    if (verdict_) return;
    verdict_ = v;
  }
  watch_.tx.send(std::move(v));
}

std::optional<Verdict> ManualLease::verdict() const {
  std::lock_guard lock(mu_);
  return verdict_;
}

}  // namespace varko::core
