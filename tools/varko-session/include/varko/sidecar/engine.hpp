// What the sidecar needs of the session engine and of the platform, as
// interfaces: the engine's facade fills `Engine` and `EngineStarter`, the
// desktop platform fills `HostPlatform`. Tests use fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/core/core_status.hpp"
#include "varko/core/password_guard.hpp"
#include "varko/core/error.hpp"
#include "varko/core/file_send.hpp"
#include "varko/core/link_probe.hpp"
#include "varko/core/video.hpp"
#include "varko/peer/msg.hpp"
#include "varko/peer/msg_input.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/watch.hpp"
#include "varko/sidecar/command.hpp"

namespace varko::sidecar {

// How the engine signs in. Its printable form names the variant only.
struct Login {
  enum class Kind : std::uint8_t { Password, Resume };
  Kind kind = Kind::Resume;
  std::string email;
  peer::Password password;

  static Login with_password(std::string email, peer::Password password) {
    return Login{Kind::Password, std::move(email), std::move(password)};
  }
  static Login resume() { return Login{}; }
};
std::string_view printable(const Login& login);

// The local user's answer to a pending incoming session.
enum class Decision : std::uint8_t { Refuse, ViewOnly, Full };

// Whether this device lets a host inject input.
enum class ControlAccess : std::uint8_t { Denied, Unsupported, Granted };

// Why the trial capture failed; `code` is "unsupported", "no_permission" or
// "capture_failed".
struct CaptureProblem {
  std::string code;
  std::string text;
  friend bool operator==(const CaptureProblem&, const CaptureProblem&) = default;
  static CaptureProblem failed(std::string why) { return {"capture_failed", std::move(why)}; }
};

// An incoming session as the engine lists it.
struct IncomingSession {
  std::string sid;
  bool closed = false;
  bool file_intent = false;
};

// One outgoing (viewer) session of the engine.
class ViewerSession {
 public:
  virtual ~ViewerSession() = default;
  virtual const std::string& sid() const = 0;
  // Each waits for the session's answer.
  virtual rt::Task<Result<void, core::CoreError>> send_input(peer::InputMsg msg) = 0;
  virtual rt::Task<Result<void, core::CoreError>> send_clipboard(std::string text) = 0;
  // These only queue the command.
  virtual Result<void, core::CoreError> select_monitor(std::uint32_t mon) = 0;
  virtual Result<void, core::CoreError> answer_password(peer::Password password) = 0;
  // Asks the session to close; it closes with its peer on its own.
  virtual void close() = 0;
  // The texts the host copied, the first time only; the channel closes
  // with the session.
  virtual std::optional<rt::Receiver<std::string>> take_clipboard() = 0;
  // The connection's live figures; none while no connection is attached.
  virtual std::optional<core::LinkFigures> link() = 0;
  // Sends a local file to the host: the send's events and cancel handle, or
  // why it could not start.
  virtual rt::Task<Result<core::FileTransfer, core::CoreError>> send_file(std::filesystem::path path) = 0;
};

// The answer of the service to a proxied API request.
struct ApiAnswer {
  std::uint16_t status = 0;
  std::string body;  // UTF-8, invalid sequences replaced
};

// Why a proxied API request failed.
struct ApiFailure {
  bool login_required = false;
  std::string text;
};

// The running engine of a signed-in account.
class Engine {
 public:
  virtual ~Engine() = default;

  // Signalling.
  virtual rt::Task<Result<void, core::CoreError>> wait_connected(std::chrono::seconds limit) = 0;

  // The engine's published status; the channel closes when the engine stops.
  virtual rt::WatchReceiver<core::CoreStatus> status() const = 0;
  // The last entry of every session that closes from now on, once each (the
  // status may have pruned it before a reader saw it). One reader: a new
  // call replaces the earlier queue.
  virtual rt::Receiver<core::SessionInfo> session_ends() = 0;
  // For a session admitted with the access password, the intent its viewer
  // asked for.
  virtual std::optional<std::string> password_entry(const std::string& sid) const = 0;
  // How long an incoming session waits for the local user's answer.
  virtual std::chrono::seconds approval_wait() const = 0;

  // Account.
  virtual rt::Task<void> logout() = 0;
  virtual rt::Task<Result<ApiAnswer, ApiFailure>> api_request(std::string method, std::string path,
                                                              std::optional<std::string> body) = 0;
  virtual void shutdown() = 0;

  // Viewer side: asks the service for a session to `target` and starts it;
  // the sink receives its frames.
  virtual rt::Task<Result<std::shared_ptr<ViewerSession>, core::CoreError>> connect(
      std::string target, ConnectIntent intent, std::unique_ptr<core::VideoSink> sink) = 0;

  // Host side.
  virtual void set_host(bool on, std::optional<core::PasswordGuardHandle> guard) = 0;
  virtual bool is_host() const = 0;
  virtual std::vector<IncomingSession> incoming() const = 0;
  virtual Result<void, core::CoreError> respond_with(const std::string& sid, Decision d) = 0;
  virtual Result<void, core::CoreError> end_session(const std::string& sid) = 0;
  virtual void end_password_sessions() = 0;
  virtual void set_password_view_only(bool on) = 0;
  // Switches unattended access on or off at the service. A refusal by the
  // service is the API error that carries the refusal (`unattended`).
  virtual rt::Task<Result<void, core::CoreError>> unattended(bool on) = 0;
};

// Starts the engine of an account.
class EngineStarter {
 public:
  virtual ~EngineStarter() = default;
  virtual rt::Task<Result<std::shared_ptr<Engine>, core::CoreError>> start(Login login) = 0;
};

// The desktop under the sidecar.
class HostPlatform {
 public:
  virtual ~HostPlatform() = default;
  // Probes off the main loop and answers within a time limit: the last
  // answer when the desktop does not answer in time.
  virtual rt::Task<ControlAccess> probe_control() = 0;
  // Blocks (a trial capture): blocking pool only. None when capture works.
  virtual std::optional<CaptureProblem> probe_capture() = 0;
  // Asks the desktop for the permission that input control needs.
  virtual void request_control() = 0;
};

}  // namespace varko::sidecar
