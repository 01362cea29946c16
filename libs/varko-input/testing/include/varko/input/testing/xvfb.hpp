// Test support: a private X server (Xvfb) for the tests of the desktop
// adapters, so that no test ever touches the developer's own display.
//
// The server is started on a free display number that it picks itself
// (-displayfd), listens on no TCP port, has one 1920x1080x24 screen and dies
// with the test process even when the test crashes (parent-death signal).
// `shared_display()` starts one server per test program on first use, points
// DISPLAY at it and stops it when the program ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace varko::input::testing {

class Xvfb {
 public:
  // `extra`: more server options, such as {"-extension", "XTEST"} for a
  // display without XTest.
  explicit Xvfb(std::vector<std::string> extra = {}) : extra_(std::move(extra)) { start(); }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", the display name for XOpenDisplay and DISPLAY.
  const std::string& display() const noexcept { return display_; }
  pid_t pid() const noexcept { return pid_; }

  // Ends the server and reaps it; safe to call twice.
  void stop() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Xvfb ends at once on SIGTERM; a server that hangs is killed after 3 s.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::poll(nullptr, 0, 10);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start() {
    std::vector<const char*> argv = {"Xvfb",   "-displayfd", "3", "-nolisten", "tcp", "-noreset",
                                     "-screen", "0",         "1920x1080x24"};
    for (const auto& a : extra_) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Child: only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::close(fds[0]);
      if (fds[1] != 3) {
        ::dup2(fds[1], 3);
      } else {
        ::fcntl(3, F_SETFD, 0);
      }
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      // -noreset: what a test draws or defines (monitors) stays when its
      // client disconnects.
      ::execvp("Xvfb", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not report its display (is the xvfb package installed?)");
    }
    display_ = ":" + number;
  }

  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  std::string display_;
};

// One server for the whole test program; DISPLAY points at it from the first
// call on.
inline const std::string& shared_display() {
  static Xvfb server;
  static const bool pointed = [] { return ::setenv("DISPLAY", server.display().c_str(), 1) == 0; }();
  (void)pointed;
  return server.display();
}

}  // namespace varko::input::testing
