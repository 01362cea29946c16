#include "varko/transport/turn_tcp_bridge.hpp"

#include <gtest/gtest.h>

namespace varko::transport {
namespace {

Bytes msg(std::uint8_t first, std::uint16_t len, std::size_t total) {
  Bytes b(total, 0xaa);
  b[0] = first;
  b[1] = 0;
  b[2] = static_cast<std::uint8_t>(len >> 8);
  b[3] = static_cast<std::uint8_t>(len);
  return b;
}

TEST(TurnFraming, NextFrame) {
  struct Case {
    const char* name;
    Bytes stream;
    std::optional<std::pair<std::size_t, std::size_t>> frame;  // wire, datagram
  };
  const Case cases[] = {
      {"channel_data_len5_padded_to_12", msg(0x40, 5, 12), {{12, 9}}},
      {"channel_data_len5_missing_padding", msg(0x40, 5, 9), std::nullopt},
      {"channel_data_len8_no_padding", msg(0x7f, 8, 12), {{12, 12}}},
      {"stun_len8_is_28", msg(0x00, 8, 28), {{28, 28}}},
      {"stun_len8_partial", msg(0x01, 8, 27), std::nullopt},
      {"first_byte_63_is_stun", msg(63, 0, 20), {{20, 20}}},
      {"fewer_than_4_bytes", Bytes{0x40, 0, 0}, std::nullopt},
      {"stun_then_more_bytes", msg(0x00, 0, 25), {{20, 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = turn::next_frame(c.stream);
    ASSERT_EQ(f.has_value(), c.frame.has_value());
    if (f) {
      EXPECT_EQ(f->wire, c.frame->first);
      EXPECT_EQ(f->datagram, c.frame->second);
    }
  }
}

TEST(TurnFraming, PaddingFor) {
  EXPECT_EQ(turn::padding_for(msg(0x40, 5, 9)), 3u);
  EXPECT_EQ(turn::padding_for(msg(0x40, 8, 12)), 0u);
  EXPECT_EQ(turn::padding_for(msg(0x00, 8, 28)), 0u);
  EXPECT_EQ(turn::padding_for(msg(0x00, 1, 21)), 0u);  // STUN is never padded
  EXPECT_EQ(turn::padding_for(Bytes{}), 0u);
}

}  // namespace
}  // namespace varko::transport
