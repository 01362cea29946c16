// Two varko-session programs against the stand-in service program, driven over
// their real control and video sockets as the desktop app drives them: both
// sign in, the viewer opens sessions by the host's display ID, the host's user
// answers them (or its access password does), the host's X screen arrives on
// the viewer's video socket, and sessions end from either side, by the app
// going away and by SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varko/base/json.hpp"
#include "varko/capture/testing/screen.hpp"
#include "varko/input/testing/xvfb.hpp"
#include "varko/rt/testing/shared_clock.hpp"

namespace varko {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 40s;

// Waits up to the deadline for `fd` to become readable; whether it did.
bool readable_by(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && Clock::now() < deadline) continue;  // a deadline further than one poll
    return false;
  }
}

// Changes in one folder (inotify), so that a test waits for the file another
// program makes there instead of looking for it again and again.
class FolderWatch {
 public:
  explicit FolderWatch(const fsys::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Waits for the next change until the deadline; whether one came.
  bool next(Clock::time_point deadline) {
    if (fd_ < 0 || !readable_by(fd_, deadline)) return false;
    char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {
    }
    return true;
  }
  // Whether `ready()` holds by the deadline; it is checked again after each
  // change.
  bool until(const std::function<bool()>& ready, Clock::time_point deadline) {
    while (!ready()) {
      if (!next(deadline)) return ready();
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// A child program that dies with the test and is killed by its owner at the
// latest.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env,
        const fsys::path& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // The child is not reaped before its owner waits, so its pid names it.
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit code, -1 when it did not end in time (it is then killed), -2
  // when a signal ended it.
  int wait_exit(std::chrono::seconds limit = 20s) {
    int status = 0;
    // The pidfd turns readable when the child exits.
    const bool ended = pidfd_ >= 0 && readable_by(pidfd_, Clock::now() + limit);
    if (!ended) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// Connects to a program's socket once it is there (its folder is watched for
// it). The file appears when the program binds, a moment before it listens:
// a connect refused in that moment is tried again after the folder's next
// change or 10 ms, nothing announcing the listen itself.
int connect_unix(const fsys::path& p) {
  const auto give_up = Clock::now() + 20s;
  FolderWatch folder(p.parent_path());
  if (!folder.ok()) return -1;
  for (;;) {
    if (folder.until([&] { return fsys::exists(p); }, give_up)) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
      ::close(fd);
    }
    if (Clock::now() >= give_up) return -1;
    (void)folder.next(std::min(give_up, Clock::now() + 10ms));
  }
}

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is(json::Value::Kind::String) ? f->as_string() : std::string();
}

bool is(const json::Value& v, std::string_view event) { return str(v, "event") == event; }

// The app's side of one control connection: command lines out, every event
// line kept in order.
class App {
 public:
  explicit App(const fsys::path& socket) : fd_(connect_unix(socket)) {
    reader_ = std::thread([this] { read_loop(); });
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() {
    disconnect();
    reader_.join();
  }

  bool connected() const { return fd_ >= 0; }
  void send(std::string line) {
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Closes the app's side: the sidecar sees the end of its input.
  void disconnect() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // The first event at or after the cursor that satisfies `pred`; the cursor
  // moves past it. None after the wait.
  std::optional<json::Value> wait(const std::function<bool(const json::Value&)>& pred, std::chrono::seconds limit = kWait) {
    std::unique_lock lock(mu_);
    const auto give_up = Clock::now() + limit;
    for (;;) {
      for (std::size_t i = cursor_; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          cursor_ = i + 1;
          return events_[i];
        }
      }
      if (closed_ || cv_.wait_until(lock, give_up) == std::cv_status::timeout) {
        for (std::size_t i = cursor_; i < events_.size(); ++i) {
          if (pred(events_[i])) {
            cursor_ = i + 1;
            return events_[i];
          }
        }
        return std::nullopt;
      }
    }
  }
  // Whether the sidecar closed the connection within the limit.
  bool wait_closed(std::chrono::seconds limit = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }
  std::string transcript() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += "  " + l + "\n";
    return out;
  }

 private:
  void read_loop() {
    if (fd_ < 0) {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
      return;
    }
    std::string buf;
    char chunk[65536];
    for (;;) {
      const auto n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl = 0;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        auto v = json::parse(line);
        std::lock_guard lock(mu_);
        lines_.push_back(line);
        if (v) events_.push_back(std::move(*v));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    ::close(fd_);
    fd_ = -1;
    cv_.notify_all();
  }

  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> events_;
  std::vector<std::string> lines_;
  std::size_t cursor_ = 0;
  bool closed_ = false;
  std::thread reader_;
};

// One record of the video socket.
struct VideoRecord {
  bool key = false;
  std::uint64_t pts = 0;
  std::string session;
  std::vector<std::uint8_t> au;
};

bool read_exact(int fd, void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    const auto got = ::read(fd, b, n);
    if (got <= 0) return false;
    b += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<VideoRecord> read_record(int fd) {
  std::uint8_t head[13];
  if (!read_exact(fd, head, sizeof head)) return std::nullopt;
  std::uint32_t len = 0;
  for (int i = 3; i >= 0; --i) len = (len << 8) | head[i];
  VideoRecord r;
  r.key = head[4] != 0;
  for (int i = 12; i >= 5; --i) r.pts = (r.pts << 8) | head[i];
  std::uint8_t n = 0;
  if (!read_exact(fd, &n, 1)) return std::nullopt;
  r.session.resize(n);
  if (!read_exact(fd, r.session.data(), n)) return std::nullopt;
  r.au.resize(len);
  if (!read_exact(fd, r.au.data(), len)) return std::nullopt;
  return r;
}

// One varko-session program with its app connected, and the clock through
// which the test moves the program's time, when it has one.
struct Sidecar {
  fsys::path dir;
  // The text of ~/.config/user-dirs.dirs: with it the program finds its
  // download folder as on a desktop; without it, the test names the folder.
  std::optional<std::string> user_dirs;
  std::optional<rt::testing::ClockFile> clock;
  std::unique_ptr<Child> child;
  std::unique_ptr<App> app;
};

class SidecarE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    input::testing::shared_display();
    capture::testing::draw_blocks();
    root_ = fsys::temp_directory_path() / ("varko-sidecar-e2e-" + std::to_string(::getpid()));
    fsys::remove_all(root_);
    fsys::create_directories(root_ / "servicio");
    const fsys::path info_file = root_ / "servicio" / "servicio.json";
    // The program writes the file whole under another name and renames it.
    FolderWatch folder(info_file.parent_path());
    ASSERT_TRUE(folder.ok());
    service_ = std::make_unique<Child>(
        std::vector<std::string>{VARKO_SERVICE_PROGRAM, "--info", info_file.string()},
        std::vector<std::pair<std::string, std::string>>{}, root_ / "servicio" / "log");
    if (!folder.until([&] { return fsys::exists(info_file); }, Clock::now() + 20s)) return;
    std::ifstream in(info_file);
    std::stringstream text;
    text << in.rdbuf();
    auto info = json::parse(text.str());
    if (!info) return;
    for (const char* key : {"api", "signal", "root", "sig", "ca_file", "pins"}) info_[key] = str(*info, key);
  }
  static void TearDownTestSuite() {
    if (service_) {
      service_->signal(SIGTERM);
      service_->wait_exit();
      service_.reset();
    }
    fsys::remove_all(root_);
  }

  void SetUp() override { ASSERT_FALSE(info_["api"].empty()) << "the stand-in service did not start"; }
  void TearDown() override {
    if (!HasFailure()) return;
    for (auto* s : {&host_, &viewer_}) {
      if (s->app) std::cerr << s->dir.filename() << " events:\n" << s->app->transcript();
      std::ifstream log(s->dir / "log");
      std::cerr << s->dir.filename() << " log:\n" << log.rdbuf() << "\n";
    }
  }

  // Starts a sidecar with its own state folder and connects its app; with
  // `clock`, the program runs on a clock that the test moves.
  void start(Sidecar& s, const std::string& name, bool video, bool clock = false) {
    static int n = 0;
    s.dir = root_ / (name + "-" + std::to_string(++n));
    fsys::create_directories(s.dir);
    if (clock) {
      auto file = rt::testing::ClockFile::create(s.dir / "reloj");
      ASSERT_TRUE(file) << file.error();
      s.clock = std::move(*file);
    }
    if (s.user_dirs) {
      fsys::create_directories(s.dir / ".config");
      std::ofstream(s.dir / ".config" / "user-dirs.dirs") << *s.user_dirs;
    }
    launch(s, video);
  }

  // Starts the program again on the state folder of an earlier one.
  void launch(Sidecar& s, bool video) {
    std::vector<std::string> args{VARKO_SESSION_BIN,
                                  "--data",
                                  (s.dir / "datos").string(),
                                  "--api",
                                  info_["api"],
                                  "--signal",
                                  info_["signal"],
                                  "--root",
                                  info_["root"],
                                  "--sig",
                                  info_["sig"],
                                  "--socket",
                                  (s.dir / "c.sock").string()};
    if (!s.user_dirs) {
      args.push_back("--files-dir");
      args.push_back((s.dir / "recibidos").string());
    }
    if (video) {
      args.push_back("--video-socket");
      args.push_back((s.dir / "v.sock").string());
    }
    std::vector<std::pair<std::string, std::string>> env{{"SSL_CERT_FILE", info_["ca_file"]},
                                                         {"VK_TLS_PINS", info_["pins"]},
                                                         {"VK_ICE_ADDRESSES", "127.0.0.1"},
                                                         {"VK_X11_CAPTURE_HELPER", VARKO_CAPTURE_HELPER},
                                                         {"HOME", s.dir.string()},
                                                         {"XDG_CONFIG_HOME", (s.dir / ".config").string()}};
    if (s.clock) env.emplace_back("VK_TEST_CLOCK", s.clock->path().string());
    s.child = std::make_unique<Child>(std::move(args), env, s.dir / "log");
    // The video socket is bound before the control socket: once the app is
    // connected, the video socket is there.
    s.app = std::make_unique<App>(s.dir / "c.sock");
    ASSERT_TRUE(s.app->connected());
  }

  // Signs in and waits for the device to be ready; its display ID.
  std::string sign_in(Sidecar& s, const std::string& email, const std::string& password) {
    s.app->send(R"({"cmd":"login","email":")" + email + R"(","password":")" + password + R"("})");
    auto online = s.app->wait([](const json::Value& e) { return is(e, "state") && str(e, "state") == "online"; });
    EXPECT_TRUE(online) << "signed in";
    auto ready = s.app->wait([](const json::Value& e) {
      const json::Value* r = e.find("ready");
      return is(e, "device") && r != nullptr && r->as_bool();
    });
    EXPECT_TRUE(ready) << "the device is ready for incoming sessions";
    return ready ? str(*ready, "display_id") : std::string();
  }

  // The next state text of the viewer's app session `id`.
  std::string next_state(App& app, const std::string& id, const std::string& prefix) {
    auto e = app.wait([&](const json::Value& v) {
      return is(v, "state") && str(v, "session") == id && str(v, "state").starts_with(prefix);
    });
    return e ? str(*e, "state") : std::string("(ninguno)");
  }

  std::optional<json::Value> inbound(App& app, const std::string& phase) {
    return app.wait([&](const json::Value& v) { return is(v, "inbound") && str(v, "phase") == phase; });
  }

  // Reads records from the viewer's video socket until `count` key-started
  // records of session `id` came.
  static std::size_t video_records(const fsys::path& socket, const std::string& id, std::size_t count) {
    const int fd = connect_unix(socket);
    if (fd < 0) return 0;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t got = 0;
    bool started = false;
    while (got < count) {
      auto r = read_record(fd);
      if (!r) break;
      if (r->session != id) continue;
      if (!started && !r->key) continue;  // joined mid-stream
      started = true;
      const bool annexb = r->au.size() > 4 && r->au[0] == 0 && r->au[1] == 0;
      if (annexb) ++got;
    }
    ::close(fd);
    return got;
  }

  static inline fsys::path root_;
  static inline std::unique_ptr<Child> service_;
  static inline std::map<std::string, std::string> info_;
  Sidecar host_;
  Sidecar viewer_;
};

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
#ifndef VARKO_TEST_CLOCK
  GTEST_SKIP() << "this build has no test clock (VARKO_TEST_CLOCK)";
#endif
  start(host_, "anfitrion", false, true);
  start(viewer_, "visor", true);
  const std::string display = sign_in(host_, "ana@example.test", "clave-ana");
  ASSERT_EQ(display.size(), 9u);
  sign_in(viewer_, "ana@example.test", "clave-ana");
  App& host = *host_.app;
  App& viewer = *viewer_.app;

  host.send(R"({"cmd":"access_password","password":"contraseña-larga"})");
  auto access = host.wait([](const json::Value& e) { return is(e, "access"); });
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->find("ok")->as_bool()) << str(*access, "message");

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
  host_.app->send(R"({"cmd":"access_password","password":"contraseña-larga"})");
  auto access = host_.app->wait([](const json::Value& e) { return is(e, "access"); });
  ASSERT_TRUE(access);
  ASSERT_TRUE(access->find("ok")->as_bool()) << str(*access, "message");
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

}  // namespace
}  // namespace varko
