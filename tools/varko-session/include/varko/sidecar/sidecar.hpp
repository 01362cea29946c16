// The state behind the app's connection and the handling of its commands.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "varko/rt/queue.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/rt/watch.hpp"
#include "varko/sidecar/command.hpp"
#include "varko/sidecar/engine.hpp"
#include "varko/sidecar/error.hpp"
#include "varko/sidecar/event.hpp"
#include "varko/sidecar/host_settings.hpp"
#include "varko/sidecar/host_state.hpp"
#include "varko/sidecar/status.hpp"
#include "varko/sidecar/video.hpp"

namespace varko::sidecar {

// Messages of the sidecar's background tasks to its main loop.
namespace internal {
struct Probe {
  std::optional<CaptureProblem> problem;
};
struct AccessChecked {
  std::optional<std::string> problem;
};
struct AccessReleased {
  bool yielded = false;
};
}  // namespace internal
using Internal = std::variant<internal::Probe, internal::AccessChecked, internal::AccessReleased>;

// App-chosen ids (sessions, file sends): 1 to 64 bytes, each 0x21 to 0x7E.
bool valid_id(std::string_view id);

// The API proxy's path rule, applied to the path before its "?" as written
// and once more after percent-decoding it.
bool api_path_allowed(std::string_view path);

// A failed command: its error, and the app session id it was about.
struct DispatchError {
  std::optional<std::string> session;
  SessionError error;
};

// How long a capture probe may take, and a login the signalling connection.
inline constexpr std::chrono::seconds kProbeLimit{15};
inline constexpr std::chrono::seconds kConnectLimit{30};

struct SidecarDeps {
  rt::Executor executor;
  rt::Executor blocking;
  std::filesystem::path data_dir;
  rt::Sender<Event> events;
  std::optional<VideoSender> video;
  // Where background tasks report back to the main loop.
  std::function<void(Internal)> internal;
  std::shared_ptr<EngineStarter> starter;
  std::shared_ptr<HostPlatform> platform;
  rt::ClockHandle clock;
};

class Sidecar {
 public:
  // `allow` is the stored setting, `control` the first control probe's result.
  Sidecar(SidecarDeps deps, bool allow, ControlAccess control);
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;
  ~Sidecar();

  // Handles one command to its end. Failures come back to be reported.
  rt::Task<Result<void, DispatchError>> dispatch(Command command);

  // Internal messages and the periodic control refresh.
  rt::Task<void> on_internal(Internal message);
  rt::Task<void> refresh_control();

  // Closes every viewer session and stops the engine.
  void shutdown();

  void send(Event e);

  // For the status reporter and tests.
  rt::WatchReceiver<HostState> host_state() const { return host_.subscribe(); }
  bool logged_in() const { return engine_ != nullptr; }
  std::size_t viewers() const { return viewers_.size(); }
  std::optional<std::string> app_session_of(const std::string& sid) const;
  std::size_t running_tasks() const { return tasks_.running(); }

 private:
  // The running file sends of one viewer session, by the app's send id.
  struct Transfers {
    std::mutex mu;
    std::map<std::string, core::FileCancel> running;
    void cancel_all();
  };
  struct Viewer {
    std::shared_ptr<ViewerSession> session;
    std::unique_ptr<rt::TaskGroup> tasks;  // the frames, stats and clipboard tasks
    std::shared_ptr<Transfers> transfers = std::make_shared<Transfers>();
  };

  rt::Task<Result<void, SessionError>> on_login(Login login);
  rt::Task<void> on_logout();
  void on_api(cmd::Api api);
  rt::Task<Result<void, SessionError>> on_connect(cmd::Connect c);
  Result<Viewer*, SessionError> viewer(const std::string& id);
  Result<std::shared_ptr<Engine>, SessionError> logged_engine() const;
  Result<void, SessionError> on_close(const std::string& id);
  rt::Task<Result<void, SessionError>> on_respond(std::string sid, AcceptMode mode);
  Result<void, SessionError> on_end(const std::string& sid);
  rt::Task<void> on_send_file(cmd::SendFile c);
  Result<void, SessionError> on_cancel_file(const cmd::CancelFile& c);

  // Host settings and unattended access.
  rt::Task<Result<void, SessionError>> on_host(bool allow);
  rt::Task<void> on_yield(bool on);
  rt::Task<AccessResult> on_access_mode(AccessMode mode);
  rt::Task<AccessResult> on_access_password(peer::Password password);
  rt::Task<AccessResult> on_access_clear();
  void apply_host();
  rt::Task<void> restore_access();
  rt::Task<bool> control_refresh();
  bool password_view_only() const;
  void on_probe(std::optional<CaptureProblem> problem);
  rt::Task<void> on_access_checked(std::optional<std::string> problem);
  rt::Task<void> on_access_released(bool yielded);
  // Disk work of the host settings, on the blocking pool.
  rt::Task<StoredHost> load_settings();
  rt::Task<Result<void, std::string>> save_settings(StoredHost value);
  rt::Task<void> mark_registered(bool registered);
  void refresh_host_password();
  HostState host() const { return host_.subscribe().borrow(); }
  template <class F>
  void change_host(F&& f) {
    host_.modify(std::forward<F>(f));
  }

  SidecarDeps deps_;
  std::shared_ptr<Engine> engine_;
  std::map<std::string, Viewer> viewers_;
  std::shared_ptr<SessionIds> session_ids_ = std::make_shared<SessionIds>();  // engine session id → app session id
  std::unique_ptr<rt::TaskGroup> watcher_;  // the status watcher of the engine
  rt::WatchSender<HostState> host_;
  std::optional<core::PasswordGuardHandle> password_guard_;
  bool probe_running_ = false;  // a capture probe's answer is awaited
  rt::TaskGroup tasks_;  // API requests, probes and access tasks
};

}  // namespace varko::sidecar
