// GCC 12 pairs Asio's coroutine frame allocation (its recycling allocator)
// with the frame's operator delete when it inlines both, and reports a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "varko/sidecar/core_engine.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <spdlog/spdlog.h>

#include "varko/base/encoding.hpp"
#include "varko/base/test_hooks.hpp"
#include "varko/core/core.hpp"
#include "varko/core/disk_store.hpp"
#ifdef VARKO_TEST_HOOKS
#include "varko/rt/testing/shared_clock.hpp"
#endif

namespace varko::sidecar {

namespace {

using namespace std::chrono_literals;

// The answer's bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      min = 0x10000;
    }
    bool ok = n > 0 && i + n <= b.size();
    std::uint32_t cp = n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; ok && k < n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b[i + k] & 0x3Fu);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(b.data() + i), n);
    i += n;
  }
  return out;
}

class CoreViewer final : public ViewerSession {
 public:
  explicit CoreViewer(core::ViewerHandle handle) : handle_(std::move(handle)) {}
  const std::string& sid() const override { return handle_.sid(); }
  rt::Task<Result<void, core::CoreError>> send_input(peer::InputMsg msg) override {
    return handle_.send_input(std::move(msg));
  }
  rt::Task<Result<void, core::CoreError>> send_clipboard(std::string text) override {
    return handle_.send_clipboard(std::move(text));
  }
  Result<void, core::CoreError> select_monitor(std::uint32_t mon) override { return handle_.select_monitor(mon); }
  Result<void, core::CoreError> answer_password(peer::Password password) override {
    return handle_.password(std::move(password));
  }
  void close() override { handle_.close(); }
  std::optional<rt::Receiver<std::string>> take_clipboard() override { return handle_.take_clipboard(); }
  std::optional<core::LinkFigures> link() override { return handle_.link().read(); }
  rt::Task<Result<core::FileTransfer, core::CoreError>> send_file(std::filesystem::path path) override {
    return handle_.send_file(std::move(path));
  }

 private:
  core::ViewerHandle handle_;
};

class CoreEngine final : public Engine {
 public:
  CoreEngine(core::Core core, rt::ClockHandle clock, std::shared_ptr<core::HostFactory> factory,
             std::chrono::seconds approval_wait)
      : core_(std::move(core)), clock_(std::move(clock)), factory_(std::move(factory)), approval_wait_(approval_wait) {}

  rt::Task<Result<void, core::CoreError>> wait_connected(std::chrono::seconds limit) override {
    auto rx = core_.status();
    const rt::Instant deadline = clock_->now() + limit;
    for (;;) {
      const core::CoreStatus s = rx.borrow();
      if (std::holds_alternative<core::device_state::Online>(s.state)) co_return Result<void, core::CoreError>{};
      if (std::holds_alternative<core::device_state::Stopped>(s.state)) {
        co_return err(core::CoreError::of_io("el motor se detuvo antes de conectar con el servicio"));
      }
      const rt::Instant now = clock_->now();
      if (now >= deadline) break;
      auto changed = rt::with_timeout(*clock_, deadline - now, rx.changed());
      auto got = co_await std::move(changed);
      if (got && !*got) co_return err(core::CoreError::of_io("el motor se detuvo antes de conectar con el servicio"));
    }
    co_return err(core::CoreError::of_io("sin respuesta del servicio de señalización a tiempo"));
  }

  rt::WatchReceiver<core::CoreStatus> status() const override { return core_.status(); }
  rt::Receiver<core::SessionInfo> session_ends() override { return core_.session_ends(); }
  std::optional<std::string> password_entry(const std::string& sid) const override {
    return core_.password_entry(sid);
  }
  std::chrono::seconds approval_wait() const override { return approval_wait_; }

  rt::Task<void> logout() override {
    auto core = core_;
    co_await core.logout();
  }

  rt::Task<Result<ApiAnswer, ApiFailure>> api_request(std::string method, std::string path,
                                                      std::optional<std::string> body) override {
    auto core = core_;
    auto answer = co_await core.api_request(std::move(method), std::move(path), std::move(body));
    if (!answer) {
      const bool login = answer.error().kind == core::CoreError::Kind::LoginRequired;
      co_return err(ApiFailure{login, text(answer.error())});
    }
    co_return ApiAnswer{answer->first, lossy_utf8(answer->second)};
  }

  void shutdown() override { core_.shutdown(); }

