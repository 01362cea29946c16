// GCC 12 at -O2 reports a null dereference inside Asio's strand service
// (shared_ptr::get of the strand implementation) that cannot happen: strands
// made by make_strand always hold their implementation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif

#include "varko/rt/task_group.hpp"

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
// Live groups, so that a stopping runtime can cancel what is still running.
struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<void>> states;
};
Registry& registry() {
  static Registry r;
  return r;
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

std::size_t running_tasks_of(const void* context) {
  std::size_t n = 0;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& w : r.states) {
    if (auto s = std::static_pointer_cast<TaskGroup::State>(w.lock()); s && s->context == context) {
      std::lock_guard inner(s->mu);
      n += s->tasks.size();
    }
  }
  return n;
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
