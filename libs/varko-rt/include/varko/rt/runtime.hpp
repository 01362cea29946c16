// The program's asynchronous runtime: one multi-thread io_context that runs
// every coroutine task (asio::awaitable), and a separate blocking pool for the
// work that must never run on a runtime thread (Argon2id, disk, process waits).
//
// Tasks are started through a TaskGroup (task_group.hpp), which cancels them
// when its owner ends; nothing is detached and forgotten.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "varko/base/result.hpp"
#include "varko/rt/clock.hpp"

namespace varko::rt {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
 public:
  // `threads` runtime threads (at least 1) and `blocking_threads` for the
  // blocking pool (at least 1).
  explicit Runtime(std::size_t threads = std::thread::hardware_concurrency(),
                   std::size_t blocking_threads = 2);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io_context and joins its threads; tasks still suspended are
  // destroyed without resuming.
  ~Runtime();

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  Executor blocking_executor() { return blocking_.get_executor(); }

  // Runs `task` to completion from a thread that is not a runtime thread
  // (main, tests) and returns its value; rethrows its exception.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(task), asio::use_future).get();
    } else {
      // Through an optional, so that T needs no default constructor.
      auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
      return std::move(*asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future).get());
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Runs `f` on the runtime's blocking pool and resumes the caller on its own
// executor with the result. `f` runs to completion even if the caller is
// cancelled meanwhile; its result is then discarded.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(Executor pool, F f) {
  using R = std::invoke_result_t<F>;
  // The work and the spawned operation are named locals, not temporaries of
  // the co_await expression: GCC 12 destroys such temporaries twice.
  auto work = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
  // No cancellation reaches the work (it cannot stop), so none is forwarded:
  // Asio would forward it by a pointer that a finished work no longer backs.
  auto op = asio::co_spawn(pool, std::move(work), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(op);
}

// A new strand over `ex`, as a plain executor.
Executor make_strand_of(Executor ex);
// Whether `ex` is a strand (so that what runs on it already runs one at a time).
bool is_strand(const Executor& ex);

// Where the combinators below run their branches: the caller's own executor
// when it already is a strand, else a new strand over it. Running on the
// caller's strand also lets a cancellation of the caller reach the branches
// at once: Asio hands a cancellation to a task spawned on another executor
// later, by a pointer into the spawned task's handler, which may be gone by
// then.
Executor serial_executor(Executor caller);

// The executor a strand runs on (`ex` itself when it is no strand): work
// posted there may run in parallel with the strand's own.
Executor pool_of(const Executor& ex);

namespace detail {
// Asio's task combinators need default-constructible results; an optional
// lifts that requirement from the caller's types.
template <class T>
Task<std::optional<T>> optional_of(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// The caller's cancellation on its way to a task on another executor. Both
// fields are touched only on the task's executor.
struct CancelLink {
  asio::cancellation_signal signal;
  bool done = false;
};

// Makes a cancellation of the caller (through `caller`, its slot) reach
// `link` on `ex`, unless the task has finished by then.
void forward_cancellation(asio::cancellation_slot caller, Executor ex, std::shared_ptr<CancelLink> link);

template <class T>
Task<T> marking_done(Task<T> task, std::shared_ptr<CancelLink> link) {
  struct Mark {
    CancelLink& link;
    ~Mark() { link.done = true; }
  } mark{*link};
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on `ex` and resumes the caller on its own executor with the
// result; a cancellation of the caller reaches the task on `ex`.
//
// Where `ex` is not the caller's executor, a bare co_spawn is not safe with
// cancellation in this Asio: it hands the cancellation over by a post that
// points into the caller's waiting state, which is gone if the task finished
// in between. Here the hand-over owns what it points to and drops a
// cancellation that comes after the task finished.
template <class T>
Task<T> run_on(Executor ex, Task<T> task) {
  auto link = std::make_shared<detail::CancelLink>();
  auto state = co_await asio::this_coro::cancellation_state;
  detail::forward_cancellation(state.slot(), ex, link);
  auto body = detail::optional_of(detail::marking_done(std::move(task), link));
  auto op = asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(link->signal.slot(), asio::use_awaitable));
  auto result = co_await std::move(op);
  co_return std::move(*result);
}

Task<void> run_on(Executor ex, Task<void> task);

namespace detail {
// Runs `body` on the caller's serial executor (serial_executor): where that
// is the caller's own strand, a cancellation of the caller reaches it at once.
template <class T>
Task<T> on_serial(Task<T> body) {
  auto caller = co_await asio::this_coro::executor;
  auto strand = serial_executor(caller);
  if (strand != caller) {
    auto op = run_on(strand, std::move(body));
    co_return co_await std::move(op);
  }
  // Named, like the spawned operation of run_blocking.
  auto op = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  co_return co_await std::move(op);
}
}  // namespace detail

// Runs `task` with a time limit on `clock`: its value, or nullopt when the
// limit passed first (the task is then cancelled).
//
// The combinators run their branches on a strand of the caller's executor:
// Asio's task groups are not safe when branches complete on several threads
// at once.
template <class T>
Task<std::optional<T>> with_timeout(Clock& clock, Duration limit, Task<T> task) {
  auto inner = [](Clock& c, Duration l, Task<T> t) -> Task<std::optional<T>> {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (detail::optional_of(std::move(t)) || c.sleep_for(l));
    if (result.index() == 0) co_return std::move(std::get<0>(result));
    co_return std::nullopt;
  };
  auto op = detail::on_serial(inner(clock, limit, std::move(task)));
  co_return co_await std::move(op);
}

// The same for a task without a value: true when it finished in time.
Task<bool> with_timeout(Clock& clock, Duration limit, Task<void> task);

// Runs two tasks at the same time and returns both results. When one throws,
// the other is cancelled and the exception propagates.
template <class A, class B>
Task<std::pair<A, B>> both(Task<A> a, Task<B> b) {
  auto inner = [](Task<A> x, Task<B> y) -> Task<std::optional<std::pair<A, B>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [rx, ry] = co_await (detail::optional_of(std::move(x)) && detail::optional_of(std::move(y)));
    co_return std::pair<A, B>{std::move(*rx), std::move(*ry)};
  };
  auto op = detail::on_serial(inner(std::move(a), std::move(b)));
  auto result = co_await std::move(op);
  co_return std::move(*result);
}

}  // namespace varko::rt

// VARKO_CO_TRY(auto x, expr) and VARKO_CO_TRY_VOID(expr): VARKO_TRY for
// coroutines returning a Result.
#define VARKO_CO_TRY(decl, expr)                                                     \
  auto&& VARKO_CONCAT(varko_co_try_, __LINE__) = (expr);                             \
  if (!VARKO_CONCAT(varko_co_try_, __LINE__))                                        \
    co_return ::varko::err(std::move(VARKO_CONCAT(varko_co_try_, __LINE__)).error()); \
  decl = std::move(VARKO_CONCAT(varko_co_try_, __LINE__)).value()

#define VARKO_CO_TRY_VOID(expr)                                                       \
  do {                                                                                \
    auto&& varko_co_try_void_ = (expr);                                               \
    if (!varko_co_try_void_) co_return ::varko::err(std::move(varko_co_try_void_).error()); \
  } while (0)
