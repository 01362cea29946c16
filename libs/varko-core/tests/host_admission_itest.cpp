// How a host lets a session in, between two Cores over the stand-in's real
// signalling path.
#include "core_itest_fixture.hpp"

namespace varko::core {
namespace {

// How a host lets a session in, over the real signalling path: who is asked,
// what the service is answered, and how the session goes on or ends. Every
// wait that must end at once is far shorter than the 60 s approval wait.
TEST_F(CoreItest, HostAdmission) {
  enum class Act : std::uint8_t { Nothing, Refuse, ViewOnly, Full, End, LeaseEnd };
  struct Row {
    const char* name;
    const char* authz = "manual";  // the method of the service's lease
    const char* intent = "control";
    bool attended = true;
    bool password = false;        // the host has an access password, and the viewer gives it
    bool password_view_only = false;
    bool short_wait = false;      // the approval wait is one second
    Act act = Act::Nothing;       // what the person at the host does while asked
    // Expected.
    bool asks = false;
    std::optional<std::string> answer = std::nullopt;  // AUTHZ_RESULT: "" allowed, else the refusal's reason
    const char* active_intent = nullptr;  // the session runs with this intent on the host
    std::optional<CloseCause> cause = std::nullopt;  // or ends so during admission
    bool renew = false;  // once running: a renewed lease changes nothing of the intent
  };
  const auto denied = std::optional<std::string>("denied");
  const auto allowed = std::optional<std::string>("");
  const Row rows[] = {
      {.name = "refused", .act = Act::Refuse, .asks = true, .answer = denied, .cause = CloseCause::rejected()},
      {.name = "no answer in time", .short_wait = true, .asks = true, .answer = denied, .cause = CloseCause::rejected()},
      {.name = "ended while asking", .act = Act::End, .asks = true, .answer = denied, .cause = CloseCause::rejected()},
      {.name = "service ends it while asking", .act = Act::LeaseEnd, .asks = true,
       .cause = CloseCause::server_ended("admin")},
      {.name = "org policy, someone present", .authz = "org_policy", .act = Act::Full, .asks = true,
       .answer = allowed, .active_intent = "control"},
      {.name = "org policy, unattended", .authz = "org_policy", .attended = false, .answer = allowed,
       .active_intent = "control"},
      {.name = "password, view only", .authz = "password", .password = true, .password_view_only = true,
       .answer = allowed, .active_intent = "view", .renew = true},
      {.name = "password, view only, file", .authz = "password", .intent = "file", .password = true,
       .password_view_only = true, .answer = denied, .cause = CloseCause::rejected()},
      {.name = "view only on a file session", .intent = "file", .act = Act::ViewOnly, .asks = true, .answer = denied,
       .cause = CloseCause::rejected()},
      {.name = "approved, no password asked", .authz = "password", .act = Act::Full, .asks = true, .answer = allowed,
       .active_intent = "control"},
      {.name = "view only, renewed", .act = Act::ViewOnly, .asks = true, .answer = allowed, .active_intent = "view",
       .renew = true},
  };
  auto viewer = start(config("visor"));
  ASSERT_TRUE(viewer.ok()) << text(viewer.error());
  ASSERT_TRUE(online(wait_status(*viewer, online)));
  int n = 0;
  auto admit = [&](const Row& row) {
    const std::string name = "anfitrion-" + std::to_string(n++);
    auto cfg = config(name);
    cfg.attended = row.attended;
    if (row.short_wait) cfg.approval_wait = 1s;
    auto factory = std::make_shared<testing::TestFactory>();
    PasswordGuardHandle guard;
    if (row.password) {
      auto opened = enroll::open_unattended_password(dir_ / name, peer::Password("clave de acceso"));
      ASSERT_TRUE(opened.ok() && *opened);
      guard = **opened;
    }
    cfg.host = HostConfig{factory, guard};
    auto host = start(std::move(cfg));
    ASSERT_TRUE(host.ok()) << text(host.error());
    host->set_password_view_only(row.password_view_only);
    const auto display = wait_status(*host, online).identity->display_id;
    sig_->set_authz(std::string(row.authz));

    std::optional<peer::Password> password;
    if (row.password) password.emplace("clave de acceso");
    auto handle = rt_.block_on(viewer->connect(std::to_string(display), row.intent,
                                               std::make_unique<testing::CountingSink>(std::make_shared<testing::SinkLog>()),
                                               std::move(password)));
    ASSERT_TRUE(handle.ok()) << text(handle.error());
    const std::string sid = handle->sid();
    auto entry = [&](const CoreStatus& s) -> const SessionInfo* {
      auto it = s.sessions.find(sid);
      return it == s.sessions.end() ? nullptr : &it->second;
    };
    auto first = wait_status(*host, [&](const CoreStatus& s) { return entry(s) != nullptr; });
    ASSERT_TRUE(entry(first));
    const bool asked = std::holds_alternative<session_state::Asking>(entry(first)->state);
    EXPECT_EQ(asked, row.asks);
    if (asked) {
      switch (row.act) {
        case Act::Nothing: break;
        case Act::Refuse: EXPECT_TRUE(host->respond_with(sid, Decision::Refuse).ok()); break;
        case Act::ViewOnly: EXPECT_TRUE(host->respond_with(sid, Decision::ViewOnly).ok()); break;
        case Act::Full: EXPECT_TRUE(host->respond_with(sid, Decision::Full).ok()); break;
        case Act::End: EXPECT_TRUE(host->end_session(sid).ok()); break;
        case Act::LeaseEnd: EXPECT_TRUE(sig_->end_session(sid, "admin")); break;
      }
    }
    auto settled = wait_status(*host, [&](const CoreStatus& s) {
      const auto* e = entry(s);
      return e && (std::holds_alternative<session_state::Active>(e->state) ||
                   std::holds_alternative<session_state::Closed>(e->state));
    });
    ASSERT_TRUE(entry(settled));
    const auto& state = entry(settled)->state;
    if (row.cause) {
      ASSERT_TRUE(std::holds_alternative<session_state::Closed>(state));
      EXPECT_EQ(std::get<session_state::Closed>(state).cause, *row.cause)
          << to_string(std::get<session_state::Closed>(state).cause);
      EXPECT_FALSE(host->respond_with(sid, Decision::Full).ok()) << "nobody waits for an answer any more";
    } else {
      ASSERT_TRUE(std::holds_alternative<session_state::Active>(state))
          << (std::holds_alternative<session_state::Closed>(state)
                  ? to_string(std::get<session_state::Closed>(state).cause)
                  : std::to_string(state.index()));
      EXPECT_EQ(entry(settled)->intent, row.active_intent);
    }
    if (row.renew) {
      // The warning comes after the renewal on the same path: once the host
      // shows it, the renewal has been applied.
      ASSERT_TRUE(sig_->renew(sid));
      ASSERT_TRUE(sig_->warn(sid, 300));
      auto warned = wait_status(*host, [&](const CoreStatus& s) {
        const auto* e = entry(s);
        return e && std::holds_alternative<session_state::Active>(e->state) &&
               std::get<session_state::Active>(e->state).ends_in_s == std::optional<std::uint64_t>(300);
      });
      ASSERT_TRUE(entry(warned));
      EXPECT_EQ(entry(warned)->intent, row.active_intent) << "a renewal grants no more than the person did";
      EXPECT_FALSE(std::get<session_state::Active>(entry(warned)->state).clipboard);
    }
    std::vector<service::SignalService::AuthzAnswer> expected;
    if (row.answer) expected.push_back({sid, row.answer->empty(), *row.answer});
    std::vector<service::SignalService::AuthzAnswer> answered;
    for (const auto& a : sig_->authz_answers()) {
      if (a.sid == sid) answered.push_back(a);
    }
    EXPECT_EQ(answered, expected);
    handle->close();
    stop(*host);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    admit(row);
  }
  sig_->set_authz(std::nullopt);
  stop(*viewer);
}

}  // namespace
}  // namespace varko::core
