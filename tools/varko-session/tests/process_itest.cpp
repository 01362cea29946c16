// The varko-session program itself: command-line errors, exit codes, the
// listen line of TCP mode and the ways it stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fsys = std::filesystem;

constexpr const char* kRootKey = "k1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output
  int err = -1;  // standard error
};

Child spawn(const std::vector<std::string>& args, std::optional<std::string> token,
            const char* program = VARKO_SESSION_BIN) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    if (token) {
      ::setenv("VK_SESSION_TOKEN", token->c_str(), 1);
    } else {
      ::unsetenv("VK_SESSION_TOKEN");
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return Child{pid, out[0], err[0]};
}

// Exit status, or -1 when the child did not end within ten seconds (it is
// then killed).
int wait_exit(Child& c) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(c.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      return -1;
    }
    std::this_thread::yield();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

std::string read_line(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

int connect_unix(const fsys::path& p) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    ::close(fd);
    std::this_thread::yield();
  }
  return -1;
}

void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() /
           ("varko-prog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }

  std::vector<std::string> base(std::vector<std::string> more = {}) {
    std::vector<std::string> a{"--data", (dir_ / "data").string(), "--api", "https://127.0.0.1:1", "--signal",
                               "wss://127.0.0.1:1", "--root", kRootKey};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  fsys::path dir_;
};

TEST_F(Program, BadCommandLines) {
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> token;
    std::string message;
  };
  const std::string sock = (dir_ / "c.sock").string();
  const Row rows[] = {
      {{}, {}, "falta --data"},
      {{"--api", "a"}, {}, "falta --data"},
      {{"--data"}, {}, "--data sin valor"},
      {{"--data=/tmp"}, {}, "argumento inesperado: --data=/tmp"},
      {{"--files-dir", "relativa"}, {}, "--files-dir debe ser una ruta absoluta"},
      {base(), {}, "falta --socket"},
      {base({"--tcp"}), {}, "--tcp necesita el secreto de la app en VK_SESSION_TOKEN (32 caracteres o más)"},
      {base({"--tcp"}), std::string(31, 's'), "--tcp necesita el secreto de la app en VK_SESSION_TOKEN (32 caracteres o más)"},
      {base({"--tcp"}), std::string(257, 's'), "el secreto de la app en VK_SESSION_TOKEN debe tener de 32 a 256 bytes"},
  };
  for (const Row& row : rows) {
    Child c = spawn(row.args, row.token);
    EXPECT_EQ(wait_exit(c), 2);
    EXPECT_EQ(drain(c.err), row.message + "\n");
    ::close(c.out);
  }
  EXPECT_FALSE(fsys::exists(sock));

  // --help, wherever it stands, prints the usage on standard output and ends
  // well; as an option's value it is that value.
  for (const auto& args : {std::vector<std::string>{"--help"}, base({"--help", "--socket", sock})}) {
    Child c = spawn(args, std::nullopt);
    EXPECT_EQ(wait_exit(c), 0);
    const std::string out = drain(c.out);
    EXPECT_TRUE(out.starts_with("uso: varko-session --data DIR")) << out;
    EXPECT_NE(out.find("--video-socket RUTA"), std::string::npos) << out;
    EXPECT_EQ(drain(c.err), "");
  }
  Child value = spawn({"--data", "--help"}, std::nullopt);
  EXPECT_EQ(wait_exit(value), 2);
  EXPECT_EQ(drain(value.err), "falta --api\n");
  ::close(value.out);
  EXPECT_FALSE(fsys::exists(sock));
}

