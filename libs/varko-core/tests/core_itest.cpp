// Two Cores (two state folders, two device keys) against the service
// stand-in on loopback: registration, sign-in and resume, a whole session by
// display ID over ICE host candidates and QUIC, the statuses on both sides,
// and a shutdown that leaves nothing running.
#include "core_itest_fixture.hpp"

namespace varko::core {
namespace {

TEST_F(CoreItest, TwoCoresMeetByDisplayIdAndCarryVideo) {
  auto host_cfg = config("anfitrion");
  auto factory = std::make_shared<testing::TestFactory>();
  factory->sas = true;
  host_cfg.host = HostConfig{factory, nullptr};
  host_cfg.build.ver = "2.0.0-anfitrion";
  auto host = start(std::move(host_cfg));
  ASSERT_TRUE(host.ok()) << text(host.error());
  auto viewer_cfg = config("visor");
  viewer_cfg.remember_login = true;
  viewer_cfg.build.ver = "1.0.0-visor";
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

  // Sessions from now on end at most an hour after they start.
  sig_->set_lease_lengths(120, 3600);
  const auto opened_at = svc_->now();
  auto log = std::make_shared<testing::SinkLog>();
  auto handle = rt_.block_on(
      viewer->connect(std::to_string(hs.identity->display_id), "control", std::make_unique<testing::CountingSink>(log)));
  ASSERT_TRUE(handle.ok()) << text(handle.error());
  const std::string sid = handle->sid();
  {
    auto est = viewer->status_now();
    ASSERT_TRUE(est.sessions.contains(sid));
    EXPECT_TRUE(std::holds_alternative<session_state::Establishing>(est.sessions[sid].state) ||
                std::holds_alternative<session_state::Active>(est.sessions[sid].state));
    EXPECT_EQ(est.sessions[sid].intent, "control");
  }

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
  EXPECT_EQ(va.sessions[sid].intent, "control");
  auto ha = wait_status(*host, active);
  ASSERT_TRUE(active(ha));
  // What each side shows of the running session: the path, the monitors the
  // host exposes, the peer's system as its hello names it (not its build
  // text), the rights of the lease and what the hellos agreed.
  for (const auto& [side, st] : {std::pair{"viewer", va}, std::pair{"host", ha}}) {
    SCOPED_TRACE(side);
    const auto& a = std::get<session_state::Active>(st.sessions.at(sid).state);
    EXPECT_EQ(a.path, PathKind::Direct);
    EXPECT_EQ(a.monitors, std::vector<peer::Monitor>{peer::single_monitor()});
    EXPECT_EQ(a.peer_os, std::optional<std::string>("linux"));
    EXPECT_GE(a.abs_exp, opened_at + 3600);
    EXPECT_LE(a.abs_exp, opened_at + 3601);
    EXPECT_TRUE(a.clipboard);
    EXPECT_FALSE(a.wm);
    EXPECT_EQ(a.file_mb, 0u);
    EXPECT_TRUE(a.sas) << "the host's input performs it and the viewer offers it";
    EXPECT_FALSE(a.ends_in_s);
  }
  EXPECT_EQ(std::get<session_state::Active>(va.sessions[sid].state).abs_exp,
            std::get<session_state::Active>(ha.sessions[sid].state).abs_exp);
  ASSERT_TRUE(testing::wait_until(log->mu, log->cv, [&] { return log->frames >= 3; })) << "synthetic video arrives";

  // Input and clipboard.
  auto typed = rt_.block_on(handle->send_input(peer::InputMsg(peer::Text{"hola"})));
  ASSERT_TRUE(typed.ok()) << text(typed.error());
  auto inbox = handle->take_clipboard();
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(rt_.block_on(handle->send_clipboard("del visor")).ok());
  ASSERT_TRUE(factory->clipboard && factory->input_log);
  ASSERT_TRUE(factory->clipboard->wait_for_text("del visor", 5s)) << "host clipboard: " << factory->clipboard->get().value_or("(nada)");
  ASSERT_TRUE(factory->input_log->wait_injected(1, 5s));
  EXPECT_EQ(factory->input_log->injected_count(), 1u);
  factory->clipboard->set("del anfitrion");
  auto copied = rt_.block_on(rt::with_timeout(*rt::system_clock(), 10s, inbox->receive()));
  ASSERT_TRUE(copied && *copied);
  EXPECT_EQ(**copied, "del anfitrion");

  // The service's warning shows on both sides.
  ASSERT_TRUE(sig_->warn(sid, 300));
  auto warned = [&](const CoreStatus& s) {
    auto it = s.sessions.find(sid);
    return it != s.sessions.end() && std::holds_alternative<session_state::Active>(it->second.state) &&
           std::get<session_state::Active>(it->second.state).ends_in_s == std::optional<std::uint64_t>(300);
  };
  EXPECT_TRUE(warned(wait_status(*viewer, warned)));
  EXPECT_TRUE(warned(wait_status(*host, warned)));

  // A renewed token waits for the open session to end; deciding that leaves
  // the status, and so its readers, alone.
  auto quiet = viewer->status();
  ASSERT_TRUE(rt_.block_on(viewer->rotate()).ok());
  EXPECT_FALSE(quiet.has_changed()) << "the status stays as it was";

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

TEST_F(CoreItest, RelayOnlySessionThroughTurn) {
  std::string why;
  auto turn = varko::testing::Coturn::start({.udp = true, .tcp = false}, &why);
  ASSERT_TRUE(turn) << why;
  // A signalling endpoint of the same service that hands out the TURN server
  // with every session.
  service::SignalService::Options opts;
  opts.path = "/v1/signal-turn";
  opts.ice.push_back(proto::IceServer{{turn->udp_url()}, varko::testing::Coturn::kUser,
                                      SecretBytes(std::string_view(varko::testing::Coturn::kPassword))});
  auto relayed = service::SignalService::attach(*svc_, std::move(opts));
  auto relay_config = [&](const std::string& name) {
    auto c = config(name);
    c.signal_url = relayed->url();
    c.force_relay = true;
    return c;
  };
  auto host_cfg = relay_config("anfitrion");
  host_cfg.host = HostConfig{std::make_shared<testing::TestFactory>(), nullptr};
  auto host = start(std::move(host_cfg));
  ASSERT_TRUE(host.ok()) << text(host.error());
  auto viewer = start(relay_config("visor"));
  ASSERT_TRUE(viewer.ok()) << text(viewer.error());
  const auto display = wait_status(*host, online).identity->display_id;
  ASSERT_TRUE(online(wait_status(*viewer, online)));

  auto log = std::make_shared<testing::SinkLog>();
  auto handle =
      rt_.block_on(viewer->connect(std::to_string(display), "view", std::make_unique<testing::CountingSink>(log)));
  ASSERT_TRUE(handle.ok()) << text(handle.error());
  const std::string sid = handle->sid();
  wait_status(*host, [&](const CoreStatus& s) { return s.sessions.contains(sid); });
  ASSERT_TRUE(host->respond_with(sid, Decision::ViewOnly).ok());
  auto active = [&](const CoreStatus& s) {
    auto it = s.sessions.find(sid);
    return it != s.sessions.end() && std::holds_alternative<session_state::Active>(it->second.state);
  };
  for (Core* core : {&*viewer, &*host}) {
    auto st = wait_status(*core, active);
    ASSERT_TRUE(active(st));
    EXPECT_EQ(std::get<session_state::Active>(st.sessions[sid].state).path, PathKind::Relay);
    EXPECT_EQ(st.sessions[sid].intent, "view");
  }
  ASSERT_TRUE(testing::wait_until(log->mu, log->cv, [&] { return log->frames >= 3; })) << "video through the relay";
  handle->close();
  EXPECT_EQ(rt_.block_on(handle->wait_closed()).kind, CloseCause::Kind::Local);
  stop(*viewer);
  stop(*host);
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

}

TEST_F(CoreItest, DroppingTheLastHandleLeavesNothingRunning) {
  // The Core runs on a runtime of its own, so that counting the tasks there
  // counts the Core's alone (signalling, pump, ...).
  rt::Runtime own(2, 1);
  const void* context = &boost::asio::query(own.executor(), boost::asio::execution::context);
  std::weak_ptr<Inner> inner;
  {
    auto core = own.block_on(Core::start(CoreRuntime{own.executor(), own.blocking_executor(), rt::system_clock(), nullptr},
                                         config("suelto"), std::nullopt));
    ASSERT_TRUE(core.ok()) << text(core.error());
    ASSERT_TRUE(online(wait_status(*core, online)));
    inner = core->inner();
    EXPECT_GT(rt::running_tasks_of(context), 0u);
    {
      Core copy = *core;
      Core moved = std::move(copy);
    }
    EXPECT_TRUE(online(core->status_now())) << "dropping a copy changes nothing";
    EXPECT_GT(core->running_tasks(), 0u);
  }
  EXPECT_TRUE(rt::wait_no_tasks_of(context, 10s)) << "no task of the Core is left: " << rt::running_tasks_of(context);
  EXPECT_TRUE(inner.expired()) << "nothing holds the Core's state any more";
}

// Step 5 of the start: registration, enrolment and the cached identity.
struct RegistrationCase {
  const char* name;
  bool earlier_start = false;          // an earlier start registered the device (identity.json)
  const char* earlier_token = nullptr;  // an earlier start enrolled with this token
  bool identity_of_other_key = false;  // identity.json is another device key's
  bool reachable = true;
  const char* token = nullptr;  // the enrolment token of this start
  // Expected.
  const char* error = nullptr;  // the start fails with a text that begins so
  bool sends_token = false;     // the registration carried the token
  const char* org = nullptr;    // the enrolment the Core reports
  bool enrolled_now = false;
};

const RegistrationCase kRegistrationCases[] = {
    {.name = "OfflineWithCachedIdentity", .earlier_start = true, .reachable = false},
    {.name = "OfflineWithoutCachedIdentity", .reachable = false, .error = "red: "},
    {.name = "OfflineWithIdentityOfAnotherKey", .identity_of_other_key = true, .reachable = false, .error = "red: "},
    {.name = "OfflineKeepsStoredEnrolment", .earlier_token = "enrol-o1", .reachable = false, .token = "otro",
     .org = "o1"},
    {.name = "TokenAccepted", .token = "enrol-o1", .sends_token = true, .org = "o1", .enrolled_now = true},
    {.name = "TokenRefused", .token = "no-existe", .error = "enrolamiento rechazado: ", .sends_token = true},
    {.name = "TokenAlreadyUsedRegistersPlainly", .earlier_token = "enrol-o1", .token = "enrol-o1", .org = "o1"},
    {.name = "OtherTokenEnrolsAgain", .earlier_token = "enrol-o1", .token = "no-existe",
     .error = "enrolamiento rechazado: ", .sends_token = true},
};

class CoreRegistration : public CoreItest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(CoreRegistration, StartsWithTheRightIdentity) {
  const RegistrationCase& c = GetParam();
  std::optional<CachedIdentity> earlier;
  if (c.earlier_start || c.earlier_token) {
    auto first_cfg = config("equipo");
    if (c.earlier_token) first_cfg.enroll_token = SecretBytes(std::string_view(c.earlier_token));
    auto first = start(std::move(first_cfg));
    ASSERT_TRUE(first.ok()) << text(first.error());
    stop(*first);
    earlier = load_identity(dir_ / "equipo");
    ASSERT_TRUE(earlier);
  }
  if (c.identity_of_other_key) {
    ASSERT_TRUE(prepare_state_dir(dir_ / "equipo").ok());
    ASSERT_TRUE(save_identity(dir_ / "equipo", CachedIdentity{"dv_" + std::string(26, 'z'), 123456789}).ok());
  }
  auto cfg = config("equipo");
  if (!c.reachable) cfg.api_url = "https://127.0.0.1:1";
  if (c.token) cfg.enroll_token = SecretBytes(std::string_view(c.token));
  const auto seen_before = svc_->seen().size();
  auto core = start(std::move(cfg));

  std::size_t registrations = 0, with_token = 0;
  auto seen = svc_->seen();
  for (std::size_t i = seen_before; i < seen.size(); ++i) {
    if (seen[i].target != "/v1/devices/register") continue;
    ++registrations;
    with_token += seen[i].body.find("enroll_token") != std::string::npos ? 1 : 0;
  }
  // A first request without a service nonce is sent again with one.
  EXPECT_EQ(registrations > 0, c.reachable);
  EXPECT_EQ(with_token, c.sends_token ? registrations : 0u);
  if (c.error) {
    ASSERT_FALSE(core.ok());
    EXPECT_EQ(text(core.error()).rfind(c.error, 0), 0u) << text(core.error());
    return;
  }
  ASSERT_TRUE(core.ok()) << text(core.error());
  auto id = core->status_now().identity;
  ASSERT_TRUE(id);
  EXPECT_EQ(id->dev_id, core->dev_id());
  auto cached = load_identity(dir_ / "equipo");
  ASSERT_TRUE(cached);
  EXPECT_EQ(id->display_id, cached->display_id) << "the status shows the identity the start settled on";
  if (earlier) {
    EXPECT_EQ(*cached, *earlier) << "the same device keeps its display ID";
  }
  if (c.org) {
    ASSERT_TRUE(core->enrollment());
    EXPECT_EQ(core->enrollment()->org, c.org);
    EXPECT_EQ(core->enrollment()->enrolled_now, c.enrolled_now);
    EXPECT_TRUE(enroll::load(dir_ / "equipo", core->dev_id()));
  } else {
    EXPECT_FALSE(core->enrollment());
  }
  stop(*core);
}

INSTANTIATE_TEST_SUITE_P(StartUp, CoreRegistration, ::testing::ValuesIn(kRegistrationCases),
                         [](const ::testing::TestParamInfo<RegistrationCase>& i) { return std::string(i.param.name); });

// A signing key that the service revokes, in its key manifest or in its
// revocation list, is refused from then on, also at the next start when the
// service cannot be reached then: the revocation was kept.
enum class Revocation : std::uint8_t { None, Manifest, Crl };

class CoreRevokedKey : public CoreItest, public ::testing::WithParamInterface<Revocation> {};

TEST_P(CoreRevokedKey, RefusedAfterwardsAlsoOffline) {
  const Revocation how = GetParam();
  auto host_cfg = config("anfitrion");
  host_cfg.host = HostConfig{std::make_shared<testing::TestFactory>(), nullptr};
  auto host = start(std::move(host_cfg));
  ASSERT_TRUE(host.ok()) << text(host.error());
  const auto display = wait_status(*host, online).identity->display_id;

  // Leases are sealed with the spare key from now on.
  service::SignalService::Faults sf;
  sf.revoked_lease_key = true;
  sig_->set_faults(sf);
  const std::string spare = sig_->spare_key().kid;
  svc_->with_faults([&](service::Faults& f) {
    if (how == Revocation::Manifest) f.manifest_revokes.push_back(sig_->spare_key());
    if (how == Revocation::Crl) f.crl_revokes.push_back(spare);
  });

  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "first start" : "next start, service unreachable");
    auto cfg = config("visor");
    if (!reachable) cfg.api_url = "https://127.0.0.1:1";
    auto viewer = start(std::move(cfg));
    ASSERT_TRUE(viewer.ok()) << text(viewer.error());
    ASSERT_TRUE(online(wait_status(*viewer, online)));
    auto log = std::make_shared<testing::SinkLog>();
    auto handle = rt_.block_on(
        viewer->connect(std::to_string(display), "view", std::make_unique<testing::CountingSink>(log)));
    if (how == Revocation::None) {
      EXPECT_TRUE(handle.ok()) << text(handle.error());
    } else {
      ASSERT_FALSE(handle.ok());
      EXPECT_NE(text(handle.error()).find(spare), std::string::npos) << text(handle.error());
    }
    if (handle.ok()) handle->close();
    stop(*viewer);
    // The service forgets the revocation; the device does not.
    svc_->with_faults([](service::Faults& f) {
      f.manifest_revokes.clear();
      f.crl_revokes.clear();
    });
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "visor" / kTrustFile));
  stop(*host);
}

