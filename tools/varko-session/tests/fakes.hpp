// Fakes of the engine and the desktop for the sidecar's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <utility>
#include <mutex>
#include <vector>

#include "varko/sidecar/engine.hpp"

namespace varko::sidecar::testing {

class FakeViewer final : public ViewerSession {
 public:
  explicit FakeViewer(std::string sid) : sid_(std::move(sid)) {}
  const std::string& sid() const override { return sid_; }
  rt::Task<Result<void, core::CoreError>> send_input(peer::InputMsg) override {
    ++inputs;
    if (refuse) co_return err(core::CoreError::of_io("rechazada"));
    co_return Result<void, core::CoreError>{};
  }
  rt::Task<Result<void, core::CoreError>> send_clipboard(std::string t) override {
    clip = std::move(t);
    co_return Result<void, core::CoreError>{};
  }
  Result<void, core::CoreError> select_monitor(std::uint32_t m) override {
    monitor = m;
    return {};
  }
  Result<void, core::CoreError> answer_password(peer::Password p) override {
    password = std::string(p.view());
    return {};
  }
  void close() override { closed = true; }
  std::optional<rt::Receiver<std::string>> take_clipboard() override {
    if (!clip_rx) return std::nullopt;
    return std::exchange(clip_rx, std::nullopt);
  }
  std::optional<core::LinkFigures> link() override { return std::nullopt; }
  // Fails as the engine does: a file it cannot offer, or a session that is
  // not active yet.
  rt::Task<Result<core::FileTransfer, core::CoreError>> send_file(std::filesystem::path path) override {
    if (path.filename() == "no-activa") {
      co_return err(core::CoreError::of_viewer(peer::viewer::ViewerError{peer::viewer::kNotActive}));
    }
    if (path.filename() == "terminada") co_return err(core::CoreError::session_ended(core::CloseCause::peer_closed("gone")));
    co_return err(core::CoreError::of_file(core::FileError::of(core::FileError::Kind::LocalRead)));
  }

  std::string sid_;
  std::atomic<int> inputs{0};
  bool refuse = false;
  std::string clip;
  std::uint32_t monitor = 0;
  std::string password;
  std::atomic<bool> closed{false};
  rt::Channel<std::string> clip_channel = rt::unbounded<std::string>();
  std::optional<rt::Receiver<std::string>> clip_rx{std::move(clip_channel.rx)};
};

class FakeEngine final : public Engine {
 public:
  rt::Task<Result<void, core::CoreError>> wait_connected(std::chrono::seconds) override {
    if (fail_connect) co_return err(core::CoreError::of_io("sin señalización"));
    co_return Result<void, core::CoreError>{};
  }
  rt::WatchReceiver<core::CoreStatus> status() const override { return status_tx.subscribe(); }
  rt::Receiver<core::SessionInfo> session_ends() override {
    auto [tx, rx] = rt::unbounded<core::SessionInfo>();
    std::lock_guard lock(mu);
    ends_tx.emplace(std::move(tx));
    return std::move(rx);
  }
  // A session's last entry, as the engine hands it on when it closes.
  void session_ended(core::SessionInfo info) {
    std::lock_guard lock(mu);
    if (ends_tx) (void)ends_tx->try_send(std::move(info));
  }
  std::optional<std::string> password_entry(const std::string& sid) const override {
    std::lock_guard lock(mu);
    auto it = password_entries.find(sid);
    if (it == password_entries.end()) return std::nullopt;
    return it->second;
  }
  std::chrono::seconds approval_wait() const override { return std::chrono::seconds(60); }
  rt::Task<void> logout() override {
    ++logouts;
    co_return;
  }
  rt::Task<Result<ApiAnswer, ApiFailure>> api_request(std::string method, std::string path,
                                                      std::optional<std::string> body) override {
    last_api = method + " " + path + " " + body.value_or("-");
    co_return ApiAnswer{404, "{\"e\":1}"};
  }
  void shutdown() override { stopped = true; }
  rt::Task<Result<std::shared_ptr<ViewerSession>, core::CoreError>> connect(
      std::string target, ConnectIntent intent, std::unique_ptr<core::VideoSink> sink) override {
    std::lock_guard lock(mu);
    targets.push_back(target + (intent == ConnectIntent::View ? "/view" : "/control"));
    if (target == "offline") co_return err(core::CoreError::of_io("destino fuera de línea"));
    sinks.push_back(std::move(sink));
    auto v = std::make_shared<FakeViewer>("sid-" + std::to_string(targets.size()));
    viewers.push_back(v);
    co_return std::shared_ptr<ViewerSession>(v);
  }
  void set_host(bool on, std::optional<core::PasswordGuardHandle> guard) override {
    std::lock_guard lock(mu);
    host_on = on;
    host_guard = guard.has_value();
    ++host_sets;
  }
  bool is_host() const override { return host_on; }
  std::vector<IncomingSession> incoming() const override {
    std::lock_guard lock(mu);
    return incoming_list;
  }
  Result<void, core::CoreError> respond_with(const std::string& sid, Decision d) override {
    std::lock_guard lock(mu);
    for (const auto& s : incoming_list) {
      if (s.sid == sid) {
        decisions.push_back(d);
        return {};
      }
    }
    return err(core::CoreError::of_io("sesión desconocida"));
  }
  Result<void, core::CoreError> end_session(const std::string& sid) override {
    std::lock_guard lock(mu);
    ended.push_back(sid);
    for (const auto& s : incoming_list) {
      if (s.sid == sid) return {};
    }
    return err(core::CoreError::of_io("sesión desconocida"));
  }
  void end_password_sessions() override { ++password_ends; }
  void set_password_view_only(bool on) override { view_only = on; }
  rt::Task<Result<void, core::CoreError>> unattended(bool on) override {
    std::optional<api::UnattendedRejection> refusal;
    {
      std::lock_guard lock(mu);
      unattended_calls.push_back(on);
      refusal = unattended_refusal;
    }
    if (refusal) co_return err(core::CoreError::of_api(api::ApiError::rejected(*refusal)));
    if (unattended_expired) co_return err(core::CoreError::of(core::CoreError::Kind::LoginRequired));
    if (unattended_down) co_return err(core::CoreError::of_io("sin red"));
    co_return Result<void, core::CoreError>{};
  }

