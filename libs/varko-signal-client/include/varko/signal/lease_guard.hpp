// The guard of one hosted session's lease: it keeps the verified lease,
// accepts renewals, and publishes the session's verdict (valid until a
// deadline, expired, absolute end reached, closed) on a watch. Its watchdog,
// one task per guard, re-evaluates the verdict about once a second so that a
// session ends when its lease runs out even when nothing else happens.
//
// Handles are cheap copies of one guard. The watchdog belongs to the guard:
// it holds only a weak reference to the state and is cancelled when the last
// handle goes. Lock order: the guard's state, then the signed clock's mutex or
// the key ring's read lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "varko/base/result.hpp"
#include "varko/proto/lease.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/watch.hpp"
#include "varko/signal/clock.hpp"
#include "varko/signal/lease_verifier.hpp"

namespace varko::signal {

struct Verdict {
  enum class Kind : std::uint8_t { Valid, Expired, AbsExpired, Closed };
  Kind kind = Kind::Valid;
  std::uint64_t deadline = 0;  // Valid: the lease's exp, or its abs_exp when earlier
  std::string reason;          // Closed

  static Verdict valid(std::uint64_t deadline) { return Verdict{Kind::Valid, deadline, {}}; }
  static Verdict of(Kind k) { return Verdict{k, 0, {}}; }
  static Verdict closed(std::string reason) { return Verdict{Kind::Closed, 0, std::move(reason)}; }
  bool is_valid() const { return kind == Kind::Valid; }
  bool operator==(const Verdict&) const = default;
};

// Where a guard runs its watchdog: an executor of the runtime and the clock it
// sleeps on.
struct GuardRuntime {
  rt::Executor executor;
  rt::ClockHandle timers;
};

class LeaseGuard {
 public:
  // Verifies `sealed` as this device's lease as host for session `sid` and
  // starts the watchdog on `runtime`; NoRuntime when it has no executor.
  static Result<LeaseGuard, LeaseError> create(LeaseVerifier verifier, SignedClock clock, std::string_view sid,
                                               proto::ByteView sealed, const GuardRuntime& runtime);

  // Takes a renewed lease of the same session whose iat and exp are each at
  // least the current ones.
  Result<void, LeaseError> renew(proto::ByteView sealed) const;
  proto::Lease lease() const;
  std::optional<AuthzMode> authz() const;
  // True while the verdict is valid; cheap, called for every video frame.
  bool may_continue() const;
  // Ends the lease with `reason`; the first end wins.
  void end(std::string_view reason) const;
  // Completes with the first verdict that is not valid; Closed "guard" when
  // the guard's state is gone.
  rt::Task<Verdict> closed() const;
  rt::WatchReceiver<Verdict> subscribe() const;
  // The verdict last published.
  Verdict verdict() const;

  // The number of watchdogs running in this process (for tests that check
  // that every guard's watchdog ends).
  static std::size_t running_watchdogs();

  // The shared state and its owner (defined in the library only).
  struct State;
  struct Owner;

 private:
  explicit LeaseGuard(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

}  // namespace varko::signal
