// The one suspension primitive under the runtime's queues, watches and fake
// clock: tasks wait for a condition that lives behind the owner's mutex, and
// the owner wakes them when the condition may have changed.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace varko::rt {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitQueue {
 public:
  using Handler = asio::any_completion_handler<void(error_code)>;

  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Completes at once when `ready()` (evaluated with `mu` held) is true,
  // otherwise at the next notify_all(). Completes with operation_aborted when
  // the waiting operation is cancelled through its cancellation slot. The
  // caller re-checks its condition after every wake-up. The completion is
  // posted to `ex` (the waiter's own executor), never run inline, so owners may
  // wake waiters while holding their mutex.
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(asio::any_io_executor ex, std::mutex& mu, std::function<bool()> ready,
                  Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, ex = std::move(ex), &mu, ready = std::move(ready)](Handler handler) mutable {
          start(std::move(ex), mu, ready, std::move(handler));
        },
        token);
  }

  // Waits, on the calling coroutine's executor, until `ready()` holds; it is
  // checked with `mu` held, after every wake-up. Throws operation_aborted when
  // cancelled.
  asio::awaitable<void> until(std::mutex& mu, std::function<bool()> ready);

  // Wakes every waiter; the caller holds the mutex given to async_wait.
  void notify_all();

  // Number of suspended waiters; the caller holds the mutex.
  std::size_t waiting() const noexcept { return waiters_.size(); }

 private:
  struct Entry {
    std::uint64_t id;
    asio::any_io_executor ex;
    Handler handler;
  };
  void start(asio::any_io_executor ex, std::mutex& mu, const std::function<bool()>& ready,
             Handler handler);
  void cancel(std::mutex& mu, std::uint64_t id);
  static void complete(const asio::any_io_executor& ex, Handler handler, error_code ec);

  std::list<Entry> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace varko::rt