INSTANTIATE_TEST_SUITE_P(StartUp, CoreRevokedKey, ::testing::Values(Revocation::None, Revocation::Manifest, Revocation::Crl),
                         [](const ::testing::TestParamInfo<Revocation>& i) {
                           return std::string(i.param == Revocation::None       ? "NotRevoked"
                                              : i.param == Revocation::Manifest ? "ByManifest"
                                                                                : "ByRevocationList");
                         });

// The access token expires while the device makes no API call. A rotation
// hands its token to the signalling client at once, so a later reconnection
// needs nothing more; once that token has expired too, the refused
// reconnection renews the login and the device comes back online.
TEST_F(CoreItest, SignallingOutlivesItsAccessToken) {
  auto core = start(config("equipo"), Login(login::Password{"ana@example.test", SecretBytes(std::string_view("clave-ana"))}));
  ASSERT_TRUE(core.ok()) << text(core.error());
  ASSERT_TRUE(online(wait_status(*core, online)));
  auto issued = [&] { return svc_->with_state([](service::State& s) { return s.access_tokens.size(); }); };
  const std::size_t tokens = issued();
  const std::size_t hellos = sig_->introduced();

  ahead_ = 3000;
  ASSERT_TRUE(rt_.block_on(core->rotate()).ok());
  EXPECT_EQ(issued(), tokens + 1);
  ASSERT_TRUE(rt::testing::eventually([&] { return sig_->introduced() == hellos + 1; })) << "reconnected with it";

  ahead_ = 4000;  // past the first token's hour, within the rotated one's
  sig_->drop_connections();
  ASSERT_TRUE(rt::testing::eventually([&] { return sig_->introduced() == hellos + 2; }, 20s));
  EXPECT_EQ(issued(), tokens + 1) << "no renewal was needed";

  ahead_ = 8000;  // the rotated token has expired as well
  sig_->drop_connections();
  ASSERT_TRUE(rt::testing::eventually([&] { return sig_->introduced() == hellos + 3; }, 20s));
  EXPECT_EQ(issued(), tokens + 2) << "renewed once";
  EXPECT_TRUE(online(wait_status(*core, online)));
  stop(*core);
}

}  // namespace
}  // namespace varko::core

