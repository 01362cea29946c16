// Queues between tasks and threads: unbounded, bounded with back-pressure and
// one-shot. Each queue has sending and receiving handles; the queue closes when
// the last sender or the receiver is dropped (or on close()), and a receiver
// still gets every item sent before the close. Items still queued when the
// receiver is dropped are released with it: nobody can take them any more, and
// a reply channel inside one must not keep its waiter waiting.
//
//   auto [tx, rx] = rt::bounded<Bytes>(4096);
//   tx.try_send(b);                       // never waits; false when full or closed
//   co_await tx.send(b);                  // waits for room; false when closed
//   std::optional<Bytes> x = co_await rx.receive();  // nullopt: closed and drained
//   co_await (other || rx.ready());       // racing: wait, then try_receive()
//
// Sending and try_receive are safe from any thread, also outside the runtime.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "varko/rt/wait_queue.hpp"

namespace varko::rt {

namespace detail {

template <class T>
struct QueueCore {
  explicit QueueCore(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;
  WaitQueue readers;  // wait for an item or the close
  WaitQueue writers;  // wait for room or the close

  void close() {
    std::lock_guard lock(mu);
    close_locked();
  }
  // Closes and hands back what is still queued, for the caller to release
  // outside the lock (an item's destructor may use this queue).
  std::deque<T> close_and_take() {
    std::lock_guard lock(mu);
    close_locked();
    return std::exchange(items, {});
  }
  void close_locked() {
    closed = true;
    readers.notify_all();
    writers.notify_all();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mu);
      ++core_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Puts the item in the queue without waiting; false when full or closed.
  bool try_send(T item) {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    if (core_->closed || core_->items.size() >= core_->capacity) return false;
    core_->items.push_back(std::move(item));
    core_->readers.notify_all();
    return true;
  }

  // Waits while the queue is full; false when the queue is closed.
  asio::awaitable<bool> send(T item) {
    auto core = core_;
    if (!core) co_return false;
    for (;;) {
      {
        std::lock_guard lock(core->mu);
        if (core->closed) co_return false;
        if (core->items.size() < core->capacity) {
          core->items.push_back(std::move(item));
          core->readers.notify_all();
          co_return true;
        }
      }
      co_await core->writers.async_wait(co_await asio::this_coro::executor, core->mu, [c = core.get()] {
        return c->closed || c->items.size() < c->capacity;
      });
    }
  }

  bool closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->closed;
  }
  void close() {
    if (core_) core_->close();
  }

 private:
  void release() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->close();
    core_.reset();
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  std::optional<T> try_receive() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mu);
    return pop_locked(*core_);
  }

  // The next item; nullopt once the queue is closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    auto core = core_;
    if (!core) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lock(core->mu);
        if (auto item = pop_locked(*core)) co_return item;
        if (core->closed) co_return std::nullopt;
      }
      co_await core->readers.async_wait(co_await asio::this_coro::executor, core->mu, [c = core.get()] {
        return c->closed || !c->items.empty();
      });
    }
  }

  // Waits until an item is there or the queue is closed, and takes nothing.
  // Race this, not receive(), against another operation: a receive that loses
  // the race after it has taken its item drops that item, a wait loses
  // nothing (take the item with try_receive() afterwards).
  asio::awaitable<void> ready() {
    auto core = core_;
    if (!core) co_return;
    co_await core->readers.until(core->mu, [c = core.get()] { return c->closed || !c->items.empty(); });
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mu);
    return core_->items.size();
  }
  void close() {
    if (core_) core_->close();
  }

 private:
  static std::optional<T> pop_locked(detail::QueueCore<T>& core) {
    if (core.items.empty()) return std::nullopt;
    std::optional<T> item(std::move(core.items.front()));
    core.items.pop_front();
    core.writers.notify_all();
    return item;
  }
  void drop() {
    if (!core_) return;
    // Released here, after the queue's lock is let go.
    std::deque<T> left = core_->close_and_take();
    core_.reset();
  }
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
struct Channel {
  Sender<T> tx;
  Receiver<T> rx;
};

// A queue that holds at most `capacity` items (at least 1).
template <class T>
Channel<T> bounded(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity == 0 ? 1 : capacity);
  return Channel<T>{Sender<T>(core), Receiver<T>(core)};
}

template <class T>
Channel<T> unbounded() {
  auto core = std::make_shared<detail::QueueCore<T>>(std::numeric_limits<std::size_t>::max());
  return Channel<T>{Sender<T>(core), Receiver<T>(core)};
}

// One value, once: the sender is consumed by send().
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(Sender<T> tx) : tx_(std::move(tx)) {}
  // False when the receiver is gone.
  bool send(T value) && {
    Sender<T> tx = std::move(tx_);
    return tx.try_send(std::move(value));
  }

 private:
  Sender<T> tx_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}
  // The value, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> receive() { return rx_.receive(); }
  std::optional<T> try_receive() { return rx_.try_receive(); }

 private:
  Receiver<T> rx_;
};

template <class T>
struct OneShot {
  OneShotSender<T> tx;
  OneShotReceiver<T> rx;
};

template <class T>
OneShot<T> oneshot() {
  auto [tx, rx] = bounded<T>(1);
  return OneShot<T>{OneShotSender<T>(std::move(tx)), OneShotReceiver<T>(std::move(rx))};
}

}  // namespace varko::rt
