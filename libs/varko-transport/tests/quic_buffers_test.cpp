// The connection's stream and datagram buffers on their own: what they hold,
// what they release and the bounds they keep, without a connection.
#include "../src/quic_buffers.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include <gtest/gtest.h>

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
  // A frame larger than the room left gets a chunk of its own.
  r.push(counting(kReceiveChunk));
  EXPECT_EQ(r.chunks(), 2u);
  EXPECT_EQ(r.size(), 1000u + kReceiveChunk);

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

TEST(StreamBuffers, ReleasedChunksAreReusedWithinABound) {
  // A steady stream: each write's chunk is the one the last acknowledgement
  // released, so the spare count stays at one.
  SendBuffer s;
  constexpr std::size_t kWrite = 64 << 10;
  for (std::uint64_t i = 0; i < 8; ++i) {
    ASSERT_EQ(s.append(counting(kWrite), 1 << 30), kWrite);
    s.mark_sent(kWrite);
    s.acknowledge_to((i + 1) * kWrite);
    EXPECT_EQ(s.spare_chunks(), 1u) << i;
  }
  // Many chunks released at once keep only up to the byte bound, and once
  // nothing is left unacknowledged, only the idle bound.
  constexpr std::size_t kMany = kSpareSendBytes / kWrite + 20;
  for (std::size_t i = 0; i < kMany + 1; ++i) ASSERT_EQ(s.append(counting(kWrite), 1 << 30), kWrite);
  s.mark_sent((kMany + 1) * kWrite);
  s.acknowledge_to((8 + kMany) * kWrite);
  EXPECT_EQ(s.spare_chunks(), kSpareSendBytes / kWrite);
  // A small write does not take a large spare chunk.
  s.append(counting(10), 1 << 30);
  EXPECT_EQ(s.spare_chunks(), kSpareSendBytes / kWrite);
  s.mark_sent(10);
  s.acknowledge_to((9 + kMany) * kWrite + 10);
  EXPECT_EQ(s.unacknowledged(), 0u);
  EXPECT_EQ(s.spare_chunks(), kIdleSpareBytes / kWrite);

  // Each frame fills a chunk, and each read takes one chunk's bytes.
  ReceiveBuffer r;
  Bytes out(kReceiveChunk - 100);
  for (std::size_t i = 0; i < kSpareReceiveChunks + 10; ++i) r.push(counting(out.size()));
  EXPECT_EQ(r.chunks(), kSpareReceiveChunks + 10);
  for (std::size_t i = 0; i < kSpareReceiveChunks + 9; ++i) ASSERT_EQ(r.read(out), out.size());
  EXPECT_EQ(r.spare_chunks(), kSpareReceiveChunks) << "bounded";
  r.push(counting(out.size()));
  EXPECT_EQ(r.spare_chunks(), kSpareReceiveChunks - 1) << "the next frame takes a spare chunk";
  r.push(counting(3 * kReceiveChunk));
  Bytes all(5 * kReceiveChunk);
  EXPECT_EQ(r.read(all), 2 * out.size() + 3 * kReceiveChunk);
  EXPECT_EQ(r.spare_chunks(), kIdleSpareBytes / kReceiveChunk) << "everything read: only the idle bound";
  r.push(counting(3 * kReceiveChunk));
  EXPECT_EQ(r.read(all), 3 * kReceiveChunk);
  EXPECT_EQ(r.spare_chunks(), kIdleSpareBytes / kReceiveChunk) << "a large frame's chunk is not kept";
  r.push(counting(out.size()));
  r.clear();
  EXPECT_EQ(r.spare_chunks(), 0u) << "a cleared buffer keeps nothing";
}

