#include "varko/rt/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace varko::rt {

namespace {

// An Asio timer kept for the owner's lifetime. A sooner deadline re-arms the
// pending wait (which completes as aborted and goes on, without a throw); a
// later one leaves it armed for the old deadline, where it wakes, finds the
// deadline moved and waits again.
class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(asio::any_io_executor ex) : timer_(std::move(ex)) {}

  void set(std::optional<Instant> deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    if (waiting_ && deadline && (!armed_ || *deadline < *armed_)) {
      armed_ = deadline;
      timer_.expires_at(*deadline);  // ends the pending wait, which arms again
    }
  }

  asio::awaitable<void> wait() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) co_return;
      }
      auto token = asio::as_tuple(asio::use_awaitable);
      auto op = asio::async_initiate<decltype(token), void(error_code)>(
          [this](auto handler) {
            std::lock_guard lock(mu_);
            armed_ = deadline_;
            waiting_ = true;
            timer_.expires_at(deadline_ ? *deadline_ : Instant::max());
            timer_.async_wait(std::move(handler));
          },
          token);
      auto [ec] = co_await std::move(op);
      {
        std::lock_guard lock(mu_);
        waiting_ = false;
      }
      if (ec == asio::error::operation_aborted) {
        // Re-armed by set(), or the task was cancelled.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
      }
    }
  }

 private:
  std::mutex mu_;
  asio::steady_timer timer_;
  std::optional<Instant> deadline_;
  std::optional<Instant> armed_;  // what the pending wait is armed for
  bool waiting_ = false;
};

}  // namespace

std::unique_ptr<Timer> SteadyClock::timer(asio::any_io_executor ex) { return std::make_unique<SteadyTimer>(std::move(ex)); }

// Waits on the clock's sleepers while it has a deadline (listed among the
// clock's deadlines), on a queue of its own while it has none. It holds the
// clock by reference: the clock outlives its timers.
class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock& clock, asio::any_io_executor ex) : clock_(clock), ex_(std::move(ex)) {}

  void set(std::optional<Instant> deadline) override {
    std::lock_guard lock(clock_.mu_);
    deadline_ = deadline;
    ++generation_;
    if (registered_) {
      clock_.deadlines_.erase(*registered_);
      registered_.reset();
      if (deadline) registered_ = clock_.deadlines_.insert(*deadline);
    }
    idle_.notify_all();
    // A waiter among the sleepers whose deadline went or has come looks
    // again now; for any other move it looks at the next advance().
    if (on_clock_ && (!deadline || clock_.now_ >= *deadline)) clock_.waiters_.notify_all();
  }

  asio::awaitable<void> wait() override {
    struct Unlist {
      FakeTimer& t;
      ~Unlist() {
        std::lock_guard lock(t.clock_.mu_);
        if (t.registered_) t.clock_.deadlines_.erase(*t.registered_);
        t.registered_.reset();
        t.on_clock_ = false;
      }
    } unlist{*this};
    for (;;) {
      std::uint64_t generation = 0;
      bool on_clock = false;
      {
        std::lock_guard lock(clock_.mu_);
        if (deadline_ && clock_.now_ >= *deadline_) co_return;
        on_clock = on_clock_ = deadline_.has_value();
        if (on_clock_ && !registered_) registered_ = clock_.deadlines_.insert(*deadline_);
        if (!on_clock_ && registered_) {
          clock_.deadlines_.erase(*registered_);
          registered_.reset();
        }
        generation = generation_;
      }
      if (on_clock) {
        co_await clock_.waiters_.async_wait(ex_, clock_.mu_,
                                            [this] { return !deadline_ || clock_.now_ >= *deadline_; });
      } else {
        co_await idle_.async_wait(ex_, clock_.mu_, [this, generation] { return generation_ != generation; });
      }
    }
  }

 private:
  FakeClock& clock_;
  asio::any_io_executor ex_;
  // With the clock's mutex held.
  std::optional<Instant> deadline_;
  std::uint64_t generation_ = 0;
  bool on_clock_ = false;
  std::optional<std::multiset<Instant>::iterator> registered_;
  WaitQueue idle_;
};

std::unique_ptr<Timer> FakeClock::timer(asio::any_io_executor ex) {
  return std::make_unique<FakeTimer>(*this, std::move(ex));
}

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
    // A constructor of its own: clang 14 has no parenthesised aggregate
    // initialisation for emplace.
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