namespace varko::core {
namespace {

// Pairing by code through the engine: the code, its claim by an
// organisation, the confirmation that enrols the device (the enrolment
// published and stored with the marker "pairing"), and a failed write of the
// enrolment file that leaves the device enrolled and says why.
TEST_F(CoreItest, PairingByCodeEnrolsTheDevice) {
  auto core = start(config("emparejado"));
  ASSERT_TRUE(core.ok()) << text(core.error());
  auto issued = rt_.block_on(core->pairing_code());
  ASSERT_TRUE(issued.ok()) << text(issued.error());
  EXPECT_TRUE(issued->code.size() == 8 && std::all_of(issued->code.begin(), issued->code.end(), ::isdigit))
      << issued->code;
  auto waiting = rt_.block_on(core->pairing_status());
  ASSERT_TRUE(waiting.ok());
  ASSERT_TRUE(std::holds_alternative<pairing_claim::Waiting>(*waiting));
  EXPECT_EQ(std::get<pairing_claim::Waiting>(*waiting).exp, issued->exp);

  auto early = rt_.block_on(core->pairing_accept("o1"));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().enroll, api::EnrollRejection::CodeNotClaimed);

  ASSERT_TRUE(svc_->claim_pairing(issued->code, "o1", "Org Uno", "ana@example.test"));
  auto claimed = rt_.block_on(core->pairing_status());
  ASSERT_TRUE(claimed.ok());
  ASSERT_TRUE(std::holds_alternative<pairing_claim::Claimed>(*claimed));
  const auto& c = std::get<pairing_claim::Claimed>(*claimed);
  EXPECT_EQ(c.org + "|" + c.org_name + "|" + c.by, "o1|Org Uno|ana@example.test");

