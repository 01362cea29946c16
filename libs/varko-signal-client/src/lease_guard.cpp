#include "varko/signal/lease_guard.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "varko/rt/task_group.hpp"

namespace varko::signal {
namespace {

std::atomic<std::size_t> g_watchdogs{0};

enum class EndState : std::uint8_t { Open, Expired, AbsExpired, Closed };

}  // namespace

struct LeaseGuard::State {
  State(LeaseVerifier v, SignedClock c, proto::Lease l, Verdict first)
      : verifier(std::move(v)), clock(std::move(c)), lease(std::move(l)), floor(lease.iat),
        published(first), tx(rt::watch<Verdict>(std::move(first)).tx) {}

  std::mutex mu;
  LeaseVerifier verifier;
  SignedClock clock;
  proto::Lease lease;
  EndState end = EndState::Open;
  std::string reason;  // Closed
  std::uint64_t floor;
  Verdict published;
  rt::WatchSender<Verdict> tx;

  std::uint64_t time_locked() const { return std::max(clock.now(), floor); }

  Verdict evaluate_locked(std::uint64_t t) {
    if (end == EndState::Open) {
      if (lease.abs_exp != 0 && lease.abs_exp <= t) {
        end = EndState::AbsExpired;
      } else if (t >= lease.exp) {
        end = EndState::Expired;
      }
    }
    switch (end) {
      case EndState::Open:
        return Verdict::valid(lease.abs_exp != 0 && lease.abs_exp < lease.exp ? lease.abs_exp : lease.exp);
      case EndState::Expired: return Verdict::of(Verdict::Kind::Expired);
      case EndState::AbsExpired: return Verdict::of(Verdict::Kind::AbsExpired);
      case EndState::Closed: return Verdict::closed(reason);
    }
    return Verdict::closed(reason);
  }

  void publish_locked(const Verdict& v) {
    if (v == published) return;
    published = v;
    tx.send(v);
  }

  Verdict refresh_locked() {
    Verdict v = evaluate_locked(time_locked());
    publish_locked(v);
    return v;
  }
};

struct LeaseGuard::Owner {
  Owner(std::shared_ptr<State> s, const rt::Executor& ex) : state(std::move(s)), watchdog(ex) {}
  ~Owner() { watchdog.cancel(); }
  std::shared_ptr<State> state;
  rt::TaskGroup watchdog;
};

namespace {

rt::Task<void> watchdog(std::weak_ptr<LeaseGuard::State> weak, rt::ClockHandle timers);

}  // namespace

Result<LeaseGuard, LeaseError> LeaseGuard::create(LeaseVerifier verifier, SignedClock clock, std::string_view sid,
                                                  proto::ByteView sealed, const GuardRuntime& runtime) {
  if (!runtime.executor || !runtime.timers) return err(LeaseError::of(LeaseError::Kind::NoRuntime));
  VARKO_TRY(proto::Lease lease, verifier.verify(sealed, true, clock.now()));
  if (lease.sid != sid) return err(LeaseError::of(LeaseError::Kind::WrongSession));
  // The first verdict; its time is at least the lease's iat (the floor).
  auto state = std::make_shared<State>(std::move(verifier), std::move(clock), std::move(lease), Verdict{});
  {
    std::lock_guard lock(state->mu);
    Verdict first = state->evaluate_locked(state->time_locked());
    state->published = first;
    state->tx.send(std::move(first));
  }
  auto owner = std::make_shared<Owner>(state, runtime.executor);
  owner->watchdog.spawn(watchdog(state, runtime.timers));
  return LeaseGuard(std::move(owner));
}

Result<void, LeaseError> LeaseGuard::renew(proto::ByteView sealed) const {
  using K = LeaseError::Kind;
  auto& s = *owner_->state;
  std::lock_guard lock(s.mu);
  const std::uint64_t t = s.time_locked();
  Verdict current = s.evaluate_locked(t);
  s.publish_locked(current);
  if (!current.is_valid()) return err(LeaseError::of(K::Closed));
  VARKO_TRY(proto::Lease renewal, s.verifier.verify(sealed, true, t));
  if (!same_session(s.lease, renewal)) return err(LeaseError::of(K::Mismatch));
  if (renewal.iat < s.lease.iat || renewal.exp < s.lease.exp) return err(LeaseError::of(K::Stale));
  s.floor = std::max(s.floor, renewal.iat);
  s.lease = std::move(renewal);
  s.refresh_locked();
  return {};
}

proto::Lease LeaseGuard::lease() const {
  std::lock_guard lock(owner_->state->mu);
  return owner_->state->lease;
}

std::optional<AuthzMode> LeaseGuard::authz() const {
  std::lock_guard lock(owner_->state->mu);
  return authz_mode(owner_->state->lease.authz);
}

bool LeaseGuard::may_continue() const {
  std::lock_guard lock(owner_->state->mu);
  return owner_->state->refresh_locked().is_valid();
}

void LeaseGuard::end(std::string_view reason) const {
  auto& s = *owner_->state;
  std::lock_guard lock(s.mu);
  if (s.end == EndState::Open) {
    s.end = EndState::Closed;
    s.reason = std::string(reason);
  }
  s.publish_locked(s.evaluate_locked(s.time_locked()));
}

namespace {

rt::Task<Verdict> wait_closed(rt::WatchReceiver<Verdict> rx) {
  for (;;) {
    Verdict v = rx.borrow();
    if (!v.is_valid()) co_return v;
    if (!co_await rx.changed()) {
      Verdict last = rx.borrow();
      co_return last.is_valid() ? Verdict::closed("guard") : last;
    }
  }
}

rt::Task<void> watchdog(std::weak_ptr<LeaseGuard::State> weak, rt::ClockHandle timers) {
  ++g_watchdogs;
  struct Count {
    ~Count() { --g_watchdogs; }
  } count;
  for (;;) {
    std::uint64_t t = 0;
    Verdict v;
    {
      auto s = weak.lock();
      if (!s) co_return;
      std::lock_guard lock(s->mu);
      t = s->time_locked();
      v = s->evaluate_locked(t);
      s->publish_locked(v);
    }
    if (!v.is_valid()) co_return;
    co_await timers->sleep_for(t < v.deadline ? rt::Duration(std::chrono::seconds(1))
                                              : rt::Duration(std::chrono::milliseconds(50)));
  }
}

}  // namespace

rt::Task<Verdict> LeaseGuard::closed() const { return wait_closed(owner_->state->tx.subscribe()); }

rt::WatchReceiver<Verdict> LeaseGuard::subscribe() const { return owner_->state->tx.subscribe(); }

Verdict LeaseGuard::verdict() const {
  std::lock_guard lock(owner_->state->mu);
  return owner_->state->published;
}

std::size_t LeaseGuard::running_watchdogs() { return g_watchdogs.load(); }

}  // namespace varko::signal
