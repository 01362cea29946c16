#include "varko/rt/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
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
}  // namespace

TaskGroup::TaskGroup(Executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::emit(const Entry& entry) {
  // Cancellation signals are not thread-safe: emit on the task's own strand.
  asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
}

void TaskGroup::spawn(Task<void> task) {
  Entry entry{asio::make_strand(ex_), std::make_shared<asio::cancellation_signal>()};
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

void TaskGroup::cancel() {
  std::lock_guard lock(state_->mu);
  state_->cancelled = true;
  for (const auto& [id, entry] : state_->tasks) emit(entry);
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
