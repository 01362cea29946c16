// Two varko-session programs against the stand-in service program, driven over
// their real control and video sockets as the desktop app drives them: both
// sign in, the viewer opens sessions by the host's display ID, the host's user
// answers them (or its access password does), the host's X screen arrives on
// the viewer's video socket, and sessions end from either side, by the app
// going away and by SIGTERM.
#include "e2e_harness.hpp"

namespace varko::e2e {
namespace {

// Local approval: a rejected session, an accepted one whose video arrives and
// which the host ends, and one that the host's SIGTERM ends. The host keeps
// the download folder of a Spanish desktop.
TEST_F(SidecarE2e, HostUserAnswersSessionsAndEndsThem) {
  host_.user_dirs = "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\nXDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n";
  start(host_, "anfitrion", false);
  start(viewer_, "visor", true);
  const std::string display = sign_in(host_, "ana@example.test", "clave-ana");
  ASSERT_EQ(display.size(), 9u);
  sign_in(viewer_, "ana@example.test", "clave-ana");
  App& host = *host_.app;
  App& viewer = *viewer_.app;

  // Rejected.
  viewer.send(R"({"cmd":"connect","session":"v0","target":")" + display + R"(","intent":"control"})");
  auto asking = inbound(host, "asking");
  ASSERT_TRUE(asking);
  EXPECT_EQ(str(*asking, "authz"), "manual");
  EXPECT_EQ(str(*asking, "intent"), "control");
  EXPECT_EQ(asking->find("timeout_s")->as_u64(), 60u);
  const std::string rejected = str(*asking, "session");
  host.send(R"({"cmd":"respond","session":")" + rejected + R"(","mode":"reject"})");
  // The service tells the viewer of the host's refusal, which its app shows
  // as such: the session's state event, under the app's id and the engine's.
  auto refused = viewer.wait([](const json::Value& e) {
    return is(e, "state") && str(e, "session") == "v0" && str(e, "state").starts_with("cerrada");
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "state"), "cerrada motivo=Rejected");
  EXPECT_EQ(str(*refused, "sid"), rejected);
  auto closed = inbound(host, "closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(str(*closed, "session"), rejected);
  EXPECT_EQ(str(*closed, "cause"), "rejected");

  // Accepted: the host's screen arrives, then the host ends it.
  viewer.send(R"({"cmd":"connect","session":"v1","target":")" + display + R"(","intent":"control"})");
  asking = inbound(host, "asking");
  ASSERT_TRUE(asking);
  const std::string sid = str(*asking, "session");
  EXPECT_NE(sid, rejected);
  host.send(R"({"cmd":"respond","session":")" + sid + R"(","mode":"control"})");
  const std::string active = next_state(viewer, "v1", "activa");
  EXPECT_TRUE(active.starts_with("activa ruta=Direct marca_de_agua=false intent=control")) << active;
  EXPECT_NE(active.find(" os=linux"), std::string::npos) << "the host's system, from its greeting: " << active;
  ASSERT_TRUE(inbound(host, "active"));
  EXPECT_EQ(video_records(viewer_.dir / "v.sock", "v1", 3), 3u) << "frames of the host's screen";
  auto frames = viewer.wait([](const json::Value& e) {
    const json::Value* n = e.find("n");
    return is(e, "frames") && str(e, "session") == "v1" && n != nullptr && n->as_u64().value_or(0) >= 3;
  });
  EXPECT_TRUE(frames) << "the frame count grows";
  // The session's figures, with the picture size the stream carries.
  auto stats = viewer.wait([](const json::Value& e) {
    return is(e, "stats") && str(e, "session") == "v1" && e.find("width") != nullptr;
  });
  ASSERT_TRUE(stats);
  EXPECT_EQ(str(*stats, "path"), "direct");
  EXPECT_EQ(stats->find("width")->as_u64(), 1920u);
  EXPECT_EQ(stats->find("height")->as_u64(), 1080u);
  EXPECT_GT(stats->find("frames")->as_u64().value_or(0), 0u);
  // A file goes to the host's download folder, private and unmarked.
  const fsys::path file = viewer_.dir / "envio.bin";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 300000; ++i) out.put(static_cast<char>(i * 7));
  }
  viewer.send(R"({"cmd":"send_file","session":"v1","id":"f1","path":")" + file.string() + R"("})");
  auto sent = viewer.wait([](const json::Value& e) {
    return is(e, "file") && str(e, "id") == "f1" && (str(e, "state") == "done" || str(e, "state") == "failed");
  });
  ASSERT_TRUE(sent);
  EXPECT_EQ(str(*sent, "state"), "done") << str(*sent, "message");
  const fsys::path landed = host_.dir / "Descargas" / "varko" / "envio.bin";
  struct stat st {};
  ASSERT_EQ(::stat(landed.c_str(), &st), 0) << landed;
  EXPECT_EQ(st.st_size, 300000) << "the host stored the whole file";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  char mark[64];
  EXPECT_LT(::getxattr(landed.c_str(), "user.com.apple.quarantine", mark, sizeof mark), 0);
  EXPECT_TRUE(errno == ENODATA || errno == ENOTSUP) << std::strerror(errno);
  viewer.send(R"({"cmd":"input","session":"v1","msg":{"text":{"s":"hola"}}})");
  viewer.send(R"({"cmd":"clipboard","session":"v1","text":"hola desde el visor"})");
  // The program handles the app's commands one at a time, so the answer to
  // this API call (refused at once for its path) comes after both went out
  // on the live session; only then does the host end it.
  viewer.send(R"({"cmd":"api","id":7,"method":"GET","path":"x"})");
  ASSERT_TRUE(viewer.wait([](const json::Value& e) {
    const json::Value* id = e.find("id");
    return is(e, "api") && id != nullptr && id->as_u64() == 7u;
  }));
  host.send(R"({"cmd":"end","session":")" + sid + R"("})");
  const std::string ended = next_state(viewer, "v1", "cerrada");
  EXPECT_TRUE(ended.starts_with("cerrada motivo=PeerClosed(") || ended.starts_with("cerrada motivo=ServerEnded("))
      << ended;
  closed = inbound(host, "closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(str(*closed, "cause"), "local");
  EXPECT_FALSE(viewer.wait([](const json::Value& e) { return is(e, "error"); }, 0s))
      << "no command of the session failed";
  viewer.send(R"({"cmd":"close","session":"v1"})");

  // Accepted, then the host's program gets SIGTERM: it ends normally and the
  // viewer sees the session close.
  viewer.send(R"({"cmd":"connect","session":"v2","target":")" + display + R"(","intent":"view"})");
  asking = inbound(host, "asking");
  ASSERT_TRUE(asking);
  EXPECT_EQ(str(*asking, "intent"), "view");
  host.send(R"({"cmd":"respond","session":")" + str(*asking, "session") + R"(","mode":"view"})");
  EXPECT_TRUE(next_state(viewer, "v2", "activa").starts_with("activa ruta=Direct marca_de_agua=false intent=view"));
  host_.child->signal(SIGTERM);
  EXPECT_EQ(host_.child->wait_exit(), 0);
  EXPECT_TRUE(host.wait_closed()) << "the host's program closed its app connection";
  EXPECT_TRUE(next_state(viewer, "v2", "cerrada").starts_with("cerrada motivo="));
}

// Unattended access: each wrong password is answered with a longer wait,
// before whose end the host checks no attempt; once it is over, the right one
// opens the session without asking anyone. Then the viewer's app goes away:
// its program stops and the host sees the session close.
TEST_F(SidecarE2e, AccessPasswordAdmitsAndTheViewersAppLeaves) {
#ifndef VARKO_TEST_HOOKS
  GTEST_SKIP() << "this build has no test clock (VARKO_TEST_HOOKS)";
#endif
  start(host_, "anfitrion", false, true);
  start(viewer_, "visor", true);
  const std::string display = sign_in(host_, "ana@example.test", "clave-ana");
  ASSERT_EQ(display.size(), 9u);
  sign_in(viewer_, "ana@example.test", "clave-ana");
  App& host = *host_.app;
  App& viewer = *viewer_.app;

  ASSERT_TRUE(set_access_password(host, "contraseña-larga"));

  viewer.send(R"({"cmd":"connect","session":"v1","target":")" + display + R"(","intent":"control"})");
  EXPECT_EQ(next_state(viewer, "v1", "contraseña"), "contraseña");
  // The host's time moves past each wait it announces, which the program's
  // back-off reads from its own clock.
  for (const int wait : {1, 2, 4, 8}) {
    viewer.send(R"({"cmd":"password","session":"v1","password":"otra-cosa-mal"})");
    ASSERT_EQ(next_state(viewer, "v1", "contraseña resultado="), "contraseña resultado=bad espera=" + std::to_string(wait));
    if (wait < 8) host_.clock->advance(std::chrono::seconds(wait));
  }
  // Eight seconds are far more than the attempt takes to reach the host: the
  // right password is not checked yet.
  viewer.send(R"({"cmd":"password","session":"v1","password":"contraseña-larga"})");
  const std::string early = next_state(viewer, "v1", "contraseña resultado=");
  ASSERT_TRUE(early.starts_with("contraseña resultado=backoff espera=")) << early;
  host_.clock->advance(std::chrono::seconds(std::stoul(early.substr(early.rfind('=') + 1))));
  viewer.send(R"({"cmd":"password","session":"v1","password":"contraseña-larga"})");
  EXPECT_TRUE(next_state(viewer, "v1", "activa").starts_with("activa ruta=Direct marca_de_agua=false intent=control"));
  auto active = inbound(host, "active");
  ASSERT_TRUE(active);
  EXPECT_EQ(str(*active, "authz"), "password");
  EXPECT_EQ(str(*active, "requested"), "control");
  EXPECT_FALSE(host.wait([](const json::Value& e) { return is(e, "inbound") && str(e, "phase") == "asking"; }, 0s))
      << "nobody was asked";
  EXPECT_EQ(video_records(viewer_.dir / "v.sock", "v1", 2), 2u);

  viewer.disconnect();
  EXPECT_EQ(viewer_.child->wait_exit(), 0) << "the viewer's program stops with its app";
  // The viewer's engine closes its sessions as it stops; the service may
  // tell the host first.
  auto closed = inbound(host, "closed");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(str(*closed, "cause") == "peer" || str(*closed, "cause") == "server") << str(*closed, "cause");
}

// A lock-out state the host cannot read counts as four failures: the next
// wrong password locks the access and closes the session, and while locked
// even the right password is refused without being checked.
TEST_F(SidecarE2e, AccessPasswordLocksAfterTheFailuresAllowed) {
  start(host_, "anfitrion", false);
  start(viewer_, "visor", true);
  std::string display = sign_in(host_, "ana@example.test", "clave-ana");
  ASSERT_EQ(display.size(), 9u);
  ASSERT_TRUE(set_access_password(*host_.app, "contraseña-larga"));
  host_.app->disconnect();
  ASSERT_EQ(host_.child->wait_exit(), 0);

  {
    std::ofstream damaged(host_.dir / "datos" / "unattended.lock", std::ios::binary | std::ios::trunc);
    damaged << "no es un estado";
  }
  launch(host_, false);
  display = sign_in(host_, "ana@example.test", "clave-ana");
  ASSERT_EQ(display.size(), 9u);
  sign_in(viewer_, "ana@example.test", "clave-ana");
  App& viewer = *viewer_.app;

  viewer.send(R"({"cmd":"connect","session":"v1","target":")" + display + R"(","intent":"control"})");
  EXPECT_EQ(next_state(viewer, "v1", "contraseña"), "contraseña");
  viewer.send(R"({"cmd":"password","session":"v1","password":"otra-cosa-mal"})");
  EXPECT_EQ(next_state(viewer, "v1", "contraseña resultado="), "contraseña resultado=locked espera=900");
  EXPECT_TRUE(next_state(viewer, "v1", "cerrada").starts_with("cerrada motivo=")) << "the host ends a locked session";
  viewer.send(R"({"cmd":"close","session":"v1"})");

  viewer.send(R"({"cmd":"connect","session":"v2","target":")" + display + R"(","intent":"control"})");
  EXPECT_EQ(next_state(viewer, "v2", "contraseña"), "contraseña");
  viewer.send(R"({"cmd":"password","session":"v2","password":"contraseña-larga"})");
  const std::string locked = next_state(viewer, "v2", "contraseña resultado=");
  EXPECT_TRUE(locked.starts_with("contraseña resultado=locked espera=")) << locked;
  EXPECT_TRUE(next_state(viewer, "v2", "cerrada").starts_with("cerrada motivo="));
  EXPECT_FALSE(host_.app->wait([](const json::Value& e) { return is(e, "inbound") && str(e, "phase") == "active"; }, 0s))
      << "no session became active on the host";
}

// A display without XTest can be seen but not controlled: the device says so.
TEST_F(SidecarE2e, ADisplayWithoutXTestIsNoAccessibility) {
  input::testing::Xvfb without_xtest({"-extension", "XTEST"});
  host_.display = without_xtest.display();
  start(host_, "sin-xtest", false);
  host_.app->send(R"({"cmd":"login","email":"ana@example.test","password":"clave-ana"})");
  auto device = host_.app->wait([](const json::Value& e) {
    const json::Value* r = e.find("ready");
    return is(e, "device") && r != nullptr && r->as_bool();
  });
  ASSERT_TRUE(device);
  EXPECT_EQ(str(*device, "no_control"), "no_accessibility");
  host_.child->signal(SIGTERM);
  host_.child->wait_exit();
}

}  // namespace
}  // namespace varko::e2e
