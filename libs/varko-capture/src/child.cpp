#include "varko/capture/child.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varko::capture {

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_wait();
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
  }
  return *this;
}

Result<Child, std::string> Child::spawn(const std::string& path) { return spawn(path, {}); }

Result<Child, std::string> Child::spawn(const std::string& path, const std::vector<std::string>& args) {
  const auto fail = [&](int e) { return err("no se pudo lanzar «" + path + "»: " + std::strerror(e)); };
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return fail(errno);
  Fd in_ours(in[0]), in_theirs(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
  Fd out_ours(out[0]), out_theirs(out[1]);
  // Our end of the input is only written: the child's half-close must not
  // leave readable data behind on our side.
  ::shutdown(in_ours.get(), SHUT_RD);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_theirs.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_theirs.get(), 1);
  // The child gets its two pipes and our standard error, nothing more: the
  // descriptors that libraries open without close-on-exec (sockets among
  // them) would otherwise keep a dead parent's connections alive.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with the default signal actions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = path.find('/') == std::string::npos ? ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
                                                     : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);

  // The child cannot be reaped by anyone else before we wait for it, so its
  // id is still its own here.
  Child child;
  child.pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!child.pidfd_) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(e);
  }
  child.in_ = std::move(in_ours);
  child.out_ = std::move(out_ours);
  return child;
}

void Child::kill_and_wait() noexcept {
  if (!pidfd_) return;
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
  }
  pidfd_.reset();
  in_.reset();
  out_.reset();
}

void Child::kill() noexcept {
  if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

bool Child::wait_exit(std::chrono::nanoseconds limit) noexcept {
  if (!pidfd_) return true;
  // A pidfd becomes readable when its process exits.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;
  }
}

bool write_all(int fd, const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(data);
  struct stat st{};
  const bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  while (size > 0) {
    const ssize_t n = socket ? ::send(fd, p, size, MSG_NOSIGNAL) : ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, void* data, std::size_t size) noexcept {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace varko::capture