  rt::Task<Result<std::shared_ptr<ViewerSession>, core::CoreError>> connect(
      std::string target, ConnectIntent intent, std::unique_ptr<core::VideoSink> sink) override {
    auto core = core_;
    const std::string wanted(wire_name(intent));
    auto handle = co_await core.connect(std::move(target), wanted, std::move(sink));
    if (!handle) co_return err(std::move(handle).error());
    co_return std::shared_ptr<ViewerSession>(std::make_shared<CoreViewer>(std::move(*handle)));
  }

  void set_host(bool on, std::optional<core::PasswordGuardHandle> guard) override {
    if (!on) {
      core_.set_host(std::nullopt);
      return;
    }
    core_.set_host(core::HostConfig{factory_, guard.value_or(nullptr)});
  }
  bool is_host() const override { return core_.is_host(); }

  std::vector<IncomingSession> incoming() const override {
    std::vector<IncomingSession> out;
    for (const auto& [sid, info] : core_.status_now().sessions) {
      if (info.outgoing) continue;
      out.push_back(IncomingSession{sid, std::holds_alternative<core::session_state::Closed>(info.state),
                                    info.intent == "file"});
    }
    return out;
  }

  Result<void, core::CoreError> respond_with(const std::string& sid, Decision d) override {
    core::Decision cd = core::Decision::Refuse;
    if (d == Decision::ViewOnly) cd = core::Decision::ViewOnly;
    if (d == Decision::Full) cd = core::Decision::Full;
    return core_.respond_with(sid, cd);
  }
  Result<void, core::CoreError> end_session(const std::string& sid) override { return core_.end_session(sid); }
  void end_password_sessions() override { (void)core_.end_password_sessions(); }
  void set_password_view_only(bool on) override { core_.set_password_view_only(on); }

  rt::Task<Result<void, core::CoreError>> unattended(bool on) override {
    auto core = core_;
    auto r = co_await core.unattended(on);
    if (!r) co_return err(std::move(r).error());
    co_return Result<void, core::CoreError>{};
  }

 private:
  core::Core core_;
  rt::ClockHandle clock_;
  std::shared_ptr<core::HostFactory> factory_;
  std::chrono::seconds approval_wait_;
};

ControlAccess control_of(input::ControlAccess a) {
  switch (a) {
    case input::ControlAccess::Denied:
      return ControlAccess::Denied;
    case input::ControlAccess::Unsupported:
      return ControlAccess::Unsupported;
    case input::ControlAccess::Granted:
      break;
  }
  return ControlAccess::Granted;
}

}  // namespace

EngineSettings EngineSettings::of(const Config& config) {
  EngineSettings s;
  s.data = config.data;
  s.api = config.api;
  s.signal = config.signal;
  s.root = config.root;
  s.sig = config.sig;
  s.relay = config.relay;
  return s;
}

#ifdef VARKO_TEST_HOOKS
namespace {

std::string_view blank_trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r')) {
    v.remove_prefix(1);
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r')) {
    v.remove_suffix(1);
  }
  return v;
}

// `t` moved forward by `d`.
signal::Tick later(signal::Tick t, rt::Duration d) {
  constexpr std::uint64_t kBillion = 1'000'000'000;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return t;
  const std::uint64_t nanos = t.nanos + static_cast<std::uint64_t>(ns) % kBillion;
  return signal::Tick{t.secs + static_cast<std::uint64_t>(ns) / kBillion + nanos / kBillion,
                      static_cast<std::uint32_t>(nanos % kBillion)};
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  const std::string_view t = blank_trimmed(v);
  if (t.empty() || !is_utf8(t)) return std::nullopt;
  return std::string(t);
}

Result<void, SessionError> take_test_hooks(EngineSettings& settings) {
  // A test that started this program moves its time through this file,
  // instead of sleeping through the program's waits.
  if (auto path = env_value("VK_TEST_CLOCK")) {
    auto clock = rt::testing::SharedClock::open(*path);
    if (!clock) return err(SessionError::trust("VK_TEST_CLOCK: " + clock.error()));
    settings.clock = *clock;
    settings.time.tick = [clock = *clock] { return later(signal::Tick::now(), clock->offset()); };
  }
  if (auto pins = env_value("VK_TLS_PINS")) {
    auto set = tls::parse_pins(*pins);
    if (!set) return err(SessionError::tls_pins(tls::text(set.error())));
    // The root of the service's chain comes through SSL_CERT_FILE, which the
    // default verify paths read.
    auto pinned = tls::Pinned::with(*set);
    if (!pinned) return err(SessionError::tls_pins(tls::text(pinned.error())));
    settings.tls = std::move(*pinned);
  }
  if (auto addresses = env_value("VK_ICE_ADDRESSES")) {
    settings.ice_addresses = ice_address_list(*addresses);
  }
  return {};
}

}  // namespace
#endif

