#include "varko/link/stream.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>

namespace varko::link {

Result<std::size_t, IoError> FdReader::read(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return err(IoError::os(errno));
  }
}

FdWriter::FdWriter(Fd fd) : fd_(std::move(fd)) {
  struct stat st{};
  socket_ = ::fstat(fd_.get(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<void, IoError> FdWriter::write(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = socket_ ? ::send(fd_.get(), p, left, MSG_NOSIGNAL) : ::write(fd_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::os(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, IoError> ByteWriter::write_parts(std::span<const std::span<const std::uint8_t>> parts) {
  for (const auto& part : parts) {
    if (!part.empty()) VARKO_TRY_VOID(write(part));
  }
  return {};
}

Result<void, IoError> FdWriter::write_parts(std::span<const std::span<const std::uint8_t>> parts) {
  // A frame has three parts; more go in groups of this many.
  constexpr std::size_t kMaxParts = 8;
  while (!parts.empty()) {
    std::array<iovec, kMaxParts> iov{};
    std::size_t n = 0;
    std::size_t left = 0;
    std::size_t used = 0;
    for (; used < parts.size() && n < kMaxParts; ++used) {
      if (parts[used].empty()) continue;
      iov[n++] = iovec{const_cast<std::uint8_t*>(parts[used].data()), parts[used].size()};
      left += parts[used].size();
    }
    parts = parts.subspan(used);
    std::size_t first = 0;  // the first part not yet written whole
    while (left > 0) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = n - first;
      const ssize_t w = socket_ ? ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL)
                                : ::writev(fd_.get(), iov.data() + first, static_cast<int>(n - first));
      if (w < 0) {
        if (errno == EINTR) continue;
        return err(IoError::os(errno));
      }
      auto done = static_cast<std::size_t>(w);
      left -= done;
      // A short write: skip what went out, then go on from inside a part.
      while (first < n && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (first < n) {
        iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
  }
  return {};
}

void FdWriter::abort() noexcept {
  if (socket_) ::shutdown(fd_.get(), SHUT_WR);
}

}  // namespace varko::link
