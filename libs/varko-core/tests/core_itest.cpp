// Two Cores (two state folders, two device keys) against the service
// stand-in on loopback: registration, sign-in and resume, a whole session by
// display ID over ICE host candidates and QUIC, the statuses on both sides,
// and a shutdown that leaves nothing running.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "session_harness.hpp"
#include "varko/core/core.hpp"
#include "varko/service/service.hpp"
#include "varko/service/signal_service.hpp"
#include "varko/tls/pinned.hpp"

namespace varko::core {
namespace {

using namespace std::chrono_literals;

class CoreItest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("varko-core-itest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    svc_ = service::Service::start(rt_.executor(), service::Service::Options{dir_, std::nullopt});
    sig_ = service::SignalService::attach(*svc_);
  }
  void TearDown() override {
    rt_.block_on(svc_->stop());
    std::filesystem::remove_all(dir_);
  }

  CoreConfig config(const std::string& name) {
    proto::Trust trust{{svc_->root_key().anchor()}, {svc_->sig_key().anchor()}};
    auto c = CoreConfig::make(dir_ / name, svc_->api_url(), sig_->url(), std::move(trust));
    c.tls = *tls::Pinned::with(*tls::parse_pins(svc_->pin()), svc_->ca_file());
    c.machine = api::Machine{};
    c.tuning.local_addresses = {"127.0.0.1"};
    return c;
  }
  Result<Core, CoreError> start(CoreConfig c, std::optional<Login> login = std::nullopt) {
    return rt_.block_on(Core::start(CoreRuntime{rt_.executor(), rt_.blocking_executor(), rt::system_clock(), nullptr}, std::move(c), std::move(login)));
  }
  // Waits for a status that satisfies `pred`; the last status seen.
  template <class Pred>
  CoreStatus wait_status(const Core& core, Pred pred) {
    auto rx = core.status();
    auto s = rx.borrow();
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!pred(s) && std::chrono::steady_clock::now() < limit) {
      auto changed = rt_.block_on(rt::with_timeout(*rt::system_clock(), 1s, rx.changed()));
      (void)changed;
      s = rx.borrow();
    }
    return s;
  }
  static bool online(const CoreStatus& s) { return std::holds_alternative<device_state::Online>(s.state); }

  void stop(Core& core) {
    core.shutdown();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (core.running_tasks() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(core.running_tasks(), 0u) << "every task of the Core ended";
    EXPECT_TRUE(std::holds_alternative<device_state::Stopped>(core.status_now().state));
  }

  rt::Runtime rt_{4, 1};
  std::filesystem::path dir_;
  std::unique_ptr<service::Service> svc_;
  std::shared_ptr<service::SignalService> sig_;
};

TEST_F(CoreItest, TwoCoresMeetByDisplayIdAndCarryVideo) {
  auto host_cfg = config("anfitrion");
  auto factory = std::make_shared<testing::TestFactory>();
  host_cfg.host = HostConfig{factory, nullptr};
  auto host = start(std::move(host_cfg));
  ASSERT_TRUE(host.ok()) << text(host.error());
  auto viewer_cfg = config("visor");
  viewer_cfg.remember_login = true;
  auto viewer = start(std::move(viewer_cfg),
                      Login(login::Password{"ana@example.test", SecretBytes(std::string_view("clave-ana"))}));
  ASSERT_TRUE(viewer.ok()) << text(viewer.error());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "visor" / kSessionFile)) << "the login is remembered";
  EXPECT_TRUE(std::filesystem::exists(dir_ / "anfitrion" / kIdentityFile));

  auto hs = wait_status(*host, online);
  auto vs = wait_status(*viewer, online);
  ASSERT_TRUE(online(hs));
  ASSERT_TRUE(online(vs));
  ASSERT_TRUE(hs.identity && vs.identity);
  EXPECT_GE(hs.identity->display_id, 100000000u);
  EXPECT_NE(hs.identity->display_id, vs.identity->display_id);

  auto log = std::make_shared<testing::SinkLog>();
  auto handle = rt_.block_on(
      viewer->connect(std::to_string(hs.identity->display_id), "control", std::make_unique<testing::CountingSink>(log)));
  ASSERT_TRUE(handle.ok()) << text(handle.error());
  const std::string sid = handle->sid();

  // The host asks its user; the test accepts.
  auto asking = wait_status(*host, [&](const CoreStatus& s) {
    auto it = s.sessions.find(sid);
    return it != s.sessions.end() && std::holds_alternative<session_state::Asking>(it->second.state);
  });
  ASSERT_TRUE(asking.sessions.contains(sid));
  EXPECT_EQ(asking.sessions[sid].peer, viewer->dev_id());
  EXPECT_FALSE(asking.sessions[sid].outgoing);
  ASSERT_TRUE(host->respond_with(sid, Decision::Full).ok());
  EXPECT_FALSE(host->respond_with(sid, Decision::Full).ok()) << "a second answer: unknown session";

  auto active = [&](const CoreStatus& s) {
    auto it = s.sessions.find(sid);
    return it != s.sessions.end() && std::holds_alternative<session_state::Active>(it->second.state);
  };
  auto va = wait_status(*viewer, active);
  ASSERT_TRUE(active(va));
  EXPECT_TRUE(va.sessions[sid].outgoing);
  EXPECT_EQ(va.sessions[sid].peer, host->dev_id());
  EXPECT_EQ(std::get<session_state::Active>(va.sessions[sid].state).path, PathKind::Direct);
  ASSERT_TRUE(active(wait_status(*host, active)));
  ASSERT_TRUE(testing::wait_until(log->mu, log->cv, [&] { return log->frames >= 3; })) << "synthetic video arrives";

  handle->close();
  auto closed = [&](const CoreStatus& s) {
    auto it = s.sessions.find(sid);
    return it != s.sessions.end() && std::holds_alternative<session_state::Closed>(it->second.state);
  };
  auto vc = wait_status(*viewer, closed);
  ASSERT_TRUE(closed(vc));
  EXPECT_EQ(std::get<session_state::Closed>(vc.sessions[sid].state).cause.kind, CloseCause::Kind::Local);
  auto hc = wait_status(*host, closed);
  ASSERT_TRUE(closed(hc));
  EXPECT_EQ(std::get<session_state::Closed>(hc.sessions[sid].state).cause.kind, CloseCause::Kind::PeerClosed);

  stop(*viewer);
  stop(*host);

  // The viewer starts again and resumes from the remembered login.
  auto again_cfg = config("visor");
  again_cfg.remember_login = true;
  auto again = start(std::move(again_cfg), Login(login::Resume{}));
  ASSERT_TRUE(again.ok()) << text(again.error());
  EXPECT_TRUE(online(wait_status(*again, online)));
  stop(*again);
}