TEST(SendBuffer, AReusedChunkCarriesOnlyTheNewBytes) {
  // The spare chunk still holds its old bytes; a shorter write takes it.
  SendBuffer s;
  constexpr std::size_t kOld = 64 << 10;
  ASSERT_EQ(s.append(counting(kOld), 1 << 30), kOld);
  s.mark_sent(kOld);
  s.acknowledge_to(kOld);
  ASSERT_EQ(s.spare_chunks(), 1u);
  const Bytes fresh(40 << 10, 0xee);
  ASSERT_EQ(s.append(fresh, 1 << 30), fresh.size());
  EXPECT_EQ(s.spare_chunks(), 0u) << "the spare chunk was taken";
  std::array<ByteView, 4> pieces{};
  ASSERT_EQ(s.unsent(pieces), 1u);
  EXPECT_TRUE(std::ranges::equal(pieces[0], fresh));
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

TEST(StreamState, CloseFailsOnlyWhatHadNotEndedCleanly) {
  const struct {
    const char* name;
    bool fin_sent_all;  // our end went out whole
    bool fin_received;  // the peer's end arrived
    bool with_code;
    bool read_fails;
    bool write_fails;
  } cases[] = {
      {"both ends clean", true, true, true, false, false},
      {"peer reset before its end", true, false, true, true, false},
      {"closed without a code", true, false, false, false, false},
      {"our end not out yet", false, true, true, false, true},
  };
  for (const auto& c : cases) {
    StreamState s;
    ASSERT_EQ(s.send.append(counting(10), 100), 10u);
    s.fin_queued = true;
    EXPECT_TRUE(s.wants_to_send()) << c.name;
    if (c.fin_sent_all) {
      s.sent(10);
      EXPECT_TRUE(s.fin_sent) << c.name;
      EXPECT_FALSE(s.wants_to_send()) << c.name;
    } else {
      s.sent(4);
      EXPECT_FALSE(s.fin_sent) << c.name << ": the end goes with the last byte";
    }
    s.fin_received = c.fin_received;
    s.on_closed(c.with_code, 7);
    EXPECT_EQ(s.read_closed, c.read_fails) << c.name;
    EXPECT_EQ(s.write_closed, c.write_fails) << c.name;
    if (c.read_fails) {
      EXPECT_EQ(s.read_error, 7u) << c.name;
    }
    EXPECT_FALSE(s.wants_to_send()) << c.name << ": nothing goes out on a closed stream";
    EXPECT_EQ(s.readable(), c.fin_received || c.read_fails) << c.name;
  }
}

TEST(StreamState, PeerStreamIsKeptUntilThePeerHasItBack) {
  StreamState s;
  s.remote = true;
  s.forgotten = true;
  s.on_closed(false, 0);
  EXPECT_FALSE(s.owes_credit()) << "never accepted: the peer does not get it back";
  EXPECT_FALSE(s.releasable(false)) << "kept, so that it goes on counting against the peer";
  EXPECT_TRUE(s.releasable(true)) << "the whole connection ended";
  s.accepted = true;
  EXPECT_TRUE(s.owes_credit());
  s.credited = true;
  EXPECT_FALSE(s.owes_credit()) << "once only";
  EXPECT_TRUE(s.releasable(false));

  StreamState own;
  own.forgotten = true;
  EXPECT_FALSE(own.releasable(false)) << "still open";
  own.on_closed(false, 0);
  EXPECT_TRUE(own.releasable(false));
  EXPECT_FALSE(own.owes_credit()) << "our own streams owe the peer nothing";
}

TEST(ConnectionSums, PacingDatagramSizeAndPeerClose) {
  using std::chrono::nanoseconds;
  // 12 000 bytes at 1 byte/ns; without a rate, 1.25 windows per round trip
  // (per millisecond before the first sample).
  EXPECT_EQ(pacing_wait(12000, 1.0, 0, 0, true), nanoseconds(12000));
  EXPECT_EQ(pacing_wait(12500, 0.0, 100000, 8'000'000, true), nanoseconds(800000));
  EXPECT_EQ(pacing_wait(12500, 0.0, 100000, 8'000'000, false), nanoseconds(100000));
  EXPECT_EQ(pacing_wait(1000, 0.0, 0, 1000, true), nanoseconds(0)) << "no window, no rate: no wait";

  EXPECT_EQ(datagram_payload_limit(1200, 18, 65535), 1200u - (1 + 18 + 4 + 16 + 1 + 2));
  EXPECT_EQ(datagram_payload_limit(1200, 18, 503), 500u) << "the peer's frame limit";
  EXPECT_EQ(datagram_payload_limit(20, 18, 65535), 0u);
  EXPECT_EQ(datagram_payload_limit(1200, 18, 2), 0u);

  const CloseInfo app = peer_close(true, 4, "adiós");
  EXPECT_EQ(app.by, CloseInfo::By::Peer);
  EXPECT_TRUE(app.application);
  EXPECT_EQ(app.code, 4u);
  EXPECT_EQ(app.text, "cerrada por el par con el código 4 (adiós)");
  EXPECT_EQ(peer_close(false, 0x10a, "").text, "cerrada por el par con el error de transporte 0x10a");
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
