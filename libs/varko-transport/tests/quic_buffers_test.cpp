// The connection's stream and datagram buffers on their own: what they hold,
// what they release and the bounds they keep, without a connection.
#include "../src/quic_buffers.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace varko::transport::quic {
namespace {

Bytes counting(std::size_t n, std::uint8_t from = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

TEST(SendBuffer, KeepsWhatIsUnacknowledgedWithinItsLimit) {
  SendBuffer s;
  EXPECT_EQ(s.append(counting(600), 1000), 600u);
  EXPECT_EQ(s.append(counting(600, 100), 1000), 400u) << "only up to the limit";
  EXPECT_EQ(s.append(counting(1), 1000), 0u);
  EXPECT_EQ(s.unacknowledged(), 1000u);

  // Part of the first chunk goes out; what is left of it comes first next time.
  s.mark_sent(250);
  std::array<ByteView, 4> pieces{};
  ASSERT_EQ(s.unsent(pieces), 2u);
  EXPECT_EQ(pieces[0].size(), 350u);
  EXPECT_EQ(pieces[0][0], 250 % 256);
  EXPECT_EQ(pieces[1].size(), 400u);
  std::array<ByteView, 1> one{};
  EXPECT_EQ(s.unsent(one), 1u) << "no more pieces than room";

  // Acknowledgements release whole chunks only.
  s.mark_sent(750);
  EXPECT_FALSE(s.has_unsent());
  s.acknowledge_to(599);
  EXPECT_EQ(s.chunks(), 2u);
  s.acknowledge_to(600);
  EXPECT_EQ(s.chunks(), 1u);
  EXPECT_EQ(s.unacknowledged(), 400u);
  EXPECT_EQ(s.append(counting(700), 1000), 600u) << "room came back with the acknowledgement";
  s.acknowledge_to(2000);
  EXPECT_EQ(s.chunks(), 0u);
  EXPECT_EQ(s.unacknowledged(), 0u);
}

TEST(ReceiveBuffer, MemoryFollowsBytesNotFrames) {
  ReceiveBuffer r;
  // A thousand one-byte frames share one chunk.
  for (int i = 0; i < 1000; ++i) r.push(Bytes{std::uint8_t(i)});
  EXPECT_EQ(r.size(), 1000u);
  EXPECT_EQ(r.chunks(), 1u);
  // A large frame gets a chunk of its own size.
  r.push(counting(5000));
  EXPECT_EQ(r.chunks(), 2u);
  EXPECT_EQ(r.size(), 6000u);

  // Reads come out in order across chunks.
  Bytes out(999);
  EXPECT_EQ(r.read(out), 999u);
  EXPECT_EQ(out[998], 998 % 256);
  Bytes more(3);
  EXPECT_EQ(r.read(more), 3u);
  EXPECT_EQ(more, (Bytes{231, 0, 1})) << "the last small byte, then the large frame";
  EXPECT_EQ(r.chunks(), 1u) << "a chunk read to its end is released";
  r.clear();
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.chunks(), 0u);
  EXPECT_EQ(r.read(out), 0u);
}

TEST(SendBuffer, LimitFollowsTheCongestionWindow) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    std::uint64_t cwnd;
    std::uint64_t max_window;
    std::uint64_t limit;
  } cases[] = {
      {12000, 8 * kMiB, kMinStreamSendLimit},  // a new connection keeps the floor
      {3 * kMiB, 8 * kMiB, 6 * kMiB},          // twice the window in between
      {5 * kMiB, 8 * kMiB, 8 * kMiB},          // never more than flow control lets out
      {UINT64_MAX, 8 * kMiB, 8 * kMiB},        // no overflow
      {4 * kMiB, kMiB / 2, kMinStreamSendLimit},  // the floor wins over a small window
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_send_limit(c.cwnd, c.max_window), c.limit) << c.cwnd << " " << c.max_window;
  }
}

TEST(DatagramQueue, BoundedByBytesInOrder) {
  DatagramQueue q(1000);
  EXPECT_TRUE(q.push(counting(600)));
  EXPECT_FALSE(q.push(counting(401))) << "past the capacity nothing is queued";
  EXPECT_TRUE(q.push(counting(400, 7)));
  EXPECT_EQ(q.bytes(), 1000u);
  EXPECT_EQ(q.free(), 0u);
  EXPECT_FALSE(q.push(Bytes(1)));
  EXPECT_EQ(q.pop().size(), 600u);
  EXPECT_EQ(q.front()[0], 7);
  EXPECT_EQ(q.free(), 600u);
  EXPECT_EQ(q.pop().size(), 400u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
}

}  // namespace
}  // namespace varko::transport::quic