TEST_F(CoreItest, ServiceDropsConnectionsThenHostShutsDownMidSession) {
  auto host_cfg = config("anfitrion");
  host_cfg.host = HostConfig{std::make_shared<testing::TestFactory>(), nullptr};
  auto host = start(std::move(host_cfg));
  ASSERT_TRUE(host.ok()) << text(host.error());
  auto viewer = start(config("visor"));
  ASSERT_TRUE(viewer.ok()) << text(viewer.error());
  const auto display = wait_status(*host, online).identity->display_id;
  ASSERT_TRUE(online(wait_status(*viewer, online)));

  // Opens a session and waits until video flows; its id. The handles are
  // kept: dropping one closes its session.
  std::vector<ViewerHandle> handles;
  auto open = [&]() -> std::string {
    auto log = std::make_shared<testing::SinkLog>();
    // Right after a loss of connection the service may not yet see the host
    // again: try until it does, waiting for the host's next status change.
    auto host_rx = host->status();
    auto handle = rt_.block_on(
        viewer->connect(std::to_string(display), "control", std::make_unique<testing::CountingSink>(log)));
    for (int i = 0; i < 20 && !handle.ok(); ++i) {
      (void)rt_.block_on(rt::with_timeout(*rt::system_clock(), 1s, host_rx.changed()));
      handle = rt_.block_on(
          viewer->connect(std::to_string(display), "control", std::make_unique<testing::CountingSink>(log)));
    }
    EXPECT_TRUE(handle.ok()) << text(handle.error());
    if (!handle.ok()) return "";
    const std::string sid = handle->sid();
    wait_status(*host, [&](const CoreStatus& s) { return s.sessions.contains(sid); });
    EXPECT_TRUE(host->respond_with(sid, Decision::Full).ok());
    EXPECT_TRUE(testing::wait_until(log->mu, log->cv, [&] { return log->frames >= 1; }));
    handles.push_back(std::move(*handle));
    return sid;
  };
  auto closed_with = [&](Core& core, const std::string& sid) -> std::optional<CloseCause> {
    auto s = wait_status(core, [&](const CoreStatus& st) {
      auto it = st.sessions.find(sid);
      return it != st.sessions.end() && std::holds_alternative<session_state::Closed>(it->second.state);
    });
    auto it = s.sessions.find(sid);
    if (it == s.sessions.end() || !std::holds_alternative<session_state::Closed>(it->second.state)) return std::nullopt;
    return std::get<session_state::Closed>(it->second.state).cause;
  };

  const std::string first = open();
  ASSERT_FALSE(first.empty());
  sig_->drop_connections();
  auto vcause = closed_with(*viewer, first);
  auto hcause = closed_with(*host, first);
  ASSERT_TRUE(vcause && hcause);
  // Each side ends with the service's disconnect, unless the other side's
  // close reached it over QUIC first (the two race on loopback).
  const auto disconnect = CloseCause::server_ended("disconnect");
  EXPECT_TRUE(*vcause == disconnect || vcause->kind == CloseCause::Kind::PeerClosed) << to_string(*vcause);
  EXPECT_TRUE(*hcause == disconnect || hcause->kind == CloseCause::Kind::PeerClosed) << to_string(*hcause);
  EXPECT_TRUE(*vcause == disconnect || *hcause == disconnect);

  // Both reconnect, and a new session opens.
  ASSERT_TRUE(online(wait_status(*host, online)));
  ASSERT_TRUE(online(wait_status(*viewer, online)));
  const std::string second = open();
  ASSERT_FALSE(second.empty());

  // The host's Core stops mid-session: the viewer sees how it ended.
  stop(*host);
  auto ended = closed_with(*viewer, second);
  ASSERT_TRUE(ended);
  EXPECT_NE(ended->kind, CloseCause::Kind::Local) << to_string(*ended);
  stop(*viewer);
}

