// What the app learns of its login and of its sessions, with varko-session
// programs against the stand-in service program: the codes it decides on,
// a login whose signalling service is out of reach, and the end of every
// session in a burst.
#include <map>
#include <set>

#include "e2e_harness.hpp"

namespace varko::e2e {
namespace {

class SidecarSessions : public SidecarE2e {};

std::optional<json::Value> error_of(App& app, const std::optional<std::string>& session) {
  return app.wait([&](const json::Value& e) {
    return is(e, "error") && (session ? str(e, "session") == *session : e.find("session") == nullptr);
  });
}

// A login without a stored one, and the service's refusals of a connect,
// reach the app with the codes it decides on. A login whose signalling
// service cannot be reached within its wait fails, yet leaves the program
// signed in: the next connect is not refused for a missing login, and its
// device is known to the service, which refuses to connect to it while it is
// away.
TEST_F(SidecarSessions, CodesAndALoginWithoutSignalling) {
#ifndef VARKO_TEST_CLOCK
  GTEST_SKIP() << "this build has no test clock (VARKO_TEST_CLOCK)";
#endif
  host_.signal = "wss://127.0.0.1:1/v1/signal";  // nobody listens there
  start(host_, "sin-senal", false, true);
  App& away = *host_.app;
  away.send(R"({"cmd":"resume"})");
  auto resume = error_of(away, std::nullopt);
  ASSERT_TRUE(resume);
  EXPECT_EQ(str(*resume, "code"), "login_required") << str(*resume, "message");

  away.send(R"({"cmd":"login","email":"ana@example.test","password":"clave-ana"})");
  auto device = away.wait([](const json::Value& e) { return is(e, "device"); });
  ASSERT_TRUE(device) << "the watcher runs while the login waits for signalling";
  EXPECT_FALSE(device->find("online")->as_bool());
  const std::string display = str(*device, "display_id");
  ASSERT_EQ(display.size(), 9u);
  // The program's time moves past the login's wait for the signalling
  // service; each step is longer than the whole wait.
  std::optional<json::Value> failed;
  for (int i = 0; i < 20 && !failed; ++i) {
    host_.clock->advance(std::chrono::seconds(31));
    failed = away.wait([](const json::Value& e) { return is(e, "error"); }, 1s);
  }
  ASSERT_TRUE(failed) << "the login's wait ends";
  EXPECT_EQ(failed->find("code"), nullptr) << str(*failed, "code");
  away.send(R"({"cmd":"connect","session":"a1","target":"123456789"})");
  auto connect = error_of(away, std::string("a1"));
  ASSERT_TRUE(connect);
  EXPECT_NE(str(*connect, "code"), "not_logged_in") << str(*connect, "message");
  away.send(R"({"cmd":"login","email":"ana@example.test","password":"clave-ana"})");
  auto again = error_of(away, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(str(*again, "code"), "already_logged_in");

  start(viewer_, "visor", false);
  sign_in(viewer_, "ana@example.test", "clave-ana");
  App& viewer = *viewer_.app;
  const struct {
    std::string session;
    std::string target;
    std::string code;
  } refusals[] = {
      {"v1", "999 999 999", "TARGET_NOT_FOUND"},
      {"v2", display, "TARGET_OFFLINE"},
  };
  for (const auto& r : refusals) {
    viewer.send(R"({"cmd":"connect","session":")" + r.session + R"(","target":")" + r.target + R"("})");
    auto refused = error_of(viewer, r.session);
    ASSERT_TRUE(refused) << r.session;
    EXPECT_EQ(str(*refused, "code"), r.code) << str(*refused, "message");
  }
}

// Sessions opened and closed back to back, each while the host waits for its
// access password: every session the viewer's app opened and every incoming
// one the host's app was told of ends with exactly one final state, though
// the engine keeps only its latest closed sessions.
TEST_F(SidecarSessions, EverySessionOfABurstEndsOnce) {
  start(host_, "anfitrion", false);
  start(viewer_, "visor", false);
  const std::string display = sign_in(host_, "ana@example.test", "clave-ana");
  ASSERT_EQ(display.size(), 9u);
  sign_in(viewer_, "ana@example.test", "clave-ana");
  App& host = *host_.app;
  App& viewer = *viewer_.app;
  // Admitted by the access password: no session waits for the host's user.
  ASSERT_TRUE(set_access_password(host, "contraseña-larga"));

  constexpr int kSessions = 50;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "b" + std::to_string(i);
    viewer.send(R"({"cmd":"connect","session":")" + id + R"(","target":")" + display + R"("})");
    viewer.send(R"({"cmd":"close","session":")" + id + R"("})");
  }
  // A session whose connect failed has error events (its close's too); every
  // other one ends.
  struct Ends {
    std::set<std::string> failed;
    std::map<std::string, int> finals;
  };
  auto viewer_ends = [](const std::vector<json::Value>& all) {
    Ends out;
    for (const auto& e : all) {
      if (is(e, "error")) out.failed.insert(str(e, "session"));
      if (is(e, "state") && str(e, "state").starts_with("cerrada")) ++out.finals[str(e, "session")];
    }
    return out;
  };
  auto all_ended = [&](const std::vector<json::Value>& all) {
    const Ends ends = viewer_ends(all);
    for (int i = 0; i < kSessions; ++i) {
      const std::string id = "b" + std::to_string(i);
      if (!ends.failed.contains(id) && !ends.finals.contains(id)) return false;
    }
    return true;
  };
  EXPECT_TRUE(viewer.until(all_ended)) << "a session of the viewer never ended";
  // The host: every incoming session it reported, it reported closed.
  auto host_ends = [](const std::vector<json::Value>& all) {
    std::map<std::string, int> closed;  // by session: closed events
    for (const auto& e : all) {
      if (!is(e, "inbound")) continue;
      closed.try_emplace(str(e, "session"), 0);
      if (str(e, "phase") == "closed") ++closed[str(e, "session")];
    }
    return closed;
  };
  EXPECT_TRUE(host.until([&](const std::vector<json::Value>& all) {
    for (const auto& [sid, n] : host_ends(all)) {
      if (n == 0) return false;
    }
    return true;
  })) << "an incoming session of the host never ended";

  // Nothing ended twice. (A marker's answer on each side lets what the
  // programs still had to say arrive first.)
  for (App* app : {&viewer, &host}) {
    app->send(R"({"cmd":"api","id":1,"method":"GET","path":"x"})");
    ASSERT_TRUE(app->wait([](const json::Value& e) { return is(e, "api"); }));
  }
  Ends ends;
  viewer.until([&](const std::vector<json::Value>& all) {
    ends = viewer_ends(all);
    return true;
  });
  EXPECT_LT(ends.failed.size(), static_cast<std::size_t>(kSessions)) << "sessions were opened";
  for (const auto& [id, n] : ends.finals) EXPECT_EQ(n, 1) << id;
  std::map<std::string, int> closed;
  host.until([&](const std::vector<json::Value>& all) {
    closed = host_ends(all);
    return true;
  });
  EXPECT_FALSE(closed.empty());
  for (const auto& [sid, n] : closed) EXPECT_EQ(n, 1) << sid;
}

}  // namespace
}  // namespace varko::e2e
