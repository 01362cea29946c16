// The sidecar's main loop on a real control socket, with a fake engine and a
// fake desktop: command lines in, event lines out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "varko/rt/testing/eventually.hpp"
#include "fakes.hpp"
#include "varko/sidecar/host_settings.hpp"
#include "varko/sidecar/line_reader.hpp"
#include "varko/sidecar/run.hpp"
#include "varko/sidecar/sidecar.hpp"

namespace varko::sidecar {
namespace {

namespace fsys = std::filesystem;
using testing::FakeDesktop;
using testing::FakeEngine;
using testing::FakeStarter;

constexpr const char* kRoot = "k1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kBad = R"({"event":"error","code":"bad_command","message":"orden ilegible"})";

class AppSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() /
           ("varko-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override {
    desktop_->hold_probes(false);
    if (fd_ >= 0) (void)finish();
    fsys::remove_all(dir_);
  }

  void start() {
    std::vector<std::string> args{"--data", (dir_ / "data").string(), "--api", "https://127.0.0.1:1", "--signal",
                                  "wss://127.0.0.1:1", "--root", kRoot, "--socket", (dir_ / "c.sock").string()};
    auto config = Config::from_args(args, std::nullopt);
    ASSERT_TRUE(config.ok());
    RunDeps deps{rt_.blocking_executor(), starter_, desktop_, clock_, nullptr, false};
    run_ = asio::co_spawn(rt_.executor(), rt::detail::optional_of(run(std::move(*config), std::move(deps))),
                          asio::use_future);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fd_ < 0 && std::chrono::steady_clock::now() < give_up) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, (dir_ / "c.sock").c_str(), sizeof(a.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
        std::this_thread::yield();
      }
    }
    ASSERT_GE(fd_, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }

