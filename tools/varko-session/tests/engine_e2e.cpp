// Two varko-session programs against the stand-in service program, driven over
// their real control and video sockets as the desktop app drives them: both
// sign in, the viewer opens sessions by the host's display ID, the host's user
// answers them (or its access password does), the host's X screen arrives on
// the viewer's video socket, and sessions end from either side, by the app
// going away and by SIGTERM.
#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "../../varkod/tests/children.hpp"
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

// What each open descriptor of a process refers to, by number.
std::map<int, std::string> open_files(pid_t pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::error_code ec;
    const auto target = fsys::read_symlink(dir + "/" + e->d_name, ec);
    if (!ec) out[std::atoi(e->d_name)] = target.string();
  }
  ::closedir(d);
  return out;
}

// The host's capture helper, started while the host's program holds its
// sockets (the app's listener and connection, the service's connections, the
// session's UDP socket), has only its own pipes and standard error: nothing
// of the program's. On the viewer's side, a named pipe given as a file is
// refused at once and the program goes on answering, and a file sent on a
// session that has ended is answered as for a session that is not open.
TEST_F(SidecarE2e, TheCaptureHelperGetsOnlyItsPipesAndSendsAnswerAtOnce) {
  start(host_, "anfitrion", false);
  start(viewer_, "visor", true);
  const std::string display = sign_in(host_, "ana@example.test", "clave-ana");
  ASSERT_EQ(display.size(), 9u);
  sign_in(viewer_, "ana@example.test", "clave-ana");
  App& host = *host_.app;
  App& viewer = *viewer_.app;
  viewer.send(R"({"cmd":"connect","session":"v1","target":")" + display + R"(","intent":"control"})");
  auto asking = inbound(host, "asking");
  ASSERT_TRUE(asking);
  const std::string sid = str(*asking, "session");
  host.send(R"({"cmd":"respond","session":")" + sid + R"(","mode":"control"})");
  ASSERT_TRUE(next_state(viewer, "v1", "activa").starts_with("activa"));
  ASSERT_EQ(video_records(viewer_.dir / "v.sock", "v1", 3), 3u) << "the capture helper runs";

  const auto helpers = agent::testing::children_of(host_.child->pid(), VARKO_CAPTURE_HELPER);
  ASSERT_EQ(helpers.size(), 1u);
  const auto theirs = open_files(helpers[0]);
  const auto ours = open_files(host_.child->pid());
  std::set<std::string> shared;
  std::size_t sockets = 0;
  for (const auto& [fd, what] : ours) {
    sockets += what.starts_with("socket:") ? 1 : 0;
    if (fd > 2) shared.insert(what);
  }
  EXPECT_GE(sockets, 5u) << "listener, app, service, session";
  for (const auto& [fd, what] : theirs) {
    if (fd <= 2) continue;  // its pipes and the program's standard error
    const bool pipe_or_socket = what.starts_with("socket:") || what.starts_with("pipe:");
    EXPECT_FALSE(pipe_or_socket && shared.contains(what)) << "fd " << fd << " -> " << what << " is the program's";
  }
  std::set<int> numbers;
  for (const auto& [fd, what] : theirs) numbers.insert(fd);
  for (int fd : {0, 1, 2}) EXPECT_TRUE(numbers.contains(fd)) << fd;
  // And the program's own descriptors are close-on-exec, whoever opened them.
  for (const auto& [fd, what] : ours) {
    if (fd <= 2) continue;
    std::ifstream info("/proc/" + std::to_string(host_.child->pid()) + "/fdinfo/" + std::to_string(fd));
    std::string line;
    unsigned long flags = 0;
    while (std::getline(info, line)) {
      if (line.rfind("flags:", 0) == 0) flags = std::stoul(line.substr(6), nullptr, 8);
    }
    if (!info.eof()) continue;  // closed meanwhile
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "fd " << fd << " -> " << what;
  }

  // A named pipe nobody writes to.
  const fsys::path fifo = viewer_.dir / "tubo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  viewer.send(R"({"cmd":"send_file","session":"v1","id":"f1","path":")" + fifo.string() + R"("})");
  auto refused = viewer.wait([](const json::Value& e) { return is(e, "file") && str(e, "id") == "f1"; });
  ASSERT_TRUE(refused) << "answered without waiting for a writer";
  EXPECT_EQ(str(*refused, "state"), "failed");
  EXPECT_EQ(str(*refused, "code"), "local");
  viewer.send(R"({"cmd":"api","id":8,"method":"GET","path":"x"})");
  EXPECT_TRUE(viewer.wait([](const json::Value& e) {
    const json::Value* id = e.find("id");
    return is(e, "api") && id != nullptr && id->as_u64() == 8u;
  })) << "the next command is handled";

  // The host ends the session; the viewer's app has not closed it yet.
  host.send(R"({"cmd":"end","session":")" + sid + R"("})");
  ASSERT_TRUE(next_state(viewer, "v1", "cerrada").starts_with("cerrada"));
  const fsys::path file = viewer_.dir / "nota.txt";
  std::ofstream(file) << "hola";
  viewer.send(R"({"cmd":"send_file","session":"v1","id":"f2","path":")" + file.string() + R"("})");
  auto late = viewer.wait([](const json::Value& e) { return is(e, "file") && str(e, "id") == "f2"; });
  ASSERT_TRUE(late);
  EXPECT_EQ(str(*late, "state"), "failed");
  EXPECT_EQ(str(*late, "code"), "session");
  EXPECT_EQ(str(*late, "message"), "no hay sesión abierta");
  viewer.send(R"({"cmd":"close","session":"v1"})");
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
