// Time for drivers. Protocol code takes `now` as an argument; the drivers that
// call it read `now` from a Clock and sleep on the same Clock, so tests run on
// a FakeClock that only moves when the test advances it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "varko/rt/wait_queue.hpp"

namespace varko::rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A deadline its owner keeps moving while one task waits for it, as a driver's
// timer does. Moving it later wakes nobody (the wait goes on to the new
// deadline); moving it sooner re-arms the wait without throwing. Only a
// cancellation of the waiting task ends the wait with operation_aborted.
// set() may be called from any thread.
class Timer {
 public:
  virtual ~Timer() = default;
  // The new deadline; none: the wait goes on until one is set.
  virtual void set(std::optional<Instant> deadline) = 0;
  // Completes once the deadline has come (at once when it has). One waiter
  // at a time.
  virtual asio::awaitable<void> wait() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time.
  virtual Instant now() const = 0;
  // Completes at `deadline`; throws operation_aborted when cancelled, like
  // every other awaitable operation of the runtime.
  virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;
  asio::awaitable<void> sleep_for(Duration d) { return sleep_until(now() + d); }
  // A timer on this clock without a deadline; its wait completes on `ex`.
  virtual std::unique_ptr<Timer> timer(asio::any_io_executor ex) = 0;
};

using ClockHandle = std::shared_ptr<Clock>;

// The system's monotonic clock, with Asio timers.
class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(Instant deadline) override;
  std::unique_ptr<Timer> timer(asio::any_io_executor ex) override;
};

// The shared system clock.
ClockHandle system_clock();

// A clock that stands still until advance(); sleepers whose deadline is
// reached wake on their own executors.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start) {}
  Instant now() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;
  // A waiting timer counts as a sleeper while it has a deadline.
  std::unique_ptr<Timer> timer(asio::any_io_executor ex) override;
  void advance(Duration d);
  // Number of tasks sleeping on this clock right now.
  std::size_t sleepers() const;
  // The earliest deadline a task sleeps until; none while nobody sleeps.
  std::optional<Instant> next_deadline() const;

 private:
  class FakeTimer;
  mutable std::mutex mu_;
  Instant now_;
  std::multiset<Instant> deadlines_;
  WaitQueue waiters_;
};

}  // namespace varko::rt
