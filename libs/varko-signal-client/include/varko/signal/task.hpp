// The connection task: it dials the service, introduces the device, runs the
// exchange while the connection is up, and after its end reports it, waits
// the back-off and dials again, until it is shut down or every handle is
// gone.
//
// Everything the task waits for arrives in one inbox, in order: commands from
// handles, messages from the connection's reader, and the firing of its
// timers. Nothing is raced, so nothing taken from a queue is ever dropped.
// The reader and the timers are sub-tasks of the connection on the task's own
// strand; they end with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/signal/client.hpp"
#include "varko/signal/exchange.hpp"
#include "varko/signal/transport.hpp"

namespace varko::signal::detail {

struct WsIn {
  std::uint64_t conn = 0;
  WsMessage m;
};
struct TimerFired {
  enum class Kind : std::uint8_t { Ping, Housekeeping, DialDeadline, HelloDeadline, IdleDeadline, CloseDeadline };
  Kind kind = Kind::Ping;
  std::uint64_t token = 0;
};
// The last handle went away.
struct HandlesGone {};
// A dial finished.
struct Dialed {
  std::uint64_t token = 0;
  Result<std::shared_ptr<WsConnection>, Error> result;
};

// The close message of a connection was answered (or failed).
struct Closed {
  std::uint64_t token = 0;
};

using Input = std::variant<client::Cmd, WsIn, TimerFired, HandlesGone, Dialed, Closed>;

// How long a closing connection waits for the service's answering close
// message before it is dropped.
inline constexpr std::chrono::seconds kCloseWait{1};

// The task body. `self` is a sender of its own inbox for its sub-tasks.
rt::Task<void> run_task(std::shared_ptr<TaskCore> core, std::shared_ptr<Dialer> dialer,
                        rt::Receiver<Input> inbox, rt::Sender<Input> self);

// Connection sub-tasks running right now in this process (readers and
// timers), for tests that check that nothing is left behind.
std::size_t running_subtasks();

}  // namespace varko::signal::detail
