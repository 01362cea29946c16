#include "varko/core/guarded_lease.hpp"

namespace varko::core {

rt::Task<Verdict> GuardedLease::closed() {
  auto v = co_await guard_.closed();
  switch (v.kind) {
    case signal::Verdict::Kind::Expired: co_return Verdict{Verdict::Kind::Expired, {}};
    case signal::Verdict::Kind::AbsExpired: co_return Verdict{Verdict::Kind::AbsExpired, {}};
    case signal::Verdict::Kind::Valid:  // closed() never completes with a valid verdict
    case signal::Verdict::Kind::Closed: break;
  }
  co_return Verdict{Verdict::Kind::Closed, v.reason};
}

}  // namespace varko::core
