// The one meeting point between the runtime and a thread that runs a foreign
// event loop (GLib, X11, a capture loop): runtime tasks hand calls to the
// loop's thread and resume on their own executor with the result, without
// blocking a runtime thread; the loop's thread never waits on the runtime.
//
//   LoopBridge bridge([ctx](auto wake) { g_main_context_invoke(ctx, ...); });
//   auto r = co_await bridge.call([&] { return nice_agent_gather_candidates(...); });
//
// The loop side calls drain() whenever it is woken and finish() when its loop
// ends: finish() runs what is still queued, and every later call runs inline
// on the caller's thread, so that no call is ever lost and no caller waits
// for ever.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varko/rt/runtime.hpp"

namespace varko::rt {

class LoopBridge {
 public:
  // `wake` asks the loop's thread to call drain() soon; it must not wait and
  // is called at most once per batch of queued calls.
  using Wake = std::function<void()>;
  explicit LoopBridge(Wake wake) : wake_(std::move(wake)) {}
  LoopBridge(const LoopBridge&) = delete;
  LoopBridge& operator=(const LoopBridge&) = delete;

  // Runs `f` on the loop's thread (inline once the loop has finished) and
  // resumes the caller on its own executor with f's result. The call runs to
  // its end even when the caller is cancelled meanwhile.
  template <class F>
  Task<std::invoke_result_t<F&>> call(F f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this, &f](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            submit([f = std::move(f), h, ex]() mutable {
              f();
              asio::post(ex, std::move(*h));
            });
          },
          asio::use_awaitable);
    } else {
      // Through an optional, so that R needs no default constructor.
      auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(
          [this, &f](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            submit([f = std::move(f), h, ex]() mutable {
              std::optional<R> r(f());
              asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
            });
          },
          asio::use_awaitable);
      co_return std::move(*out);
    }
  }

  // Runs `f` on the loop's thread without waiting for it (inline once the
  // loop has finished).
  void post(std::function<void()> f) { submit(std::move(f)); }

  // Loop side: runs every queued call, in order.
  void drain();
  // Loop side, when the loop has ended: runs what is queued; later calls run
  // inline.
  void finish();
  bool finished() const;
  // Calls handed over and not run yet.
  std::size_t queued() const;

 private:
  void submit(std::function<void()> f);

  Wake wake_;
  mutable std::mutex mu_;  // over the fields below, held only to push or pop
  std::deque<std::function<void()>> calls_;
  bool woken_ = false;
  bool finished_ = false;
};

}  // namespace varko::rt
