// A watch channel: one current value that a sender replaces and any number of
// receivers read; each receiver can wait until the value changed since it last
// looked. Intermediate values may be skipped: a watch carries state, not events.
//
//   auto [tx, rx] = rt::watch<Status>(Status{});
//   tx.send(s);
//   while (co_await rx.changed()) use(rx.borrow());
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "varko/rt/wait_queue.hpp"

namespace varko::rt {

namespace detail {
template <class T>
struct WatchCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitQueue waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mu);
    seen_ = core_->version;
  }

  // A copy of the current value; marks it as seen.
  T borrow() {
    std::lock_guard lock(core_->mu);
    seen_ = core_->version;
    return core_->value;
  }

  // Whether a value came since the last one seen, without waiting.
  bool has_changed() const {
    std::lock_guard lock(core_->mu);
    return core_->version != seen_;
  }

  // Waits until the value differs from the last one seen through this
  // receiver; false once the sender is gone and nothing new is left.
  asio::awaitable<bool> changed() {
    auto core = core_;
    for (;;) {
      {
        std::lock_guard lock(core->mu);
        if (core->version != seen_) co_return true;
        if (core->closed) co_return false;
      }
      const std::uint64_t seen = seen_;
      co_await core->waiters.async_wait(co_await asio::this_coro::executor, core->mu, [c = core.get(), seen] {
        return c->closed || c->version != seen;
      });
    }
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    core_->waiters.notify_all();
  }

  void send(T value) {
    std::lock_guard lock(core_->mu);
    core_->value = std::move(value);
    ++core_->version;
    core_->waiters.notify_all();
  }

  // Changes the value in place under the watch's lock; `f` must not wait.
  template <class F>
  void modify(F&& f) {
    std::lock_guard lock(core_->mu);
    std::forward<F>(f)(core_->value);
    ++core_->version;
    core_->waiters.notify_all();
  }

  // Reads the value under the watch's lock without changing it, so that no
  // receiver wakes; `f` must not wait.
  template <class F>
  auto inspect(F&& f) const {
    std::lock_guard lock(core_->mu);
    return std::forward<F>(f)(std::as_const(core_->value));
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_); }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
};

template <class T>
struct Watch {
  WatchSender<T> tx;
  WatchReceiver<T> rx;
};

template <class T>
Watch<T> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return Watch<T>{WatchSender<T>(core), WatchReceiver<T>(core)};
}

}  // namespace varko::rt
