#include "varko/client/link.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

namespace varko::client {

using namespace std::chrono_literals;

Link& Link::operator=(Link&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    in_ = std::move(o.in_);
  }
  return *this;
}

Result<Link, std::string> Link::dial(const std::filesystem::path& path, std::chrono::steady_clock::time_point until) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof a.sun_path) return err("ruta de socket demasiado larga: " + path.string());
  std::memcpy(a.sun_path, path.c_str(), path.native().size());
  std::string last = "no respondió";
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return Link(fd);
    last = std::strerror(errno);
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return err(path.string() + ": " + last);
}

bool Link::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Link::read_some(std::vector<std::uint8_t>& into) {
  std::array<std::uint8_t, 65536> buf;
  const auto n = ::read(fd_, buf.data(), buf.size());
  into.clear();
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  into.assign(buf.begin(), buf.begin() + n);
  return true;
}

std::vector<std::string> Link::lines(std::span<const std::uint8_t> bytes) {
  in_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = in_.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.emplace_back(in_, start, nl - start);
  }
  in_.erase(0, start);
  return out;
}

void Link::finish_writing() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Link::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace varko::client
