// Small tasks that turn a session's outside sources (the lease guard, the end
// of the connection, the router's signals, an end request, timers) into
// events of the session loop's one channel, and the two closing steps both
// loops share.
#pragma once

#include <chrono>
#include <string>

#include "varko/core/close_cause.hpp"
#include "varko/core/session_lease.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/transport/session.hpp"

namespace varko::core::feeds {

template <class E, class Wrap>
rt::Task<void> on_guard_closed(SessionLeaseHandle guard, rt::Sender<E> out, Wrap wrap) {
  auto v = co_await guard->closed();
  out.try_send(wrap(std::move(v)));
}

template <class E, class Wrap>
rt::Task<void> on_transport_closed(transport::SessionHandle session, rt::Sender<E> out, Wrap wrap) {
  auto r = co_await session->closed();
  session.reset();
  out.try_send(wrap(std::move(r)));
}

// Every item of a receiver, wrapped; `done` (if given) once it is closed.
template <class T, class E, class Wrap>
rt::Task<void> forward(rt::Receiver<T> in, rt::Sender<E> out, Wrap wrap) {
  while (auto item = co_await in.receive()) {
    if (!out.try_send(wrap(std::move(*item)))) co_return;
  }
  out.try_send(wrap(std::nullopt));
}

// Fires at once, then every period.
template <class E, class V>
rt::Task<void> every(rt::ClockHandle clock, rt::Duration period, rt::Sender<E> out, V value) {
  auto next = clock->now();
  for (;;) {
    if (!out.try_send(E(value))) co_return;
    next += period;
    co_await clock->sleep_until(next);
  }
}

// Runs a task and posts its result.
template <class T, class E, class Wrap>
rt::Task<void> post_result(rt::Task<T> task, rt::Sender<E> out, Wrap wrap) {
  out.try_send(wrap(co_await std::move(task)));
}

// "Normal", "Application(3)", "Local", "Lost(\"...\")".
std::string debug_form(const transport::CloseReason& r);

// The cause when the peer's control stream ended: the peer went away
// ("gone"), also when its connection closed with it. Only a connection that
// was lost (a failed path, an idle time-out), which ends every stream at the
// same moment, is reported as the connection's failure.
rt::Task<CloseCause> control_ended(transport::Session& session);

// Ends our sending half of the control stream (the bye is written before),
// then waits at most 1 s for the peer to close.
rt::Task<void> flush_bye(transport::SendHalf& control, transport::Session& session);

}  // namespace varko::core::feeds
