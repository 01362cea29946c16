// The session engine as a program holds it: one Core per signed-in account or
// agent. Core::start prepares the state folder, opens the device key,
// registers or enrols the device (falling back to the cached identity when the
// service cannot be reached), brings the trust material up to date, signs the
// user in when asked, starts the signalling client and its pump, and then
// hosts every incoming session (when it has a host configuration) and opens
// viewer sessions by display ID. Its status is published on a watch channel.
//
//   auto core = co_await Core::start(runtime, std::move(config), std::nullopt);
//   auto viewer = co_await core->connect("123456789", "control", std::move(sink));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varko/api/unattended.hpp"
#include "varko/base/result.hpp"
#include "varko/core/core_config.hpp"
#include "varko/core/core_status.hpp"
#include "varko/core/error.hpp"
#include "varko/core/pairing.hpp"
#include "varko/core/state_files.hpp"
#include "varko/core/viewer_session.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/watch.hpp"
#include "varko/signal/clock.hpp"

namespace varko::signal {
class Dialer;
}

namespace varko::core {

// Where a Core runs: the runtime's executor, its blocking pool, the clock
// of its timers and the readings its trusted clock counts elapsed time by.
struct CoreRuntime {
  rt::Executor ex;
  rt::Executor blocking;
  rt::ClockHandle clock = rt::system_clock();
  // How the signalling connection is opened; none: WebSocket over the
  // configuration's TLS (tests put a proxy or a fault in between).
  std::shared_ptr<signal::Dialer> dialer;
  signal::TimeReadings time{};
};

struct Inner;

// A cheap handle: copies share one Core. When the last copy is dropped
// without a shutdown, the Core shuts itself down, so no task outlives every
// handle.
class Core {
 public:
  static rt::Task<Result<Core, CoreError>> start(CoreRuntime runtime, CoreConfig config, std::optional<Login> login);

  // A new receiver of the status; the current value counts as seen.
  rt::WatchReceiver<CoreStatus> status() const;
  CoreStatus status_now() const;
  // The last entry of every session that closes from now on, once each: the
  // status keeps only the latest closed sessions, so a reader that looks now
  // and then may never see a session's end there. One reader at a time: a
  // new call replaces the earlier queue.
  rt::Receiver<SessionInfo> session_ends();

  // Opens a viewer session to `target` (display ID, dev_id or code).
  rt::Task<Result<ViewerHandle, CoreError>> connect(std::string target, std::string intent,
                                                    std::unique_ptr<VideoSink> sink,
                                                    std::optional<peer::Password> password = std::nullopt);

  Result<void, CoreError> end_session(const std::string& sid);
  // The local user's answer to an incoming session that waits for it.
  Result<void, CoreError> respond_with(const std::string& sid, Decision d);
  // The same as a yes or no: full control, or a refusal (the agent, which
  // has nobody to ask, refuses).
  Result<void, CoreError> respond(const std::string& sid, bool accept);
  std::optional<std::string> password_entry(const std::string& sid) const;
  std::size_t end_password_sessions();
  void set_password_view_only(bool on);
  bool is_host() const;
  void set_host(std::optional<HostConfig> host);

  // Switches unattended access of this device on or off with the user's
  // login, renewing it once when its access token has expired.
  rt::Task<Result<api::UnattendedStatus, CoreError>> unattended(bool enable);
  // Renews the login with its refresh token; the new login.
  rt::Task<Result<api::identity::Session, CoreError>> rotate();

  // A request of the desktop app to the service's API under this Core's
  // login: the answer's status and body, whatever the status. A 401 renews
  // the login once (unless another request already did) and repeats the
  // request once. No login: LoginRequired.
  rt::Task<Result<std::pair<std::uint16_t, std::vector<std::uint8_t>>, CoreError>> api_request(
      std::string method, std::string path, std::optional<std::string> body);
  // Ends the login: forgets it here and on disk and revokes its refresh
  // token at the service (a failure there is only logged). Sessions and the
  // signalling connection go on.
  rt::Task<void> logout();

  // Accepts a new signalling access token: applied at once when no session is
  // open, else once the last one has closed.
  void set_token(std::string token);

  // Pairing by code (the agent's): a new code; the status of the issued
  // one; the confirmation of its claim by `org`, which enrols the device
  // there (enrollment.json with the marker "pairing", and the enrolment
  // information); and the refusal of the claim.
  rt::Task<Result<api::PairingCode, CoreError>> pairing_code();
  rt::Task<Result<PairingClaim, CoreError>> pairing_status();
  rt::Task<Result<PairingAccepted, CoreError>> pairing_accept(std::string org);
  rt::Task<Result<void, CoreError>> pairing_reject();

  std::optional<EnrollmentInfo> enrollment() const;
  const std::string& dev_id() const;

  // Stops the signalling client, cancels every task of this Core and marks
  // the status Stopped(Shutdown). Session entries stay.
  void shutdown();
  // Tasks of this Core still running (pump, signalling, sessions).
  std::size_t running_tasks() const;

  std::shared_ptr<Inner> inner() const { return inner_; }

 private:
  // Shared by the copies of one Core, never by its tasks: its end is the
  // end of the last handle.
  struct Last;
  explicit Core(std::shared_ptr<Inner> inner);
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<Last> last_;
};

}  // namespace varko::core
