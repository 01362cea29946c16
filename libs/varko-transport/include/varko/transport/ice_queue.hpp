// Hand-over points of the ICE half: queues between the agent's own thread and
// the runtime's tasks, an asynchronous mutex, and owned tasks that end with
// their owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varko::transport::ice {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;

namespace detail {

// Runs a stored waiter later on `ex` (the executor the waiting task asked
// for), never inline.
template <class Handler, class... Args>
void complete_later(const Executor& ex, Handler h, Args&&... args) {
  asio::post(ex, [h = std::move(h), ... a = std::forward<Args>(args)]() mutable { std::move(h)(std::move(a)...); });
}

}  // namespace detail

// A queue of T with a fixed capacity and one consumer: pushing never waits
// (a full or closed queue refuses the item), popping waits. Closing lets the
// consumer drain what was queued before it sees the end. Pushing and closing
// are safe from any thread; the consumer runs on the queue's executor. A
// waiting pop ends when an item comes, when the queue closes, when its time
// limit passes or when the waiting task is cancelled, and resumes on the
// waiting task's own executor.
template <class T>
class AsyncQueue {
 public:
  AsyncQueue(const Executor& ex, std::size_t capacity) : core_(std::make_shared<Core>(ex, capacity)) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  bool try_push(T item) {
    auto& c = *core_;
    std::unique_lock lock(c.mu);
    if (c.closed || c.items.size() >= c.capacity) return false;
    if (c.waiter) {
      auto w = std::move(*c.waiter);
      c.waiter.reset();
      auto wex = c.waiter_ex;
      lock.unlock();
      detail::complete_later(wex, std::move(w), std::optional<T>(std::move(item)));
      return true;
    }
    c.items.push_back(std::move(item));
    return true;
  }

  void close() {
    auto& c = *core_;
    std::unique_lock lock(c.mu);
    c.closed = true;
    if (!c.waiter) return;
    auto w = std::move(*c.waiter);
    c.waiter.reset();
    auto wex = c.waiter_ex;
    lock.unlock();
    detail::complete_later(wex, std::move(w), std::optional<T>{});
  }

  // The next item, or empty once the queue is closed and drained.
  asio::awaitable<std::optional<T>> pop() { co_return co_await async_pop(next_seq(), asio::use_awaitable); }

  // Like pop, but gives up after `limit`; `timed_out` tells the two empties apart.
  asio::awaitable<std::optional<T>> pop_for(std::chrono::steady_clock::duration limit, bool& timed_out) {
    timed_out = false;
    std::optional<T> out;
    if (pop_now(out)) co_return out;
    const std::uint64_t seq = next_seq();
    auto timer = std::make_shared<asio::steady_timer>(core_->ex, limit);
    auto fired = std::make_shared<bool>(false);
    timer->async_wait([core = core_, seq, fired, timer](boost::system::error_code ec) {
      if (!ec) *fired = core->interrupt(seq);
    });
    auto item = co_await async_pop(seq, asio::use_awaitable);
    timer->cancel();
    if (item) co_return item;
    timed_out = *fired;
    co_return std::nullopt;
  }

  // An item already queued, without waiting.
  bool pop_now(std::optional<T>& out) {
    std::lock_guard lock(core_->mu);
    if (core_->items.empty()) return false;
    out.emplace(std::move(core_->items.front()));
    core_->items.pop_front();
    return true;
  }

 private:
  using Waiter = asio::any_completion_handler<void(std::optional<T>)>;
  struct Core {
    Core(const Executor& e, std::size_t cap) : ex(e), capacity(cap) {}
    Executor ex;
    const std::size_t capacity;
    std::mutex mu;  // over the fields below, held only to read or change them
    std::deque<T> items;
    std::optional<Waiter> waiter;
    Executor waiter_ex;  // where the waiter resumes
    std::uint64_t waiter_seq = 0;
    std::uint64_t seq = 0;
    bool closed = false;

    // Ends the wait numbered `seq` empty-handed, if it is still waiting.
    bool interrupt(std::uint64_t s) {
      std::unique_lock lock(mu);
      if (!waiter || waiter_seq != s) return false;
      auto w = std::move(*waiter);
      waiter.reset();
      auto wex = waiter_ex;
      lock.unlock();
      detail::complete_later(wex, std::move(w), std::optional<T>{});
      return true;
    }
  };

  template <class Token>
  auto async_pop(std::uint64_t seq, Token&& token) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [core = core_, seq](auto handler) {
          Executor wex = asio::get_associated_executor(handler, core->ex);
          std::unique_lock lock(core->mu);
          if (!core->items.empty() || core->closed) {
            std::optional<T> v;
            if (!core->items.empty()) {
              v.emplace(std::move(core->items.front()));
              core->items.pop_front();
            }
            lock.unlock();
            detail::complete_later(wex, std::move(handler), std::move(v));
            return;
          }
          // Cancellation ends this wait only (by its number); the slot's
          // handler holds the core, so it may safely outlive the wait.
          auto slot = asio::get_associated_cancellation_slot(handler);
          core->waiter.emplace(std::move(handler));
          core->waiter_ex = wex;
          core->waiter_seq = seq;
          if (slot.is_connected()) slot.assign([core, seq](asio::cancellation_type) { core->interrupt(seq); });
        },
        token);
  }

  std::uint64_t next_seq() {
    std::lock_guard lock(core_->mu);
    return ++core_->seq;
  }

  std::shared_ptr<Core> core_;
};

// One holder at a time, handed over in arrival order; a holder may keep it
// across waits. A task waiting for it waits until it gets it.
class AsyncMutex {
 public:
  explicit AsyncMutex(const Executor& ex) : ex_(ex) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_;
  };

  asio::awaitable<Guard> lock() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          Executor wex = asio::get_associated_executor(handler, ex_);
          std::unique_lock l(mu_);
          if (!held_) {
            held_ = true;
            l.unlock();
            detail::complete_later(wex, std::move(handler));
            return;
          }
          waiters_.emplace_back(std::move(handler), std::move(wex));
        },
        asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void release() {
    std::unique_lock l(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    detail::complete_later(next.second, std::move(next.first));  // ownership passes on
  }

  Executor ex_;
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::pair<asio::any_completion_handler<void()>, Executor>> waiters_;
};

// A spawned coroutine owned by its handle: abort() (or destroying the handle)
// cancels the operation it waits on. finished() tells whether the body
// returned. Runs on the given executor, which for shared state must be a
// strand.
class Task {
 public:
  Task() = default;
  Task(const Executor& ex, asio::awaitable<void> body) : ex_(ex), st_(std::make_shared<State>()) {
    auto st = st_;
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(st->signal.slot(),
                                                [st](std::exception_ptr) { st->finished = true; }));
  }
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      abort();
      ex_ = std::move(o.ex_);
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Task() { abort(); }

  void abort() {
    if (!st_) return;
    auto st = std::move(st_);
    if (st->finished) return;
    asio::post(ex_, [st] { st->signal.emit(asio::cancellation_type::terminal); });
  }
  bool finished() const { return !st_ || st_->finished.load(); }

 private:
  struct State {
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };
  Executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace varko::transport::ice