// This build takes the service's pins from VK_TLS_PINS; a value that is not
// a pin list ends the program before it listens.
TEST_F(Program, BadTestPinsAreRefused) {
#ifndef VARKO_TEST_HOOKS
  GTEST_SKIP() << "this build has no test hooks (VARKO_TEST_HOOKS)";
#endif
  ::setenv("VK_TLS_PINS", "no-es-un-pin", 1);
  Child c = spawn(base({"--socket", (dir_ / "c.sock").string()}), std::nullopt);
  ::unsetenv("VK_TLS_PINS");
  EXPECT_EQ(wait_exit(c), 2);
  EXPECT_EQ(drain(c.err), "VK_TLS_PINS: configuración TLS: pin no válido: \"no-es-un-pin\"\n");
  ::close(c.out);
  EXPECT_FALSE(fsys::exists(dir_ / "c.sock"));
}

// A build without the test hooks refuses to start with one set, before it
// listens, instead of quietly running on its built-in settings.
TEST_F(Program, BuildWithoutTestHooksRefusesThem) {
  struct Row {
    const char* hook;
    std::string message;
  };
  const Row rows[] = {
      {"VK_TLS_PINS", "VK_TLS_PINS: sólo existe en builds de pruebas; éste usa los pins embebidos"},
      {"VK_ICE_ADDRESSES", "VK_ICE_ADDRESSES sólo existe en builds de pruebas"},
      {"VK_TEST_CLOCK", "VK_TEST_CLOCK sólo existe en builds de pruebas"},
  };
  const fsys::path sock = dir_ / "c.sock";
  for (const Row& row : rows) {
    ::setenv(row.hook, (dir_ / "gancho").c_str(), 1);
    Child c = spawn(base({"--socket", sock.string()}), std::nullopt, VARKO_SESSION_NO_HOOKS_BIN);
    ::unsetenv(row.hook);
    EXPECT_EQ(wait_exit(c), 2) << row.hook;
    EXPECT_EQ(drain(c.err), row.message + "\n");
    ::close(c.out);
    EXPECT_FALSE(fsys::exists(sock)) << row.hook;
  }
}

TEST_F(Program, StartUpFailuresAfterTheSockets) {
  const fsys::path sock = dir_ / "c.sock";
  Child bad_root = spawn({"--data", (dir_ / "d").string(), "--api", "a", "--signal", "s", "--root", "roto", "--socket",
                          sock.string()},
                         std::nullopt);
  EXPECT_EQ(wait_exit(bad_root), 1);
  EXPECT_NE(drain(bad_root.err).find("error: --root es kid:clave\n"), std::string::npos);
  EXPECT_TRUE(fsys::exists(sock));  // the socket was already bound
  ::close(bad_root.out);

  fsys::create_directories(dir_ / "folder" / "x");
  Child folder = spawn(base({"--socket", (dir_ / "folder").string()}), std::nullopt);
  EXPECT_EQ(wait_exit(folder), 1);
  EXPECT_NE(drain(folder.err).find("error: socket " + (dir_ / "folder").string() + ": "), std::string::npos);
  ::close(folder.out);
}

TEST_F(Program, TcpModeAnnouncesItsPortsAndTakesTheSecret) {
  const std::string token(40, 't');
  Child c = spawn(base({"--tcp", "--socket", "/ignored"}), token);
  const std::string line = read_line(c.out);
  ASSERT_TRUE(line.starts_with(R"({"listen":{"control":)")) << line;
  ASSERT_TRUE(line.ends_with(R"(,"video":null}})")) << line;
  const int port = std::stoi(line.substr(std::strlen(R"({"listen":{"control":)")));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  send_all(fd, token + "\n" + R"({"cmd":"logout"})" + "\n");
  EXPECT_EQ(read_line(fd), R"({"event":"state","state":"logged_out"})");
  ::shutdown(fd, SHUT_WR);  // the app goes away: a normal end
  EXPECT_EQ(wait_exit(c), 0);
  EXPECT_NE(drain(c.err).find("app desconectada, sidecar parando"), std::string::npos);
  ::close(fd);
  ::close(c.out);
  EXPECT_FALSE(fsys::exists("/ignored"));
}