TEST_F(CoreItest, UnattendedRenewsAnExpiredLoginOnce) {
  auto c = config("desatendido");
  c.remember_login = true;
  auto core = start(std::move(c), Login(login::Password{"ana@example.test", SecretBytes(std::string_view("clave-ana"))}));
  ASSERT_TRUE(core.ok()) << text(core.error());
  const auto before = svc_->seen().size();
  svc_->push_canned(service::Canned{401, R"({"error":"token_expired"})", {}, true, false});
  (void)rt_.block_on(core->unattended(true));
  auto seen = svc_->seen();
  std::size_t refreshes = 0;
  for (std::size_t i = before; i < seen.size(); ++i) refreshes += seen[i].target == "/v1/auth/token" ? 1 : 0;
  EXPECT_EQ(refreshes, 1u) << "one refresh after the 401";
  EXPECT_TRUE(user_session::load(dir_ / "desatendido", core->dev_id())) << "the login is still remembered";
  stop(*core);
}

// The app's API requests under the Core's login: an expired access token is
// renewed once and the request repeated; after the logout there is no login
// to send them with, and the remembered one is gone.
TEST_F(CoreItest, ApiRequestsAndLogout) {
  auto c = config("cuenta");
  c.remember_login = true;
  auto core = start(std::move(c), Login(login::Password{"ana@example.test", SecretBytes(std::string_view("clave-ana"))}));
  ASSERT_TRUE(core.ok()) << text(core.error());
  auto plain = rt_.block_on(core->api_request("GET", "/v1/keys/manifest", std::nullopt));
  ASSERT_TRUE(plain.ok()) << text(plain.error());
  EXPECT_EQ(plain->first, 200u);
  const auto before = svc_->seen().size();
  svc_->push_canned(service::Canned{401, R"({"error":"token_expired"})", {}, true, false});
  auto renewed = rt_.block_on(core->api_request("GET", "/v1/keys/manifest", std::nullopt));
  ASSERT_TRUE(renewed.ok()) << text(renewed.error());
  EXPECT_EQ(renewed->first, 200u);
  auto seen = svc_->seen();
  std::size_t refreshes = 0;
  for (std::size_t i = before; i < seen.size(); ++i) refreshes += seen[i].target == "/v1/auth/token" ? 1 : 0;
  EXPECT_EQ(refreshes, 1u);

  rt_.block_on(core->logout());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cuenta" / kSessionFile));
  auto after = rt_.block_on(core->api_request("GET", "/v1/keys/manifest", std::nullopt));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, CoreError::Kind::LoginRequired);
  stop(*core);
}

TEST_F(CoreItest, StartUpEdgeCases) {
  // Resume without a remembered login.
  auto c = config("sin-sesion");
  c.remember_login = true;
  auto r = start(std::move(c), Login(login::Resume{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "hace falta iniciar sesión");
  EXPECT_EQ(login_name(Login(login::Password{"a", SecretBytes(std::string_view("b"))})), "Login::Password");

  // Without a login the Core has no session to switch unattended access.
  auto plain = start(config("sin-login"));
  ASSERT_TRUE(plain.ok()) << text(plain.error());
  auto u = rt_.block_on(plain->unattended(true));
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(text(u.error()), "hace falta iniciar sesión");
  EXPECT_FALSE(plain->end_session("desconocida").ok());
  stop(*plain);

  // The service unreachable: with the cached identity the start goes on.
  auto offline = config("sin-login");
  offline.api_url = "https://127.0.0.1:1";
  auto cached = start(std::move(offline));
  ASSERT_TRUE(cached.ok()) << text(cached.error());
  EXPECT_EQ(cached->status_now().identity->dev_id, cached->dev_id());
  stop(*cached);
  auto fresh = config("nuevo");
  fresh.api_url = "https://127.0.0.1:1";
  auto none = start(std::move(fresh));
  ASSERT_FALSE(none.ok()) << "no cached identity";
  EXPECT_EQ(text(none.error()).rfind("red: ", 0), 0u) << text(none.error());
}

}  // namespace
}  // namespace varko::core
