// Marks a descriptor close-on-exec, for those that a library opens without
// the flag (Asio's sockets), so that no program this one starts inherits it.
// Every program is started with only its own descriptors anyway; this keeps
// the rule for descriptors whatever starts a program.
#pragma once

#include <fcntl.h>

namespace varko {

inline void close_on_exec(int fd) noexcept {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace varko
