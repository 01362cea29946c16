// The connection's stream buffers give back no memory that still holds a
// control frame: the access password travels on the control stream, in the
// sender's buffer until the peer acknowledges it and in the receiver's until
// the application reads it. Every C++ deallocation of this test program is
// searched for the password (free_scan.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "../../varko-peer/tests/free_scan.hpp"
#include "../src/quic_buffers.hpp"
#include "varko/base/secret.hpp"

namespace varko::transport::quic {
namespace {

constexpr std::string_view kSecret = "la-clave-de-acceso-del-equipo";

// The password between other control bytes, as a frame would carry it.
Bytes frame_with_secret() {
  Bytes b(200 + kSecret.size(), 0x11);
  std::copy(kSecret.begin(), kSecret.end(), b.begin() + 100);
  return b;
}

#define SKIP_WITHOUT_SCAN() \
  if (!VARKO_FREE_SCAN) GTEST_SKIP() << "the sanitizer's runtime owns the allocation functions"

struct Scan {
  Scan() {
    g_scan_leaked = 0;
    g_scan = kSecret;
  }
  ~Scan() { g_scan = std::string_view(); }
};

TEST(QuicPasswordWipe, SendBufferWipesWhatItReleases) {
  SKIP_WITHOUT_SCAN();
  const struct {
    const char* name;
    bool acknowledged;  // else the buffer is dropped with the bytes unacknowledged
  } cases[] = {{"acknowledged by the peer", true}, {"dropped unacknowledged", false}};
  for (const auto& c : cases) {
    Bytes frame = frame_with_secret();
    {
      Scan scan;
      std::optional<SendBuffer> send(std::in_place);
      // Two chunks, the password in the first.
      ASSERT_EQ(send->append(frame, 1 << 20), frame.size());
      ASSERT_EQ(send->append(Bytes(50, 0x33), 1 << 20), 50u);
      send->mark_sent(frame.size() + 50);
      if (c.acknowledged) {
        send->acknowledge_to(frame.size() + 50);
        EXPECT_EQ(send->chunks(), 0u) << c.name;
      }
      send.reset();
      EXPECT_EQ(g_scan_leaked, 0) << c.name;
    }
    wipe(frame.data(), frame.size());
  }
}

TEST(QuicPasswordWipe, ReceiveBufferWipesWhatItReleases) {
  SKIP_WITHOUT_SCAN();
  const struct {
    const char* name;
    std::size_t read;  // bytes the application reads before the buffer goes
    bool clear;
  } cases[] = {{"read whole", 0, false}, {"cleared half read", 120, true}, {"dropped half read", 120, false}};
  for (const auto& c : cases) {
    Bytes frame = frame_with_secret();
    {
      Scan scan;
      std::optional<ReceiveBuffer> received(std::in_place);
      // Small pieces share chunks; a large one gets its own.
      for (std::size_t at = 0; at < frame.size(); at += 7) {
        received->push(ByteView(frame).subspan(at, std::min<std::size_t>(7, frame.size() - at)));
      }
      received->push(Bytes(3 * kReceiveChunk, 0x44));
      const std::size_t want = c.read == 0 ? received->size() : c.read;
      Bytes all(want);
      EXPECT_EQ(received->read(all), want) << c.name;
      if (c.clear) received->clear();
      received.reset();
      wipe(all.data(), all.size());
      all = Bytes();
      EXPECT_EQ(g_scan_leaked, 0) << c.name;
    }
    wipe(frame.data(), frame.size());
  }
}

}  // namespace
}  // namespace varko::transport::quic
