#include "direct_udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <spdlog/spdlog.h>

namespace varko::transport::ice {

namespace {

// One segmented send carries at most this many datagrams and bytes (the
// kernel takes up to 64 segments and one IP datagram's worth).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxRunBytes = 60000;
// Datagrams per system call.
constexpr std::size_t kPerCall = 64;

}  // namespace

std::size_t segment_runs(std::span<const ByteView> datagrams, std::span<SegmentRun> out, std::size_t max_segments,
                         std::size_t max_bytes) {
  std::size_t runs = 0;
  std::size_t i = 0;
  while (i < datagrams.size() && runs < out.size()) {
    const std::size_t size = datagrams[i].size();
    SegmentRun run{i, 1};
    std::size_t bytes = size;
    while (i + run.count < datagrams.size() && run.count < max_segments) {
      const std::size_t next = datagrams[i + run.count].size();
      if (next > size || bytes + next > max_bytes) break;
      ++run.count;
      bytes += next;
      if (next < size) break;  // a shorter one ends the run
    }
    out[runs++] = run;
    i += run.count;
  }
  return runs;
}

DirectUdp::DirectUdp(int fd, const sockaddr_storage& to, socklen_t to_len) : fd_(fd), to_(to), to_len_(to_len) {}

DirectUdp::~DirectUdp() { ::close(fd_); }

std::optional<std::size_t> DirectUdp::send_batch(std::span<const ByteView> datagrams) {
  std::array<SegmentRun, kPerCall> runs{};
  std::array<mmsghdr, kPerCall> msgs{};
  std::array<iovec, kPerCall> iov{};
  union Control {
    cmsghdr align;
    std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
  };
  std::array<Control, kPerCall> control{};
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const auto rest = datagrams.subspan(sent, std::min(kPerCall, datagrams.size() - sent));
    const std::size_t n = segment_runs(rest, runs, kMaxSegments, kMaxRunBytes);
    std::size_t v = 0;
    for (std::size_t r = 0; r < n; ++r) {
      msghdr& h = msgs[r].msg_hdr;
      h = msghdr{};
      h.msg_name = &to_;
      h.msg_namelen = to_len_;
      h.msg_iov = &iov[v];
      h.msg_iovlen = runs[r].count;
      for (std::size_t k = 0; k < runs[r].count; ++k) {
        const ByteView d = rest[runs[r].first + k];
        iov[v++] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
      }
      if (runs[r].count > 1) {
        h.msg_control = control[r].bytes.data();
        h.msg_controllen = control[r].bytes.size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(rest[runs[r].first].size());
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
    }
    const int done = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (done < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == EINTR) return sent;
      // Refused outright (no segmentation here, or the socket is gone): the
      // agent's own sending takes over.
      spdlog::debug("envío directo UDP rechazado, sigue por el agente error={}", std::strerror(e));
      usable_.store(false, std::memory_order_relaxed);
      if (sent == 0) return std::nullopt;
      return sent;
    }
    for (int r = 0; r < done; ++r) sent += runs[static_cast<std::size_t>(r)].count;
    if (static_cast<std::size_t>(done) < n) return sent;
  }
  return sent;
}

}  // namespace varko::transport::ice
