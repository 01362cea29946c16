// A child process with its standard input and output connected to us, tracked
// through a pidfd so that no signal can ever reach a process that reused its
// id after it was reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "varko/base/result.hpp"

namespace varko::capture {

// An owned file descriptor, closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

class Child {
 public:
  // Starts `path` (searched in PATH when it has no slash) without arguments,
  // with our environment and folder; its standard input is a stream socket
  // (so that writing to a child that has gone raises no SIGPIPE), its
  // standard output a pipe, its standard error ours. On failure: the text
  // "no se pudo lanzar «{path}»: {error}".
  static Result<Child, std::string> spawn(const std::string& path);
  // The same with arguments after the program's name.
  static Result<Child, std::string> spawn(const std::string& path, const std::vector<std::string>& args);

  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&& o) noexcept;
  ~Child() { kill_and_wait(); }

  Fd take_stdin() noexcept { return std::move(in_); }
  Fd take_stdout() noexcept { return std::move(out_); }
  bool running() const noexcept { return static_cast<bool>(pidfd_); }

  // SIGKILL and reap; nothing happens when it has already been reaped.
  void kill_and_wait() noexcept;
  // SIGKILL without waiting; the child is reaped by a later wait.
  void kill() noexcept;
  // Whether the child has exited, waiting at most `limit` for it; it is not
  // reaped here (the destructor or kill_and_wait does). True also when the
  // question cannot be asked.
  bool wait_exit(std::chrono::nanoseconds limit) noexcept;

 private:
  Fd pidfd_;
  Fd in_;
  Fd out_;
};

// Writes all of `data` to a descriptor, retrying on interruption. A socket
// write never raises SIGPIPE. False on any failure.
bool write_all(int fd, const void* data, std::size_t size) noexcept;
// Reads exactly `size` bytes; false on end of file or error.
bool read_exact(int fd, void* data, std::size_t size) noexcept;

}  // namespace varko::capture