  mutable std::mutex mu;
  rt::WatchSender<core::CoreStatus> status_tx = rt::watch<core::CoreStatus>(core::CoreStatus{}).tx;
  std::optional<rt::Sender<core::SessionInfo>> ends_tx;  // under `mu`
  std::map<std::string, std::string> password_entries;
  bool fail_connect = false;
  std::atomic<int> logouts{0};
  std::string last_api;
  std::atomic<bool> stopped{false};
  std::vector<std::string> targets;
  std::vector<std::unique_ptr<core::VideoSink>> sinks;
  std::vector<std::shared_ptr<FakeViewer>> viewers;
  std::atomic<bool> host_on{false};
  bool host_guard = false;
  std::atomic<int> host_sets{0};
  std::vector<IncomingSession> incoming_list;
  std::vector<Decision> decisions;
  std::vector<std::string> ended;
  std::atomic<int> password_ends{0};
  std::atomic<bool> view_only{false};
  std::vector<bool> unattended_calls;
  std::optional<api::UnattendedRejection> unattended_refusal;  // under `mu`
  std::atomic<bool> unattended_expired{false};
  std::atomic<bool> unattended_down{false};
};

class FakeStarter final : public EngineStarter {
 public:
  rt::Task<Result<std::shared_ptr<Engine>, core::CoreError>> start(Login login) override {
    logins.push_back(std::string(printable(login)) + (login.kind == Login::Kind::Password
                                                          ? ":" + login.email + ":" + std::string(login.password.view())
                                                          : ""));
    // As the engine fails a resume without a stored login.
    if (fail_start) co_return err(core::CoreError::of(core::CoreError::Kind::LoginRequired));
    auto e = std::make_shared<FakeEngine>();
    e->fail_connect = fail_connect;
    e->incoming_list = incoming;
    engines.push_back(e);
    co_return std::shared_ptr<Engine>(e);
  }
  std::vector<std::string> logins;
  bool fail_start = false;
  bool fail_connect = false;
  std::vector<IncomingSession> incoming;
  std::vector<std::shared_ptr<FakeEngine>> engines;
};

class FakeDesktop final : public HostPlatform {
 public:
  rt::Task<ControlAccess> probe_control() override { co_return control.load(); }
  std::optional<CaptureProblem> probe_capture() override {
    ++captures;
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [this] { return !hold; });
    return capture;
  }
  // While held, a capture probe does not answer.
  void hold_probes(bool on) {
    {
      std::lock_guard lock(gate_mu);
      hold = on;
    }
    gate_cv.notify_all();
  }
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool hold = false;
  void request_control() override { ++requests; }
  std::atomic<ControlAccess> control{ControlAccess::Granted};
  std::optional<CaptureProblem> capture;
  std::atomic<int> captures{0};
  std::atomic<int> requests{0};
};

}  // namespace varko::sidecar::testing
