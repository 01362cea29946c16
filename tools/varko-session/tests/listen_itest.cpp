// Listeners on real sockets: unix sockets for this user only, TCP with the
// app's secret, and the control line reader.
#include "varko/rt/testing/eventually.hpp"
#include "varko/sidecar/listen.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "varko/sidecar/line_reader.hpp"

namespace varko::sidecar {
namespace {

namespace fsys = std::filesystem;

class Listeners : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() /
           ("varko-sidecar-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // Starts `t` on the runtime; the future holds its result.
  template <class T>
  struct Started {
    std::future<std::optional<T>> f;
    T get() { return std::move(*f.get()); }
    std::future_status wait_for(std::chrono::milliseconds d) { return f.wait_for(d); }
  };
  template <class T>
  Started<T> spawn(rt::Task<T> t) {
    return {asio::co_spawn(rt_.executor(), rt::detail::optional_of(std::move(t)), asio::use_future)};
  }

  static int unix_connect(const fsys::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static int tcp_connect(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  }
  static void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // True when the peer closed the connection (read gives end of stream).
  static bool closed_by_peer(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  }

  // Runs `body` in a child process that has become the user "nobody"; its
  // exit status is the result.
  static int as_nobody(const std::function<int()>& body) {
    passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
      ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

  rt::Runtime rt_{2, 1};
  fsys::path dir_;
};

TEST_F(Listeners, UnixSocketIsPrivateAndReplacesAFile) {
  const fsys::path path = dir_ / "control.sock";
  { std::ofstream(path) << "old"; }
  ::umask(0);
  auto l = Escucha::bind(rt_.executor(), path);
  ::umask(022);
  ASSERT_TRUE(l.ok()) << l.error();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(l->puerto().has_value());

  // A folder in the way is not removed.
  const fsys::path folder = dir_ / "folder";
  fsys::create_directories(folder / "x");
  auto bad = Escucha::bind(rt_.executor(), folder);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(text(bad.error()).starts_with("socket " + folder.string() + ": ")) << bad.error();
  auto empty_folder = dir_ / "empty";
  fsys::create_directories(empty_folder);
  EXPECT_FALSE(Escucha::bind(rt_.executor(), empty_folder).ok());
  EXPECT_TRUE(fsys::is_directory(empty_folder));

  auto too_long = Escucha::bind(rt_.executor(), dir_ / std::string(200, 'a'));
  EXPECT_FALSE(too_long.ok());
}

TEST_F(Listeners, AnotherUserIsRefused) {
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  const fsys::path path = dir_ / "control.sock";
  fsys::permissions(dir_, fsys::perms::all);
  auto l = Escucha::bind(rt_.executor(), path);
  ASSERT_TRUE(l.ok());

  // The file's mode keeps the other user out altogether.
  EXPECT_EQ(as_nobody([&] { return unix_connect(path) < 0 ? 0 : 1; }), 0);

  // Even with the mode opened up, the user check closes its connection.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto accepted = spawn(l->aceptar());
  EXPECT_EQ(as_nobody([&] {
              int fd = unix_connect(path);
              if (fd < 0) return 3;
              return closed_by_peer(fd) ? 0 : 4;
            }),
            0);
  EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // The same user's connection is the one taken.
  int fd = unix_connect(path);
  ASSERT_GE(fd, 0);
  auto flujo = accepted.get();
  ASSERT_TRUE(flujo.ok());
  send_all(fd, "hola\n");
  LineReader reader(*flujo);
  EXPECT_EQ(std::get<std::string>(rt_.block_on(reader.next())), "hola");
  ::close(fd);
  EXPECT_TRUE(std::holds_alternative<LineEnd>(rt_.block_on(reader.next())));
}

class TcpListener : public Listeners {
 protected:
  void SetUp() override {
    Listeners::SetUp();
    auto l = Escucha::bind_tcp(rt_.executor(), secret_, clock_);
    ASSERT_TRUE(l.ok());
    listener_.emplace(std::move(*l));
    ASSERT_TRUE(listener_->puerto().has_value());
  }

  const std::string token_ = std::string(32, 'k') + "-secreto";
  SecretBytes secret_{std::string_view(token_)};
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::optional<Escucha> listener_;
};

TEST_F(TcpListener, SecretLines) {
  struct Row {
    const char* name;
    std::string sent;
    bool accepted;
  };
  const std::string s = token_;
  std::string changed = s;
  changed[10] ^= 1;
  const Row rows[] = {
      {"lf", s + "\n", true},
      {"crlf", s + "\r\n", true},
      {"cr_cr_lf", s + "\r\r\n", false},
      {"one_byte_changed", changed + "\n", false},
      {"one_byte_more", s + "x\n", false},
      {"one_byte_less", s.substr(1) + "\n", false},
      {"256_bytes", std::string(256, 'a') + "\n", false},
      {"257_bytes", std::string(257, 'a'), false},
      {"not_utf8", "\xFF\n", false},
      {"closes_early", s, false},
  };
  for (const Row& row : rows) {
    auto accepted = spawn(listener_->aceptar());
    int bad = -1;
    if (!row.accepted) {
      bad = tcp_connect(*listener_->puerto());
      send_all(bad, row.sent);
      if (std::string_view(row.name) == "closes_early") {
        ::shutdown(bad, SHUT_WR);
      }
      EXPECT_TRUE(closed_by_peer(bad)) << row.name;
      ::close(bad);
    }
    // A connection with the secret is taken afterwards, and what follows the
    // secret line is the first line the reader sees.
    int good = tcp_connect(*listener_->puerto());
    send_all(good, row.accepted ? row.sent + "{\"cmd\":\"resume\"}\n" : s + "\n{\"cmd\":\"resume\"}\n");
    auto flujo = accepted.get();
    ASSERT_TRUE(flujo.ok()) << row.name;
    LineReader reader(*flujo);
    EXPECT_EQ(std::get<std::string>(rt_.block_on(reader.next())), "{\"cmd\":\"resume\"}") << row.name;
    ::close(good);
  }
}

TEST_F(TcpListener, SilentConnectionIsDroppedAfterFiveSeconds) {
  auto accepted = spawn(listener_->aceptar());
  int silent = tcp_connect(*listener_->puerto());
  int second = tcp_connect(*listener_->puerto());
  send_all(second, token_ + "\n");
  ASSERT_TRUE(rt::testing::eventually([&] { return clock_->sleepers() > 0; })) << "nothing waits on the clock";
  clock_->advance(kSecretWait - std::chrono::milliseconds(1));
  EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(closed_by_peer(silent));
  auto flujo = accepted.get();
  ASSERT_TRUE(flujo.ok());
  ::close(silent);
  ::close(second);
}

TEST(ListenLine, Forms) {
  EXPECT_EQ(listen_line(4000, std::nullopt), R"({"listen":{"control":4000,"video":null}})");
  EXPECT_EQ(listen_line(4000, 4001), R"({"listen":{"control":4000,"video":4001}})");
}

class LineReading : public Listeners {
 protected:
  // A connected pair: the reader's Flujo and the writer's descriptor.
  void SetUp() override {
    Listeners::SetUp();
    auto l = Escucha::bind(rt_.executor(), dir_ / "c.sock");
    ASSERT_TRUE(l.ok());
    auto accepted = spawn(l->aceptar());
    fd_ = unix_connect(dir_ / "c.sock");
    auto f = accepted.get();
    ASSERT_TRUE(f.ok());
    flujo_ = *f;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    Listeners::TearDown();
  }
  int fd_ = -1;
  FlujoPtr flujo_;
};

TEST_F(LineReading, LinesBoundsAndBadBytes) {
  LineReader reader(flujo_, 64);
  std::thread writer([fd = fd_] {
    send_all(fd, "uno\r\n\n");
    send_all(fd, std::string(65, 'x') + "\n");      // over the bound: reported once
    send_all(fd, std::string(64, 'y') + "\n");      // at the bound: a line
    send_all(fd, std::string(10000, 'z') + "\ndos\n");
    send_all(fd, "\xC3\n");
  });
  auto next = [&] { return rt_.block_on(reader.next()); };
  EXPECT_EQ(std::get<std::string>(next()), "uno");
  EXPECT_EQ(std::get<std::string>(next()), "");
  EXPECT_TRUE(std::holds_alternative<LineTooLong>(next()));
  EXPECT_EQ(std::get<std::string>(next()), std::string(64, 'y'));
  EXPECT_TRUE(std::holds_alternative<LineTooLong>(next()));
  EXPECT_EQ(std::get<std::string>(next()), "dos");
  EXPECT_TRUE(std::holds_alternative<LineError>(next()));
  writer.join();
}

TEST_F(LineReading, DefaultBoundTakesTheLongestClipboardLine) {
  LineReader reader(flujo_);
  std::string longest = R"({"cmd":"clipboard","session":"s","text":")";
  for (int i = 0; i < 1048576; ++i) longest += "\\u0001";
  longest += "\"}";
  std::thread writer([&, fd = fd_] {
    send_all(fd, longest + "\n");
    send_all(fd, std::string(kMaxLineBytes + 1, ' ') + "\n");
    send_all(fd, "fin\n");
  });
  auto next = [&] { return rt_.block_on(reader.next()); };
  auto first = next();
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_EQ(std::get<std::string>(first).size(), longest.size());
  EXPECT_TRUE(std::holds_alternative<LineTooLong>(next()));
  EXPECT_EQ(std::get<std::string>(next()), "fin");
  writer.join();
}

}  // namespace
}  // namespace varko::sidecar