  auto changed = rt_.block_on(core->pairing_accept("o2"));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().enroll, api::EnrollRejection::OrgChanged);
  EXPECT_FALSE(core->enrollment().has_value());

  auto accepted = rt_.block_on(core->pairing_accept("o1"));
  ASSERT_TRUE(accepted.ok()) << text(accepted.error());
  EXPECT_FALSE(accepted->unsaved.has_value());
  EXPECT_EQ(accepted->paired.org_name, "Org Uno");
  EXPECT_EQ(core->enrollment(), (EnrollmentInfo{"o1", true, true, false}));
  auto stored = enroll::load(dir_ / "emparejado", core->dev_id());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (StoredEnrollment{core->dev_id(), "o1", true, "pairing"}));

  auto gone = rt_.block_on(core->pairing_status());
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(std::holds_alternative<pairing_claim::Expired>(*gone));
  EXPECT_TRUE(rt_.block_on(core->pairing_reject()).ok());

  // The enrolment file cannot be written (a folder stands in its place):
  // the pairing holds and says so.
  auto again = rt_.block_on(core->pairing_code());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(svc_->claim_pairing(again->code, "o1", "Org Uno", "ana@example.test"));
  std::filesystem::remove(dir_ / "emparejado" / kEnrollmentFile);
  std::filesystem::create_directory(dir_ / "emparejado" / kEnrollmentFile);
  auto unsaved = rt_.block_on(core->pairing_accept("o1"));
  ASSERT_TRUE(unsaved.ok()) << text(unsaved.error());
  EXPECT_TRUE(unsaved->unsaved.has_value());
  EXPECT_EQ(core->enrollment()->org, "o1");
  std::filesystem::remove(dir_ / "emparejado" / kEnrollmentFile);
  stop(*core);
}

}  // namespace
}  // namespace varko::core
