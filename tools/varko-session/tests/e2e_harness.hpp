// The harness of the tests that run varko-session programs against the
// stand-in service program on a private X server: the programs, their apps'
// control connections and video sockets, and the service itself.
#pragma once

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

namespace varko::e2e {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kWait = 40s;

// Waits up to the deadline for `fd` to become readable; whether it did.
inline bool readable_by(int fd, Clock::time_point deadline) {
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
      // The program starts with none of the test's descriptors, so that what
      // it holds is what it opened.
      ::close_range(3, ~0U, 0);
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
  pid_t pid() const { return pid_; }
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
inline int connect_unix(const fsys::path& p) {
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

inline std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is(json::Value::Kind::String) ? f->as_string() : std::string();
}

inline bool is(const json::Value& v, std::string_view event) { return str(v, "event") == event; }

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
  // Waits until `holds` is true of all the events so far; whether it was in
  // time.
  bool until(const std::function<bool(const std::vector<json::Value>&)>& holds, std::chrono::seconds limit = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return holds(events_); });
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

inline bool read_exact(int fd, void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    const auto got = ::read(fd, b, n);
    if (got <= 0) return false;
    b += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline std::optional<VideoRecord> read_record(int fd) {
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
  std::string signal;  // the signalling URL, when not the service's
  // The text of ~/.config/user-dirs.dirs: with it the program finds its
  // download folder as on a desktop; without it, the test names the folder.
  std::optional<std::string> user_dirs;
  std::optional<rt::testing::ClockFile> clock;
  std::optional<std::string> display;  // DISPLAY, when not the test's own server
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

  // Points an app's session layer, and the sidecars it starts, at this
  // suite's stand-in, with a HOME and a data folder of its own under the
  // suite's folder (`name`-home, `name`-datos). Returns the HOME.
  fsys::path app_environment(const std::string& name) {
    ::setenv("VK_ICE_ADDRESSES", "127.0.0.1", 1);
    ::setenv("VK_TEST_SERVICE", (root_ / "servicio" / "servicio.json").c_str(), 1);
    ::setenv("VK_SESSION_SIDECAR", VARKO_SESSION_BIN, 1);
    ::setenv("VK_X11_CAPTURE_HELPER", VARKO_CAPTURE_HELPER, 1);
    ::setenv("VK_TLS_PINS", info_["pins"].c_str(), 1);
    ::setenv("SSL_CERT_FILE", info_["ca_file"].c_str(), 1);
    const fsys::path home = root_ / (name + "-home");
    fsys::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("VK_DATA_DIR", (root_ / (name + "-datos")).c_str(), 1);
    return home;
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
                                  s.signal.empty() ? info_["signal"] : s.signal,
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
    if (s.display) env.emplace_back("DISPLAY", *s.display);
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

  // Sets the host's access password; whether the service took it.
  bool set_access_password(App& host, const std::string& password) {
    host.send(R"({"cmd":"access_password","password":")" + password + R"("})");
    auto access = host.wait([](const json::Value& e) { return is(e, "access"); });
    EXPECT_TRUE(access) << "answered";
    if (access && !access->find("ok")->as_bool()) ADD_FAILURE() << str(*access, "message");
    return access && access->find("ok")->as_bool();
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

}  // namespace varko::e2e
