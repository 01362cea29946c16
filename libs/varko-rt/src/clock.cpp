#include "varko/rt/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace varko::rt {

asio::awaitable<void> SteadyClock::sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

ClockHandle system_clock() {
  static const ClockHandle clock = std::make_shared<SteadyClock>();
  return clock;
}

Instant FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

asio::awaitable<void> FakeClock::sleep_until(Instant deadline) {
  // The deadline is listed while the task sleeps, also when it is cancelled.
  struct Registered {
    // A constructor of its own: clang 14 cannot emplace an aggregate.
    Registered(FakeClock& c, std::multiset<Instant>::iterator i) : clock(c), it(i) {}
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
    FakeClock& clock;
    std::multiset<Instant>::iterator it;
    ~Registered() {
      std::lock_guard lock(clock.mu_);
      clock.deadlines_.erase(it);
    }
  };
  std::optional<Registered> registered;
  {
    std::lock_guard lock(mu_);
    if (now_ < deadline) registered.emplace(*this, deadlines_.insert(deadline));
  }
  if (!registered) co_return;
  for (;;) {
    bool due = false;
    {
      std::lock_guard lock(mu_);
      due = now_ >= deadline;
    }
    if (due) break;
    // async_wait throws operation_aborted when the sleeper is cancelled.
    co_await waiters_.async_wait(co_await asio::this_coro::executor, mu_, [this, deadline] { return now_ >= deadline; });
  }
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  waiters_.notify_all();
}

std::optional<Instant> FakeClock::next_deadline() const {
  std::lock_guard lock(mu_);
  if (deadlines_.empty()) return std::nullopt;
  return *deadlines_.begin();
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return waiters_.waiting();
}

}  // namespace varko::rt
