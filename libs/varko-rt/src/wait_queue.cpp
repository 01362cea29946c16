#include "varko/rt/wait_queue.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace varko::rt {

void WaitQueue::complete(const asio::any_io_executor& ex, Handler handler, error_code ec) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  // The slot is cleared on the handler's executor, where cancellation is also
  // emitted, so a late cancellation never reaches a finished wait.
  asio::post(ex, [handler = std::move(handler), slot, ec]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  });
}

void WaitQueue::start(asio::any_io_executor ex, std::mutex& mu, const std::function<bool()>& ready, Handler handler) {
  std::unique_lock lock(mu);
  if (ready()) {
    lock.unlock();
    complete(ex, std::move(handler), {});
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  const std::uint64_t id = next_id_++;
  waiters_.push_back(Entry{id, std::move(ex), std::move(handler)});
  if (slot.is_connected()) {
    slot.assign([this, &mu, id](asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) != asio::cancellation_type::none) {
        cancel(mu, id);
      }
    });
  }
}

void WaitQueue::cancel(std::mutex& mu, std::uint64_t id) {
  std::unique_lock lock(mu);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      Handler handler = std::move(it->handler);
      asio::any_io_executor ex = std::move(it->ex);
      waiters_.erase(it);
      lock.unlock();
      complete(ex, std::move(handler), asio::error::operation_aborted);
      return;
    }
  }
}

asio::awaitable<void> WaitQueue::until(std::mutex& mu, std::function<bool()> ready) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (ready()) co_return;
    }
    co_await async_wait(ex, mu, ready);
  }
}

void WaitQueue::notify_all() {
  std::list<Entry> woken;
  woken.swap(waiters_);
  for (auto& entry : woken) complete(entry.ex, std::move(entry.handler), {});
}

}  // namespace varko::rt