Result<void, SessionError> apply_test_environment([[maybe_unused]] EngineSettings& settings,
                                                  [[maybe_unused]] TestHooks hooks) {
#ifdef VARKO_TEST_HOOKS
  if (hooks == TestHooks::Honoured) return take_test_hooks(settings);
#endif
  auto refused = refused_test_hook({"VK_TLS_PINS", "VK_ICE_ADDRESSES", "VK_TEST_CLOCK"});
  if (!refused) return {};
  if (refused->hook == "VK_TLS_PINS") {
    return err(SessionError::tls_pins("sólo existe en builds de pruebas; éste usa los pins embebidos"));
  }
  return err(SessionError::trust(std::move(refused->text)));
}

CoreStarter::CoreStarter(rt::Executor ex, rt::Executor blocking, rt::ClockHandle clock, EngineSettings settings)
    : ex_(std::move(ex)), blocking_(std::move(blocking)), clock_(std::move(clock)), settings_(std::move(settings)) {}

rt::Task<Result<std::shared_ptr<Engine>, core::CoreError>> CoreStarter::start(Login login) {
  auto trust = ::varko::proto::Trust::parse(settings_.root,
                                   settings_.sig ? std::optional<std::string_view>(*settings_.sig) : std::nullopt);
  if (!trust) co_return err(core::CoreError::of_io(::varko::proto::text(trust.error())));
  auto config = core::CoreConfig::make(settings_.data, settings_.api, settings_.signal, std::move(*trust));
  config.tls = settings_.tls;
  config.tuning.local_addresses = settings_.ice_addresses;
  config.force_relay = settings_.relay;
  // The person at this desktop answers incoming sessions, and a login made
  // here is kept for the next resume.
  config.attended = true;
  config.remember_login = true;
  const std::chrono::seconds approval_wait = config.approval_wait;
  std::optional<core::Login> core_login;
  if (login.kind == Login::Kind::Password) {
    core_login = core::Login(core::login::Password{std::move(login.email), SecretBytes(login.password.view())});
  } else {
    core_login = core::Login(core::login::Resume{});
  }
  core::CoreRuntime runtime{ex_, blocking_, clock_, nullptr, settings_.time};
  auto started = co_await core::Core::start(std::move(runtime), std::move(config), std::move(core_login));
  if (!started) co_return err(std::move(started).error());
  co_return std::shared_ptr<Engine>(
      std::make_shared<CoreEngine>(std::move(*started), clock_, settings_.factory, approval_wait));
}

X11Desktop::X11Desktop(rt::ClockHandle clock) : probes_(std::move(clock)) {}

rt::Task<ControlAccess> X11Desktop::probe_control() { co_return control_of(co_await probes_.control()); }

std::optional<CaptureProblem> X11Desktop::probe_capture() {
  auto probed = host::probe_capture();
  if (probed) return std::nullopt;
  switch (probed.error().kind) {
    case host::CaptureProblem::Kind::Unsupported:
      return CaptureProblem{"unsupported", host::text(probed.error())};
    case host::CaptureProblem::Kind::NoImage:
      return CaptureProblem{"no_permission", host::text(probed.error())};
    case host::CaptureProblem::Kind::Failed:
      break;
  }
  return CaptureProblem{"capture_failed", host::text(probed.error())};
}

// Asking is probing again, which probe_control does.
void X11Desktop::request_control() {}

host::LogFn host_log() {
  return std::make_shared<const std::function<void(const std::string&)>>(
      [](const std::string& line) { spdlog::info("anfitrión {}", line); });
}

std::shared_ptr<core::HostFactory> x11_factory(const std::optional<HostFiles>& files, host::LogFn log) {
  host::FactoryConfig fc;
  fc.mode = host::Screen{};
  fc.log = std::move(log);
  // The factory clears what an earlier run left half received in the folder.
  if (files) {
    fc.download = files->store;
    fc.saved = files->saved->sender();
  }
  return std::make_shared<host::Factory>(std::move(fc));
}

}  // namespace varko::sidecar
