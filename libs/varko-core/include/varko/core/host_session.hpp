// The host side of one session: from the verified lease to the end. It
// derives the session's rights, sets up the transport as the QUIC server
// (racing the lease guard and an end request), opens the platform, and then
// runs the session loop: it feeds the host machine every message of the
// control, input, clipboard and file streams, the answers of password checks,
// renewals and its timers, performs its outputs, keeps the video running for
// the selected monitor and, on any ending, closes everything it started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "varko/base/result.hpp"
#include "varko/core/close_cause.hpp"
#include "varko/core/password_guard.hpp"
#include "varko/core/error.hpp"
#include "varko/core/session_lease.hpp"
#include "varko/core/session_services.hpp"
#include "varko/core/video.hpp"
#include "varko/proto/lease.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/session.hpp"

namespace varko::core {

// What the device gives every host session: the platform and video, and the
// access password's guard when one is set.
struct HostConfig {
  std::shared_ptr<HostFactory> factory;
  PasswordGuardHandle password;  // none: no access password on this device
};

// Sets up the transport of one session (ICE and QUIC, or a test link);
// cancelling it stops everything it started.
using Connector = std::function<rt::Task<Result<transport::SessionHandle, transport::TransportError>>()>;

// An end request of the engine's owner (Core::end_session).
struct EndRequest {};

// The answer of the person in front of the machine to an incoming session.
enum class Decision : std::uint8_t { Refuse = 0, ViewOnly = 1, Full = 2 };

namespace host {

struct Context {
  rt::Executor ex;
  rt::Executor blocking;  // password checks, opening the platform
  rt::ClockHandle clock = rt::system_clock();
  std::function<std::uint64_t()> signed_now;  // Unix seconds of the server-signed clock
  std::string sid;
  proto::Lease lease;
  std::string own_dev_id;
  std::string build;
  SessionLeaseHandle guard;
  rt::Receiver<SessionSignal> signals{nullptr};
  rt::Receiver<EndRequest> end_requests{nullptr};
  HostConfig config;
  Connector connect;
  SessionServicesHandle services;
  // The person's answer, when someone is asked (none: nobody is). The wait
  // also ends on an end request, on the lease guard closing and after
  // `approval_wait`.
  std::optional<rt::OneShotReceiver<Decision>> decision;
  rt::Duration approval_wait = std::chrono::seconds(60);
  // The device's password-view-only flag: a session let in by its access
  // password alone only watches.
  bool password_view_only = false;
};

// Admission (the rights from the lease, the person's answer, the answer to
// the service), establishment, set-up and the loop: the session's cause, or
// the error that ended it before the loop ran. A session accepted view-only
// stays so: its renewals never grant more.
rt::Task<Result<CloseCause, CoreError>> session(Context& ctx);

// The whole task: runs `session`, turns an error into a cause (a transport
// error: Transport, any other: Error, with its text), sends SESSION_END unless
// the service already knows (ServerEnded, Rejected), ends the lease guard
// with "local" and publishes the closed status. Returns the cause.
rt::Task<CloseCause> run(Context ctx);

}  // namespace host
}  // namespace varko::core
