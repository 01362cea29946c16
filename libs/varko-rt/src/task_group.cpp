// GCC 12 at -O2 reports a null dereference inside Asio's strand service
// (shared_ptr::get of the strand implementation) that cannot happen: strands
// made by make_strand always hold their implementation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif

#include "varko/rt/task_group.hpp"

#include <atomic>
#include <condition_variable>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace varko::rt {

namespace {
// A task that unwinds because it was cancelled ends with operation_aborted;
// when it was waiting on several operations at once (awaitable operators),
// Asio reports them together.
bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& many) {
    return is_cancellation(many.first_exception());
  } catch (...) {
    return false;
  }
}
// Live groups, so that a stopping runtime can cancel what is still running
// and wait for it.
struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<void>> states;
  // Whoever waits for the tasks of a context to end: threads on `ended`,
  // tasks on `ended_tasks`, both with `mu`. A task that ends wakes them only
  // while `waiting` says someone waits, so that ending a task costs nothing
  // more otherwise.
  std::atomic<std::size_t> waiting{0};
  std::condition_variable ended;
  WaitQueue ended_tasks;
};
Registry& registry() {
  static Registry r;
  return r;
}

// Counts a waiter for as long as it waits.
struct Waiting {
  Waiting() { ++registry().waiting; }
  ~Waiting() { --registry().waiting; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
};

// Called after a task has left its group (with the group's lock released).
// A waiter raises `waiting` before it counts the tasks under the groups'
// locks, so a task that it counted still running sees the raised figure here.
void task_ended() {
  auto& r = registry();
  if (r.waiting.load() == 0) return;
  std::lock_guard lock(r.mu);
  r.ended.notify_all();
  r.ended_tasks.notify_all();
}

}  // namespace

TaskGroup::TaskGroup(Executor ex) : ex_(std::move(ex)), on_strand_(is_strand(ex_)), state_(std::make_shared<State>()) {
  state_->context = &asio::query(ex_, asio::execution::context);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.states, [](const std::weak_ptr<void>& w) { return w.expired(); });
  r.states.push_back(state_);
}

void cancel_tasks_of(const void* context) {
  std::vector<std::shared_ptr<TaskGroup::State>> live;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& w : r.states) {
      if (auto s = std::static_pointer_cast<TaskGroup::State>(w.lock()); s && s->context == context) {
        live.push_back(std::move(s));
      }
    }
  }
  for (auto& s : live) TaskGroup::cancel_state(*s);
}

// With the registry's lock held.
std::size_t running_tasks_locked(const void* context) {
  std::size_t n = 0;
  auto& r = registry();
  for (auto& w : r.states) {
    if (auto s = std::static_pointer_cast<TaskGroup::State>(w.lock()); s && s->context == context) {
      std::lock_guard inner(s->mu);
      n += s->tasks.size();
    }
  }
  return n;
}

std::size_t running_tasks_of(const void* context) {
  std::lock_guard lock(registry().mu);
  return running_tasks_locked(context);
}

std::size_t task_groups_of(const void* context) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::size_t n = 0;
  for (auto& w : r.states) {
    if (auto s = std::static_pointer_cast<TaskGroup::State>(w.lock()); s && s->context == context) ++n;
  }
  return n;
}

Task<void> no_tasks_of(const void* context) {
  auto& r = registry();
  Waiting waiting;
  co_await r.ended_tasks.until(r.mu, [context] { return running_tasks_locked(context) == 0; });
}

bool wait_no_tasks_of(const void* context, std::chrono::steady_clock::duration limit) {
  auto& r = registry();
  Waiting waiting;
  std::unique_lock lock(r.mu);
  return r.ended.wait_for(lock, limit, [context] { return running_tasks_locked(context) == 0; });
}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::emit(const Entry& entry) {
  // Cancellation signals are not thread-safe: emit on the task's own strand.
  asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
}

void TaskGroup::spawn(Task<void> task) {
  // A group over a strand runs its tasks on that strand: a strand of it per
  // task would serialise them no further, at the cost of a type-erased
  // hand-off on every resumption.
  Entry entry{on_strand_ ? ex_ : make_strand_of(ex_), std::make_shared<asio::cancellation_signal>()};
  std::uint64_t id = 0;
  bool cancel_now = false;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    state_->tasks.emplace(id, entry);
    cancel_now = state_->cancelled;
  }
  auto slot = entry.signal->slot();
  asio::co_spawn(entry.strand, std::move(task),
                 asio::bind_cancellation_slot(
                     slot, [state = state_, id, signal = entry.signal](std::exception_ptr e) {
                       {
                         std::lock_guard lock(state->mu);
                         state->tasks.erase(id);
                         state->idle.notify_all();
                       }
                       task_ended();
                       if (e && !is_cancellation(e)) std::rethrow_exception(e);
                     }));
  if (cancel_now) emit(entry);
}

void TaskGroup::cancel() { cancel_state(*state_); }

void TaskGroup::cancel_state(State& state) {
  std::lock_guard lock(state.mu);
  state.cancelled = true;
  for (const auto& [id, entry] : state.tasks) emit(entry);
}

Task<void> TaskGroup::join() {
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->tasks.empty()) co_return;
    }
    co_await state->idle.async_wait(co_await asio::this_coro::executor, state->mu, [s = state.get()] { return s->tasks.empty(); });
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

}  // namespace varko::rt
