// The owner of a set of running tasks. Each task runs on its own strand of the
// runtime's executor (or, for a group made over a strand, on that strand); cancel() (and the group's destructor) sends every task a
// terminal cancellation, so that its current wait ends with operation_aborted
// and the task unwinds. A task that fails with any other exception brings the
// program down, like an exception escaping a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "varko/rt/runtime.hpp"
#include "varko/rt/wait_queue.hpp"

namespace varko::rt {

// Every task group on an execution context, for an orderly stop of the runtime:
// cancel them all, then wait until their tasks have unwound.
void cancel_tasks_of(const void* context);
std::size_t running_tasks_of(const void* context);
// Task groups on `context` that still exist, running tasks or not.
std::size_t task_groups_of(const void* context);
// Completes once no task of any group on `context` is running (at once when
// none is). Bound it with with_timeout where the tasks might not end.
Task<void> no_tasks_of(const void* context);
// The same for a thread that is not a runtime thread (main, a test, a
// stopping runtime): blocks until no task on `context` is running or `limit`
// has passed, and says whether the tasks ended.
bool wait_no_tasks_of(const void* context, std::chrono::steady_clock::duration limit);

class TaskGroup {
 public:
  explicit TaskGroup(Executor ex);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task`. After cancel() a spawned task is cancelled at once.
  void spawn(Task<void> task);
  // Asks every running task to stop; does not wait.
  void cancel();
  // Waits until every task of the group has ended.
  Task<void> join();
  std::size_t running() const;

 private:
  struct Entry {
    Executor strand;  // where the task runs, one resumption at a time
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  struct State {
    const void* context = nullptr;  // the execution context the tasks run on
    std::mutex mu;
    std::map<std::uint64_t, Entry> tasks;
    std::uint64_t next_id = 0;
    bool cancelled = false;
    WaitQueue idle;
  };
  static void emit(const Entry& entry);
  static void cancel_state(State& state);
  friend void cancel_tasks_of(const void* context);
  friend std::size_t running_tasks_of(const void* context);
  friend std::size_t task_groups_of(const void* context);
  friend std::size_t running_tasks_locked(const void* context);

  Executor ex_;
  bool on_strand_ = false;
  std::shared_ptr<State> state_;
};

}  // namespace varko::rt
