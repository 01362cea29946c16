#include "varko/link/stream.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

void FdWriter::abort() noexcept {
  if (socket_) ::shutdown(fd_.get(), SHUT_WR);
}

}  // namespace varko::link
