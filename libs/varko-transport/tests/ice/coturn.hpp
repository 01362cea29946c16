// A TURN server for tests: Debian's coturn, started on free loopback ports
// with one static test user, writing only inside its own temporary folder,
// and stopped (SIGTERM, then SIGKILL) when the object goes, also when a test
// fails half-way. A test process that dies without unwinding (a sanitizer's
// abort, a crash) takes its servers with it: they get SIGKILL when the thread
// that started them ends, which is the test's main thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace varko::testing {

class Coturn {
 public:
  static constexpr const char* kUser = "varko";
  static constexpr const char* kPassword = "clave-de-prueba";
  static constexpr const char* kRealm = "varko.test";

  struct Options {
    bool udp = true;  // client listeners over UDP
    bool tcp = true;  // client listeners over TCP
    // Listening and relayed address; two servers on different loopback
    // addresses give an agent two distinct relay candidates.
    std::string ip = "127.0.0.1";
    bool log_sessions = false;  // every allocation made and deleted, in the log
  };

  // Empty when turnserver cannot be started; `why` says what failed.
  static std::unique_ptr<Coturn> start(Options opt, std::string* why = nullptr) {
    std::unique_ptr<Coturn> t(new Coturn());
    char dir[] = "/tmp/varko-coturn-XXXXXX";
    if (!mkdtemp(dir)) return fail(why, "mkdtemp");
    t->dir_ = dir;
    t->ip_ = opt.ip;
    t->port_ = free_port();
    t->relay_min_ = static_cast<std::uint16_t>(20000 + std::random_device{}() % 30000);
    const unsigned relay_base = t->relay_min_;
    const std::string d = t->dir_.string();
    // util-linux's setpriv (always installed) sets the parent-death signal
    // and runs turnserver in the same process.
    std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL", "--", "turnserver",
                                     "-n",
                                     "--listening-ip=" + opt.ip,
                                     "--relay-ip=" + opt.ip,
                                     "--listening-port=" + std::to_string(t->port_),
                                     "--min-port=" + std::to_string(relay_base),
                                     "--max-port=" + std::to_string(relay_base + 199),
                                     "--allow-loopback-peers",
                                     "--no-cli",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--lt-cred-mech",
                                     std::string("--user=") + kUser + ":" + kPassword,
                                     std::string("--realm=") + kRealm,
                                     "--log-file=" + d + "/turn.log",
                                     "--simple-log",
                                     "--no-stdout-log",
                                     "--pidfile=" + d + "/turn.pid",
                                     "--userdb=" + d + "/turndb"};
    if (opt.log_sessions) args.push_back("--verbose");
    if (!opt.udp) args.push_back("--no-udp");
    if (!opt.tcp) args.push_back("--no-tcp");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = d + "/stdout.txt";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawnp(&t->pid_, "setpriv", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      t->pid_ = -1;
      return fail(why, "posix_spawnp turnserver");
    }
    // The child is ours and not yet reaped, so its pid names it. (Through
    // syscall: the C library's header for pidfd_open is not usable from C++.)
    t->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, t->pid_, 0));
    if (t->pidfd_ < 0) return fail(why, "pidfd_open turnserver");
    // Ready once it answers a STUN binding request (UDP) or accepts (TCP);
    // between tries the wait is on its exit, so a server that dies at start
    // fails the start at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (opt.udp ? t->answers_stun() : t->accepts_tcp()) return t;
      if (t->exited(std::chrono::milliseconds(20))) return fail(why, "turnserver terminó al arrancar");
    }
    return fail(why, "turnserver no respondió");
  }

  ~Coturn() { stop(); }

  std::uint16_t port() const { return port_; }
  std::string udp_url() const { return "turn:" + ip_ + ":" + std::to_string(port_) + "?transport=udp"; }
  std::string tcp_url() const { return "turn:" + ip_ + ":" + std::to_string(port_) + "?transport=tcp"; }
  std::string stun_url() const { return "stun:" + ip_ + ":" + std::to_string(port_); }
  bool running() const { return pid_ > 0; }
  // The server's log so far.
  std::string log() const {
    std::ifstream f(dir_ / "turn.log");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Allocations made and deleted so far, read from the log (log_sessions).
  struct Allocations {
    int made = 0;
    int deleted = 0;
    int live() const { return made - deleted; }
  };
  Allocations allocations() const {
    const std::string text = log();
    auto count = [&](std::string_view what) {
      int n = 0;
      for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
      return n;
    };
    return {count(": new, realm="), count(": delete: realm=")};
  }
  // Whether "ip:port" is one of this server's relayed addresses.
  bool relays(const std::string& addr) const {
    const auto colon = addr.rfind(':');
    const auto port = static_cast<unsigned>(std::stoul(addr.substr(colon + 1)));
    return addr.substr(0, colon) == ip_ && port >= relay_min_ && port < relay_min_ + 200u;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!exited(std::chrono::seconds(3))) kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (pidfd_ >= 0) {
      close(pidfd_);
      pidfd_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

 private:
  Coturn() = default;

  static std::unique_ptr<Coturn> fail(std::string* why, const char* what) {
    if (why) *why = what;
    return nullptr;
  }

  static std::uint16_t free_port() {
    // A port free for both TCP and UDP on loopback at this moment.
    for (;;) {
      const int t = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
      getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
      const int u = socket(AF_INET, SOCK_DGRAM, 0);
      const bool udp_free = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(u);
      close(t);
      if (udp_free) return ntohs(a.sin_port);
    }
  }

  sockaddr_in server() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
    a.sin_port = htons(port_);
    return a;
  }

  bool answers_stun() const {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto a = server();
    sendto(s, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{s, POLLIN, 0};
    const bool ok = poll(&p, 1, 100) == 1;
    close(s);
    return ok;
  }

  bool accepts_tcp() const {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    auto a = server();
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

  // Waits up to `limit` for the server to exit (its pidfd turns readable);
  // whether it has. It is reaped by stop().
  bool exited(std::chrono::milliseconds limit) const {
    if (pidfd_ < 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t relay_min_ = 0;
  std::string ip_;
  std::filesystem::path dir_;
};

}  // namespace varko::testing
