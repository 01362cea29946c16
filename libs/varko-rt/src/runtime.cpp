// GCC 12 at -O2 reports a null dereference inside Asio's strand service
// (shared_ptr::get of the strand implementation) that cannot happen: strands
// made by make_strand always hold their implementation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif

#include "varko/rt/runtime.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>

#include <boost/asio/strand.hpp>

#include "varko/rt/task_group.hpp"

namespace varko::rt {

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      guard_(asio::make_work_guard(io_)),
      blocking_(std::max<std::size_t>(blocking_threads, 1)) {
  const std::size_t n = std::max<std::size_t>(threads, 1);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  // An orderly stop: cancel every task still running on this context and let
  // them unwind (a task parked in a wait queue would otherwise never be
  // destroyed), then stop. A task that ignores cancellation gets 5 s.
  const void* context = &static_cast<asio::execution_context&>(io_);
  cancel_tasks_of(context);
  (void)wait_no_tasks_of(context, std::chrono::seconds(5));
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
}

Executor make_strand_of(Executor ex) {
  // Over the io_context's own executor type where it is one, so that every
  // hand-off through the strand does not copy and query a type-erased
  // executor beneath it.
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(std::move(ex));
}

bool is_strand(const Executor& ex) {
  return ex.target<asio::strand<Executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

Executor serial_executor(Executor caller) {
  if (is_strand(caller)) return caller;
  return make_strand_of(std::move(caller));
}

Executor pool_of(const Executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<Executor>>()) return s->get_inner_executor();
  return ex;
}

Task<bool> with_timeout(Clock& clock, Duration limit, Task<void> task) {
  auto inner = [](Clock& c, Duration l, Task<void> t) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(t) || c.sleep_for(l));
    co_return result.index() == 0;
  };
  auto op = detail::on_serial(inner(clock, limit, std::move(task)));
  co_return co_await std::move(op);
}

namespace detail {

void forward_cancellation(asio::cancellation_slot caller, Executor ex, std::shared_ptr<CancelLink> link) {
  if (!caller.is_connected()) return;
  caller.assign([ex = std::move(ex), link = std::move(link)](asio::cancellation_type type) {
    asio::post(ex, [link, type] {
      if (!link->done) link->signal.emit(type);
    });
  });
}

}  // namespace detail

Task<void> run_on(Executor ex, Task<void> task) {
  auto link = std::make_shared<detail::CancelLink>();
  auto state = co_await asio::this_coro::cancellation_state;
  detail::forward_cancellation(state.slot(), ex, link);
  auto body = detail::marking_done(std::move(task), link);
  auto op = asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(link->signal.slot(), asio::use_awaitable));
  co_await std::move(op);
}

}  // namespace varko::rt