  // Closes the app's side; the sidecar then ends normally.
  Result<void, SessionError> finish() {
    ::shutdown(fd_, SHUT_WR);
    EXPECT_EQ(run_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = std::move(*run_.get());
    ::close(fd_);
    fd_ = -1;
    return r;
  }

  void send_raw(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::optional<std::string> read_line() {
    for (;;) {
      auto lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      char buf[4096];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends one line, then a marker (an API call that is answered at once, in
  // every state), and returns every event before the marker's answer
  // ("frames" events are kept aside).
  std::vector<std::string> exchange(std::string_view line) {
    send_raw(std::string(line) + "\n" + R"({"cmd":"api","id":424242,"method":"GET","path":"x"})" + "\n");
    std::vector<std::string> out;
    for (;;) {
      auto l = read_line();
      if (!l) {
        ADD_FAILURE() << "no marker after " << line;
        return out;
      }
      if (l->starts_with(R"({"event":"api","id":424242,)")) return out;
      if (l->starts_with(R"({"event":"frames")")) {
        frames_.push_back(*l);
        continue;
      }
      out.push_back(*l);
    }
  }
  std::vector<std::string> one(std::string_view line) { return exchange(line); }

  // Reads events until one contains `text`; the events passed on the way
  // ("frames" events left out).
  std::vector<std::string> events_until(const std::string& text) {
    std::vector<std::string> seen;
    for (;;) {
      auto l = read_line();
      if (!l) {
        ADD_FAILURE() << "no event with " << text;
        return seen;
      }
      if (l->starts_with(R"({"event":"frames")")) continue;
      seen.push_back(*l);
      if (l->find(text) != std::string::npos) return seen;
    }
  }

  rt::Runtime rt_{2, 2};  // one blocking thread may be held by a probe
  fsys::path dir_;
  std::shared_ptr<FakeStarter> starter_ = std::make_shared<FakeStarter>();
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::future<std::optional<Result<void, SessionError>>> run_;
  int fd_ = -1;
  std::string pending_;
  std::vector<std::string> frames_;
};

using Lines = std::vector<std::string>;

TEST_F(AppSession, BeforeLogin) {
  start();
  struct Row {
    const char* line;
    Lines events;
  };
  const Row rows[] = {
      {"", {}},
      {" \t ", {}},
      {"\xC2\xA0\xE3\x80\x80", {}},  // no-break and ideographic spaces
      {"\xC2\xA0{\"cmd\":\"resume\"}", {kBad}},
      {"x", {kBad}},
      {R"({"cmd":"reboot"})", {kBad}},
      {R"({"cmd":"logout","cmd":"logout"})", {kBad}},
      {R"({"cmd":"api","id":1e3,"method":"GET","path":"/v1/x"})", {kBad}},
      {R"({"cmd":"api","id":99999999999999999999999999,"method":"GET","path":"/v1/x"})", {kBad}},
      {R"({"cmd":"resume"}{"cmd":"logout"})", {kBad}},
      {R"({"cmd":"logout"})", {R"({"event":"state","state":"logged_out"})"}},
      {R"({"cmd":"api","id":7,"method":"GET","path":"/v1/devices"})",
       {R"({"event":"api","id":7,"error":"login_required"})"}},
      {R"({"cmd":"connect","session":"s1","target":"123456789"})",
       {R"({"event":"error","session":"s1","code":"not_logged_in","message":"falta iniciar sesión"})"}},
      {R"({"cmd":"close","session":"s1"})",
       {R"({"event":"error","session":"s1","code":"no_session","message":"no hay una sesión con ese id"})"}},
      {R"({"cmd":"input","session":"s1","msg":{"text":{"s":"a"}}})",
       {R"({"event":"error","session":"s1","code":"no_session","message":"no hay una sesión con ese id"})"}},
      {R"({"cmd":"clipboard","session":"s1","text":"a"})",
       {R"({"event":"error","session":"s1","code":"no_session","message":"no hay una sesión con ese id"})"}},
      {R"({"cmd":"monitor","session":"s1","mon":2})",
       {R"({"event":"error","session":"s1","code":"no_session","message":"no hay una sesión con ese id"})"}},
      {R"({"cmd":"password","session":"s1","password":"abcdefgh"})",
       {R"({"event":"error","session":"s1","code":"no_session","message":"no hay una sesión con ese id"})"}},
      {R"({"cmd":"cancel_file","session":"s1","id":"f"})",
       {R"({"event":"error","session":"s1","code":"no_session","message":"no hay una sesión con ese id"})"}},
      {R"({"cmd":"send_file","session":"s1","id":"bad id","path":"/etc/hostname"})",
       {R"({"event":"file","session":"s1","id":"","state":"failed","code":"id","message":"id de envío no válido"})"}},
      {R"({"cmd":"send_file","session":"s1","id":"f1","path":"/etc/hostname"})",
       {R"({"event":"file","session":"s1","id":"f1","state":"failed","code":"session","message":"no hay sesión abierta"})"}},
      {R"({"cmd":"respond","session":"e1","mode":"control"})",
       {R"({"event":"error","session":"e1","code":"not_logged_in","message":"falta iniciar sesión"})"}},
      {R"({"cmd":"end","session":"e1"})",
       {R"({"event":"error","session":"e1","code":"not_logged_in","message":"falta iniciar sesión"})"}},
      {R"({"cmd":"access_password","password":"abcdefgh"})",
       {R"({"event":"access","op":"set","ok":false,"code":"not_logged_in","message":"falta iniciar sesión"})"}},
      {R"({"cmd":"access_clear"})",
       {R"({"event":"access","op":"clear","ok":false,"code":"not_logged_in","message":"falta iniciar sesión"})"}},
      {R"({"cmd":"access_mode","mode":"view"})", {R"({"event":"access","op":"mode","ok":true})"}},
      {R"({"cmd":"host","allow":false})", {}},
      {R"({"cmd":"yield","on":true})", {}},
      {R"({"cmd":"control_request"})", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(exchange(row.line), row.events) << row.line;
  EXPECT_EQ(load_stored(dir_ / "data"), (StoredHost{false, AccessMode::View, false}));
  EXPECT_EQ(desktop_->requests, 1);
  EXPECT_TRUE(starter_->logins.empty());
  EXPECT_TRUE(finish().ok());
}

TEST_F(AppSession, HostileLinesChangeNothing) {
  start();
  std::string deep = R"({"cmd":"host","allow":false,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(exchange(deep), Lines{kBad});
  EXPECT_EQ(exchange(R"({"cmd":"host","allow":false,"cmd":"host"})"), Lines{kBad});
  EXPECT_EQ(exchange(R"({"cmd":"monitor","session":"s","mon":1e400})"), Lines{kBad});
  // A line over the bound: one answer, then the next line is read as usual.
  std::string huge = R"({"cmd":"host","allow":false,"pad":")" + std::string(kMaxLineBytes, 'a') + "\"}";
  EXPECT_EQ(exchange(huge), Lines{kBad});
  EXPECT_EQ(exchange(R"({"cmd":"logout"})"), Lines{R"({"event":"state","state":"logged_out"})"});
  EXPECT_TRUE(load_stored(dir_ / "data").allow);  // no host command got through
  EXPECT_TRUE(finish().ok());
}

TEST_F(AppSession, LoginConnectAndClose) {
  start();
  EXPECT_EQ(exchange(R"({"cmd":"login","email":"ana@example.org","password":"correct horse"})"), Lines{});
  ASSERT_EQ(starter_->engines.size(), 1u);
  EXPECT_EQ(starter_->logins, Lines{"Login::Password:ana@example.org:correct horse"});
  auto engine = starter_->engines[0];
  EXPECT_EQ(exchange(R"({"cmd":"resume"})"),
            Lines{R"({"event":"error","code":"already_logged_in","message":"ya hay sesión iniciada"})"});

  struct Row {
    const char* line;
    Lines events;
  };
  const Row rows[] = {
      {R"({"cmd":"connect","session":"","target":"1"})",
       {R"({"event":"error","session":"","code":"bad_session_id","message":"id de sesión no válido"})"}},
      {R"({"cmd":"connect","session":"a b","target":"1"})",
       {R"({"event":"error","session":"a b","code":"bad_session_id","message":"id de sesión no válido"})"}},
      {R"({"cmd":"connect","session":"s1","target":"offline"})",
       {R"({"event":"error","session":"s1","message":"E/S: destino fuera de línea"})"}},
      {R"({"cmd":"connect","session":"s1","target":"123456789"})", {}},
      {R"({"cmd":"connect","session":"s1","target":"987654321","intent":"view"})",
       {R"({"event":"error","session":"s1","code":"session_exists","message":"ya hay una sesión con ese id"})"}},
      {R"({"cmd":"input","session":"s1","msg":{"text":{"s":"hola"}}})", {}},
      {R"({"cmd":"clipboard","session":"s1","text":"copiado"})", {}},
      {R"({"cmd":"monitor","session":"s1","mon":2})", {}},
      {R"({"cmd":"password","session":"s1","password":"abcdefgh"})", {}},
      {R"({"cmd":"send_file","session":"s1","id":"f1","path":"/nada/ilegible"})",
       {R"({"event":"file","session":"s1","id":"f1","state":"failed","code":"local","message":"no se pudo leer el archivo local"})"}},
      {R"({"cmd":"send_file","session":"s1","id":"f1","path":"/nada/no-activa"})",
       {R"({"event":"file","session":"s1","id":"f1","state":"failed","code":"session","message":"operación no permitida ahora: sesión no activa"})"}},
      {R"({"cmd":"send_file","session":"s1","id":"f1","path":"/nada/terminada"})",
       {R"({"event":"file","session":"s1","id":"f1","state":"failed","code":"session","message":"no hay sesión abierta"})"}},
      {R"({"cmd":"cancel_file","session":"s1","id":"f1"})",
       {R"({"event":"error","session":"s1","code":"no_transfer","message":"no hay un envío con ese id"})"}},
      {R"({"cmd":"api","id":3,"method":"GET","path":"/v1/auth/token"})", {R"({"event":"api","id":3,"error":"bad_path"})"}},
      {R"({"cmd":"api","id":4,"method":"GET","path":"/v1/%2e%2e/admin"})", {R"({"event":"api","id":4,"error":"bad_path"})"}},
  };
  for (const Row& row : rows) EXPECT_EQ(exchange(row.line), row.events) << row.line;
  ASSERT_EQ(engine->viewers.size(), 1u);
  auto viewer = engine->viewers[0];
  EXPECT_EQ(engine->targets, (Lines{"offline/control", "123456789/control"}));
  EXPECT_EQ(viewer->inputs, 1);
  EXPECT_EQ(viewer->clip, "copiado");
  EXPECT_EQ(viewer->monitor, 2u);
  EXPECT_EQ(viewer->password, "abcdefgh");

  // A text the host copied reaches the app under the app's session id.
  ASSERT_TRUE(viewer->clip_channel.tx.try_send("del anfitrión\n\"dos\""));
  auto clip = read_line();
  while (clip && clip->starts_with(R"({"event":"frames")")) clip = read_line();
  EXPECT_EQ(clip, std::optional<std::string>(R"({"event":"clipboard","session":"s1","text":"del anfitrión\n\"dos\""})"));

  // The answer of a proxied request comes as its own event.
  send_raw(R"({"cmd":"api","id":5,"method":"POST","path":"/v1/devices?x=..","body":"{}"})" "\n");
  auto api = read_line();
  while (api && api->starts_with(R"({"event":"frames")")) api = read_line();
  EXPECT_EQ(api, std::optional<std::string>(R"({"event":"api","id":5,"status":404,"body":"{\"e\":1}"})"));
  EXPECT_EQ(engine->last_api, "POST /v1/devices?x=.. {}");

  // A failed input names the session.
  viewer->refuse = true;
  EXPECT_EQ(exchange(R"({"cmd":"input","session":"s1","msg":{"text":{"s":"x"}}})"),
            Lines{R"({"event":"error","session":"s1","message":"E/S: rechazada"})"});

  // The frames task reports the sink's running total once a second.
  engine->sinks[0]->on_frame(0, 0, 0, false, {1, 2, 3});
  ASSERT_TRUE(rt::testing::eventually([&] { return clock_->sleepers() > 0; })) << "nothing waits on the clock";
  clock_->advance(std::chrono::seconds(1));
  while (frames_.empty() || frames_.back() != R"({"event":"frames","session":"s1","n":1})") {
    auto l = read_line();
    ASSERT_TRUE(l);
    if (l->starts_with(R"({"event":"frames")")) frames_.push_back(*l);
  }
  EXPECT_EQ(frames_.front(), R"({"event":"frames","session":"s1","n":0})");

  EXPECT_EQ(exchange(R"({"cmd":"close","session":"s1"})"), Lines{});
  EXPECT_TRUE(viewer->closed);
  EXPECT_EQ(exchange(R"({"cmd":"close","session":"s1"})"),
            Lines{R"({"event":"error","session":"s1","code":"no_session","message":"no hay una sesión con ese id"})"});
  EXPECT_EQ(exchange(R"({"cmd":"connect","session":"s1","target":"123456789"})"), Lines{});

  EXPECT_EQ(exchange(R"({"cmd":"logout"})"), Lines{R"({"event":"state","state":"logged_out"})"});
  EXPECT_EQ(engine->logouts, 1);
  EXPECT_EQ(exchange(R"({"cmd":"login","email":"a","password":"b"})"),
            Lines{R"({"event":"error","code":"already_logged_in","message":"ya hay sesión iniciada"})"});
  EXPECT_TRUE(finish().ok());
  // The end of the app's connection closes every session and stops the engine.
  EXPECT_TRUE(engine->viewers[1]->closed);
  EXPECT_TRUE(engine->stopped);
}

// An engine that does not start leaves nobody signed in; one that starts but
// does not reach the signalling service in time fails the login, yet stays
// signed in and takes the commands that follow.
TEST_F(AppSession, FailedLogins) {
  starter_->fail_start = true;
  start();
  EXPECT_EQ(exchange(R"({"cmd":"resume"})"),
            Lines{R"({"event":"error","code":"login_required","message":"hace falta iniciar sesión"})"});
  EXPECT_EQ(exchange(R"({"cmd":"connect","session":"s1","target":"123456789"})"),
            Lines{R"({"event":"error","session":"s1","code":"not_logged_in","message":"falta iniciar sesión"})"});
  starter_->fail_start = false;
  starter_->fail_connect = true;
  EXPECT_EQ(exchange(R"({"cmd":"login","email":"a","password":"b"})"),
            Lines{R"({"event":"error","message":"E/S: sin señalización"})"});
  ASSERT_EQ(starter_->engines.size(), 1u);
  EXPECT_FALSE(starter_->engines[0]->stopped);
  EXPECT_EQ(exchange(R"({"cmd":"connect","session":"s1","target":"123456789"})"), Lines{});
  EXPECT_EQ(exchange(R"({"cmd":"login","email":"a","password":"b"})"),
            Lines{R"({"event":"error","code":"already_logged_in","message":"ya hay sesión iniciada"})"});
  EXPECT_TRUE(finish().ok());
  EXPECT_TRUE(starter_->engines[0]->stopped) << "the sidecar's end stops the engine";
}

TEST_F(AppSession, HostingAndIncomingSessions) {
  starter_->incoming = {{"e1", false, false}, {"e2", false, true}};
  desktop_->control = ControlAccess::Denied;
  start();
  EXPECT_EQ(exchange(R"({"cmd":"resume"})"), Lines{});
  auto engine = starter_->engines.at(0);
  // After login the capture probe decides; once it reports, hosting is on.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!engine->host_on && std::chrono::steady_clock::now() < give_up) exchange("");
  EXPECT_TRUE(engine->host_on);
  EXPECT_TRUE(engine->view_only);  // no control on this desktop

  EXPECT_EQ(exchange(R"({"cmd":"respond","session":"e1","mode":"control"})"), Lines{});
  EXPECT_EQ(exchange(R"({"cmd":"respond","session":"e2","mode":"control"})"), Lines{});
  EXPECT_EQ(exchange(R"({"cmd":"respond","session":"e1","mode":"reject"})"), Lines{});
  EXPECT_EQ(exchange(R"({"cmd":"respond","session":"zz","mode":"view"})"),
            Lines{R"({"event":"error","session":"zz","message":"E/S: sesión desconocida"})"});
  EXPECT_EQ(engine->decisions, (std::vector<Decision>{Decision::ViewOnly, Decision::Full, Decision::Refuse}));

  // Refusing incoming connections ends the running incoming sessions.
  EXPECT_EQ(exchange(R"({"cmd":"host","allow":false})"), Lines{});
  EXPECT_FALSE(engine->host_on);
  EXPECT_EQ(engine->ended, (Lines{"e1", "e2"}));
  EXPECT_FALSE(load_stored(dir_ / "data").allow);

  // Control granted later: the next tick lets password sessions follow the mode.
  desktop_->control = ControlAccess::Granted;
  ASSERT_TRUE(rt::testing::eventually([&] { return clock_->sleepers() > 0; })) << "nothing waits on the clock";
  clock_->advance(kControlProbeInterval);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (engine->view_only && std::chrono::steady_clock::now() < limit) exchange("");
  EXPECT_FALSE(engine->view_only);

  // Unattended access: a short password, then a good one, then clearing it.
  EXPECT_EQ(exchange(R"({"cmd":"access_password","password":"1234567"})"),
            Lines{R"({"event":"access","op":"set","ok":false,"code":"password_length","message":"la contraseña debe tener al menos 8 caracteres"})"});
  EXPECT_EQ(exchange(std::string(R"({"cmd":"access_password","password":")") + std::string(257, 'a') + "\"}"),
            Lines{R"({"event":"access","op":"set","ok":false,"code":"password_length","message":"la contraseña debe tener al menos 8 caracteres"})"});
  // The service's refusal comes with its code and text; an expired login
  // as "session_expired". Neither stores the password.
  {
    std::lock_guard lock(engine->mu);
    engine->unattended_refusal = api::UnattendedRejection::RoleForbidden;
  }
  EXPECT_EQ(exchange(R"({"cmd":"access_password","password":"correct horse"})"),
            Lines{R"({"event":"access","op":"set","ok":false,"code":"role_forbidden","message":"tu rol en la organización no permite cambiar el acceso sin aprobación"})"});
  {
    std::lock_guard lock(engine->mu);
    engine->unattended_refusal.reset();
  }
  engine->unattended_expired = true;
  EXPECT_EQ(exchange(R"({"cmd":"access_password","password":"correct horse"})"),
            Lines{R"({"event":"access","op":"set","ok":false,"code":"session_expired","message":"hace falta iniciar sesión"})"});
  engine->unattended_expired = false;
  EXPECT_FALSE(fsys::exists(dir_ / "data" / core::kPasswordFile));
  EXPECT_EQ(exchange(R"({"cmd":"access_password","password":"correct horse"})"),
            Lines{R"({"event":"access","op":"set","ok":true})"});
  EXPECT_TRUE(fsys::exists(dir_ / "data" / core::kPasswordFile));
  EXPECT_TRUE(load_stored(dir_ / "data").registered);
  EXPECT_EQ(engine->password_ends, 1);
  engine->unattended_down = true;
  EXPECT_EQ(exchange(R"({"cmd":"access_clear"})"),
            Lines{R"({"event":"access","op":"clear","ok":true,"code":"release_pending","message":"E/S: sin red"})"});
  EXPECT_FALSE(fsys::exists(dir_ / "data" / core::kPasswordFile));
  EXPECT_TRUE(load_stored(dir_ / "data").registered);  // the switch-off is tried again at the next login
  EXPECT_TRUE(finish().ok());
}

// The engine's status becomes events: "online" once, the device, incoming
// sessions, and an outgoing session as soon as the app's id for it is known.
TEST_F(AppSession, StatusEventsFollowTheEngine) {
  start();
  EXPECT_EQ(exchange(R"({"cmd":"resume"})"), Lines{});
  auto engine = starter_->engines.at(0);
  core::CoreStatus status;
  status.state = core::device_state::Online{};
  status.identity = core::StatusIdentity{"dv_a", 123456789, 0};
  core::SessionInfo incoming;
  incoming.state = core::session_state::Asking{"manual"};
  incoming.sid = "e1";
  incoming.peer = "dv_b";
  incoming.intent = "view";
  status.sessions["e1"] = incoming;
  core::SessionInfo outgoing;
  outgoing.state = core::session_state::Establishing{};
  outgoing.sid = "sid-1";  // the fake engine's id of its first viewer session
  outgoing.peer = "dv_c";
  outgoing.intent = "control";
  outgoing.outgoing = true;
  status.sessions["sid-1"] = outgoing;
  engine->status_tx.send(status);

  auto until = [&](const std::string& text) { return events_until(text); };
  auto first = until(R"("event":"inbound")");
  EXPECT_EQ(first.front(), R"({"event":"state","state":"online"})");
  EXPECT_NE(first.at(first.size() - 2).find(R"("event":"device")"), std::string::npos);
  EXPECT_EQ(first.back(),
            R"({"event":"inbound","session":"e1","phase":"asking","peer":"dv_b","intent":"view","requested":"view","authz":"manual","timeout_s":60})");
  for (const auto& l : first) EXPECT_EQ(l.find("sid-1"), std::string::npos) << "not named by the app yet";

  send_raw(R"({"cmd":"connect","session":"s1","target":"123456789"})"
           "\n");
  auto named = until("sid-1");
  EXPECT_EQ(named.back(), R"({"event":"state","session":"s1","sid":"sid-1","state":"estableciendo"})");

  // Only what changed is reported again, and "online" never again.
  status.state = core::device_state::Connecting{};
  status.sessions["e1"].state = core::session_state::Closed{core::CloseCause::peer_closed("bye")};
  engine->status_tx.send(status);
  auto closed = until(R"("phase":"closed")");
  EXPECT_EQ(closed.back(),
            R"({"event":"inbound","session":"e1","phase":"closed","peer":"dv_b","intent":"view","requested":"view","authz":"manual","cause":"peer"})");
  for (const auto& l : closed) {
    EXPECT_EQ(l.find("online\"}"), std::string::npos) << l;
    EXPECT_EQ(l.find("sid-1"), std::string::npos) << l;
  }
  EXPECT_TRUE(finish().ok());
}

// Sessions that close and leave the engine's status before the watcher saw
// them closed still get their final state, from the engine's last entries;
// every session gets exactly one.
TEST_F(AppSession, EverySessionGetsOneFinalState) {
  start();
  EXPECT_EQ(exchange(R"({"cmd":"resume"})"), Lines{});
  auto engine = starter_->engines.at(0);
  auto info = [](std::string sid, core::SessionState state, bool outgoing) {
    core::SessionInfo i;
    i.state = std::move(state);
    i.sid = sid;
    i.peer = "dv_p";
    i.intent = "control";
    i.outgoing = outgoing;
    return i;
  };
  core::CoreStatus status;
  status.state = core::device_state::Online{};
  status.identity = core::StatusIdentity{"dv_a", 123456789, 0};
  status.sessions["e1"] = info("e1", core::session_state::Establishing{}, false);
  status.sessions["e2"] = info("e2", core::session_state::Asking{"manual"}, false);
  status.sessions["sid-1"] = info("sid-1", core::session_state::Establishing{}, true);
  engine->status_tx.send(status);
  send_raw(R"({"cmd":"connect","session":"s1","target":"123456789"})" "\n");
  events_until(R"("state":"estableciendo")");

  // e1 and sid-1 closed and were pruned between two looks; e2 closed and is
  // still listed; e3 came and went unseen.
  status.sessions.erase("e1");
  status.sessions.erase("sid-1");
  status.sessions["e2"].state = core::session_state::Closed{core::CloseCause::rejected()};
  engine->status_tx.send(status);
  engine->session_ended(info("e1", core::session_state::Closed{core::CloseCause::peer_closed("bye")}, false));
  engine->session_ended(info("sid-1", core::session_state::Closed{core::CloseCause::local("cerrada")}, true));
  engine->session_ended(status.sessions["e2"]);
  engine->session_ended(info("e3", core::session_state::Closed{core::CloseCause::rejected()}, false));
  // Two more passes, each told by a device event: nothing is reported twice.
  Lines seen;
  for (std::uint64_t display : {111111111, 222222222}) {
    status.identity->display_id = display;
    engine->status_tx.send(status);
    for (auto& l : events_until(std::to_string(display))) seen.push_back(std::move(l));
  }
  auto count = [&](const std::string& line) { return std::count(seen.begin(), seen.end(), line); };
  EXPECT_EQ(count(R"({"event":"inbound","session":"e1","phase":"closed","peer":"dv_p","intent":"control","requested":"control","authz":"manual","cause":"peer"})"), 1);
  EXPECT_EQ(count(R"({"event":"inbound","session":"e2","phase":"closed","peer":"dv_p","intent":"control","requested":"control","authz":"manual","cause":"rejected"})"), 1);
  EXPECT_EQ(count(R"({"event":"inbound","session":"e3","phase":"closed","peer":"dv_p","intent":"control","requested":"control","authz":"manual","cause":"rejected"})"), 1);
  EXPECT_EQ(count(R"x({"event":"state","session":"s1","sid":"sid-1","state":"cerrada motivo=Local(\"cerrada\")"})x"), 1);
  std::size_t finals = 0;
  for (const auto& l : seen) finals += l.find("closed") != std::string::npos || l.find("cerrada") != std::string::npos;
  EXPECT_EQ(finals, 4u) << ::testing::PrintToString(seen);
  EXPECT_TRUE(finish().ok());
}

// The service refuses unattended access when the access check runs (here
// when hosting comes back from the agent): the device shows the refusal's
// code while the password stays loaded.
TEST_F(AppSession, RefusedUnattendedAccessShowsOnTheDevice) {
  start();
  EXPECT_EQ(exchange(R"({"cmd":"resume"})"), Lines{});
  auto engine = starter_->engines.at(0);
  EXPECT_EQ(exchange(R"({"cmd":"access_password","password":"correct horse"})"),
            Lines{R"({"event":"access","op":"set","ok":true})"});
  {
    std::lock_guard lock(engine->mu);
    engine->unattended_refusal = api::UnattendedRejection::DeviceInOtherOrg;
  }
  core::CoreStatus status;
  status.state = core::device_state::Online{};
  status.identity = core::StatusIdentity{"dv_a", 123456789, 0};
  engine->status_tx.send(status);
  send_raw(R"({"cmd":"yield","on":true})" "\n" R"({"cmd":"yield","on":false})" "\n");
  const std::string refused = R"("access":{"active":true,"mode":"control","problem":"device_in_other_org"})";
  for (;;) {
    auto l = read_line();
    ASSERT_TRUE(l) << "no device event with the refusal";
    if (l->starts_with(R"({"event":"device")") && l->find(refused) != std::string::npos) break;
  }
  EXPECT_TRUE(fsys::exists(dir_ / "data" / core::kPasswordFile));
  EXPECT_TRUE(finish().ok());
}

TEST_F(AppSession, CaptureProbeThatNeverAnswers) {
  desktop_->hold_probes(true);
  start();
  EXPECT_EQ(exchange(R"({"cmd":"resume"})"), Lines{});
  auto engine = starter_->engines.at(0);
  // The ticker and the probe's limit sleep on the clock.
  while (clock_->sleepers() < 2) std::this_thread::yield();
  clock_->advance(kProbeLimit - std::chrono::seconds(1));
  exchange("");
  EXPECT_EQ(engine->host_sets, 0);
  clock_->advance(std::chrono::seconds(1));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (engine->host_sets == 0 && std::chrono::steady_clock::now() < give_up) exchange("");
  EXPECT_EQ(engine->host_sets, 1);
  EXPECT_FALSE(engine->host_on);  // hosting stays off
  // The late answer is dropped; the next host command starts a new probe.
  desktop_->hold_probes(false);
  EXPECT_EQ(exchange(R"({"cmd":"host","allow":true})"), Lines{});
  while (!engine->host_on && std::chrono::steady_clock::now() < give_up) exchange("");
  EXPECT_TRUE(engine->host_on);
  EXPECT_EQ(desktop_->captures, 2);
  EXPECT_TRUE(finish().ok());
}

TEST_F(AppSession, HostFileThatCannotBeWritten) {
  start();
  fsys::create_directories(dir_ / "data" / kHostFile / "in-the-way");
  auto events = exchange(R"({"cmd":"host","allow":false})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"({"event":"error","message":"no se pudo guardar host.json: )")) << events[0];
  events = exchange(R"({"cmd":"access_mode","mode":"view"})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"({"event":"access","op":"mode","ok":false,"code":"failed","message":"no se pudo guardar host.json: )"))
      << events[0];
  EXPECT_TRUE(finish().ok());
}

TEST_F(AppSession, BadBytesEndTheSidecarWithAnError) {
  start();
  send_raw("\xFF\xFE\n");
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = std::move(*run_.get());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(text(r.error()).starts_with("entrada/salida del socket: "));
  ::close(fd_);
  fd_ = -1;
}

}  // namespace
}  // namespace varko::sidecar