TEST_F(Program, VideoListeners) {
  // TCP mode with a video listener announces both ports.
  Child tcp = spawn(base({"--tcp", "--tcp-video"}), std::string(32, 'v'));
  const std::string line = read_line(tcp.out);
  EXPECT_TRUE(line.starts_with(R"({"listen":{"control":)")) << line;
  EXPECT_EQ(line.find("null"), std::string::npos) << line;
  const int port = std::stoi(line.substr(std::strlen(R"({"listen":{"control":)")));
  int app = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(app, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  send_all(app, std::string(32, 'v') + "\n");
  ::shutdown(app, SHUT_WR);
  EXPECT_EQ(wait_exit(tcp), 0);
  ::close(app);
  ::close(tcp.out);
  ::close(tcp.err);

  // Unix mode: the video socket is private too and takes the app's connection.
  const fsys::path video = dir_ / "v.sock";
  Child c = spawn(base({"--socket", (dir_ / "c.sock").string(), "--video-socket", video.string()}), std::nullopt);
  int fd = connect_unix(video);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fsys::status(video).permissions() & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);
  int control = connect_unix(dir_ / "c.sock");
  ASSERT_GE(control, 0);
  ::shutdown(control, SHUT_WR);
  EXPECT_EQ(wait_exit(c), 0);
  EXPECT_FALSE(fsys::exists(video)) << "a normal end removes the socket files";
  EXPECT_FALSE(fsys::exists(dir_ / "c.sock"));
  ::close(fd);
  ::close(control);
  ::close(c.out);
  ::close(c.err);
}

TEST_F(Program, SignalsAndBadBytes) {
  const fsys::path sock = dir_ / "c.sock";
  for (int sig : {SIGTERM, SIGINT}) {
    Child c = spawn(base({"--socket", sock.string()}), std::nullopt);
    int fd = connect_unix(sock);
    ASSERT_GE(fd, 0);
    send_all(fd, R"({"cmd":"logout"})" "\n");
    EXPECT_EQ(read_line(fd), R"({"event":"state","state":"logged_out"})");  // the loop is running
    ::kill(c.pid, sig);
    EXPECT_EQ(wait_exit(c), 0) << sig;
    EXPECT_FALSE(fsys::exists(sock)) << "a normal end removes the socket file";
    EXPECT_NE(drain(c.err).find("app desconectada, sidecar parando"), std::string::npos);
    ::close(fd);
    ::close(c.out);
  }
  Child c = spawn(base({"--socket", sock.string()}), std::nullopt);
  int fd = connect_unix(sock);
  ASSERT_GE(fd, 0);
  send_all(fd, "\xC3\x28\n");
  EXPECT_EQ(wait_exit(c), 1);
  EXPECT_NE(drain(c.err).find("error: entrada/salida del socket: "), std::string::npos);
  ::close(fd);
  ::close(c.out);
}

// An X server that accepts connections and never answers (XOpenDisplay
// waits on it for ever): the program still answers every command.
TEST_F(Program, AHungDisplayDoesNotStopTheCommands) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string display;
  for (int n = 100; n < 200 && display.empty(); ++n) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 16) == 0) {
      display = "127.0.0.1:" + std::to_string(n);
    }
  }
  ASSERT_FALSE(display.empty());
  const char* saved = std::getenv("DISPLAY");
  const std::string before = saved ? saved : "";
  ::setenv("DISPLAY", display.c_str(), 1);
  const fsys::path sock = dir_ / "c.sock";
  Child c = spawn(base({"--socket", sock.string()}), std::nullopt);
  if (saved) {
    ::setenv("DISPLAY", before.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  int fd = connect_unix(sock);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    send_all(fd, R"({"cmd":"control_request"})" "\n" R"({"cmd":"logout"})" "\n");
    EXPECT_EQ(read_line(fd), R"({"event":"state","state":"logged_out"})") << i;
  }
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c), 0);
  ::close(fd);
  ::close(c.out);
  ::close(c.err);
  ::close(listener);
}

}  // namespace
