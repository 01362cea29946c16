// A direct pair's datagrams sent on the pair's own UDP socket, many per
// system call: runs of equal-sized datagrams go out as one segmented send
// (UDP_SEGMENT), which the kernel cuts into the datagrams again. libnice
// still owns the socket and reads everything that arrives on it; only the
// session's sending takes this way, and only while the selected pair is
// neither side's relay.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>

#include "varko/base/encoding.hpp"

namespace varko::transport::ice {

// Consecutive datagrams that go out as one segmented send: all of one size
// but the last, which may be shorter, and at most `max_segments` datagrams
// and `max_bytes` in all.
struct SegmentRun {
  std::size_t first = 0;
  std::size_t count = 0;
};
// Fills `out` from the start of `datagrams`; returns how many runs it made
// (they may cover fewer datagrams than given once `out` is full).
std::size_t segment_runs(std::span<const ByteView> datagrams, std::span<SegmentRun> out, std::size_t max_segments,
                         std::size_t max_bytes);

class DirectUdp {
 public:
  // Owns `fd` (a duplicate of the agent's socket) and sends to `to`.
  DirectUdp(int fd, const sockaddr_storage& to, socklen_t to_len);
  ~DirectUdp();
  DirectUdp(const DirectUdp&) = delete;
  DirectUdp& operator=(const DirectUdp&) = delete;

  // How many of the datagrams, from the first, the kernel took (fewer when
  // its buffer is full); none when the kernel refuses segmented sends, which
  // the caller then stops using.
  std::optional<std::size_t> send_batch(std::span<const ByteView> datagrams);
  bool usable() const { return usable_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  sockaddr_storage to_;
  socklen_t to_len_;
  std::atomic<bool> usable_{true};
};

}  // namespace varko::transport::ice
