#include "varko/link/frame.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "memory_stream.hpp"

namespace varko::link {
namespace {

using testing::bytes_of;
using testing::framed;
using testing::MemoryReader;
using testing::MemoryWriter;

std::vector<std::uint8_t> header(std::uint32_t length, std::uint8_t kind) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24), kind};
}

TEST(LinkFrameRead, EndsAndBrokenInput) {
  const auto one = framed(kJson, bytes_of("{}"));
  auto two_frames = one;
  two_frames.insert(two_frames.end(), one.begin(), one.end());
  struct Row {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    std::size_t frames;            // whole frames read before the end
    std::optional<IoError::Kind> error;  // none: a clean end
  };
  auto inside_payload = one;
  inside_payload.pop_back();
  const Row rows[] = {
      {"empty input", {}, 0, std::nullopt},
      {"end between frames", two_frames, 2, std::nullopt},
      {"end two bytes into a header", {one.begin(), one.begin() + 2}, 0, IoError::Kind::UnexpectedEof},
      {"end after a frame and a partial header", [&] {
         auto b = one;
         b.insert(b.end(), {7, 0, 0});
         return b;
       }(), 1, IoError::Kind::UnexpectedEof},
      {"end inside a payload", inside_payload, 0, IoError::Kind::UnexpectedEof},
  };
  for (const auto& r : rows) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      MemoryReader in(r.bytes, chunk);
      std::size_t frames = 0;
      for (;;) {
        auto got = read_msg(in);
        if (!got) {
          ASSERT_TRUE(r.error) << r.name << ": " << got.error();
          EXPECT_EQ(got.error().kind, *r.error) << r.name;
          break;
        }
        if (std::holds_alternative<LinkEnd>(*got)) {
          EXPECT_FALSE(r.error) << r.name;
          break;
        }
        const auto& f = std::get<Frame>(*got);
        EXPECT_EQ(f.kind, kJson);
        EXPECT_EQ(f.payload, bytes_of("{}"));
        ++frames;
      }
      EXPECT_EQ(frames, r.frames) << r.name << " chunk=" << chunk;
    }
  }
}

TEST(LinkFrameRead, SizeLimitIsCheckedBeforeAnyPayloadByte) {
  {
    auto bytes = header(kMaxPayload, 7);
    bytes.resize(bytes.size() + kMaxPayload, 0xAB);
    MemoryReader in(bytes);
    auto got = read_msg(in);
    ASSERT_TRUE(got) << got.error();
    const auto& f = std::get<Frame>(*got);
    EXPECT_EQ(f.kind, 7);  // the kind is for the caller to check
    EXPECT_EQ(f.payload.size(), kMaxPayload);
  }
  {
    auto bytes = header(kMaxPayload + 1, kJson);
    bytes.resize(bytes.size() + 64, 0);
    MemoryReader in(bytes);
    auto got = read_msg(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), IoError::invalid_data("mensaje demasiado grande"));
    EXPECT_EQ(in.consumed(), kHeaderSize);
  }
}

TEST(LinkFrameRead, ZeroLengthFrameHasAnEmptyPayload) {
  MemoryReader in(header(0, kJson));
  auto got = read_msg(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Frame>(*got), (Frame{kJson, {}}));
}

TEST(LinkFrameWrite, HeaderHeadBodyInThreeWritesAndTheLimit) {
  MemoryWriter out;
  const std::vector<std::uint8_t> body(100, 0x11);
  ASSERT_TRUE(write_video(out, 9, core::EncodedFrame{body, 0x0102030405060708ull, true}));
  EXPECT_EQ(out.writes, 3u);
  ASSERT_EQ(out.bytes.size(), kHeaderSize + kVideoHead + body.size());
  const std::vector<std::uint8_t> head(out.bytes.begin(), out.bytes.begin() + kHeaderSize + kVideoHead);
  const std::vector<std::uint8_t> want{113, 0, 0, 0, 1, 9, 0, 0, 0, 1, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(head, want);

  MemoryWriter big;
  core::EncodedFrame at_limit{std::vector<std::uint8_t>(kMaxVideoData), 0, false};
  EXPECT_TRUE(write_video(big, 1, at_limit));
  EXPECT_EQ(big.bytes.size(), kHeaderSize + kMaxPayload);
  MemoryWriter refused;
  at_limit.data.push_back(0);
  auto r = write_video(refused, 1, at_limit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoError::invalid_input("mensaje demasiado grande"));
  EXPECT_TRUE(refused.bytes.empty());
  std::vector<std::uint8_t> json(kMaxPayload + 1, ' ');
  EXPECT_FALSE(write_frame(refused, kJson, {}, json));
  EXPECT_TRUE(refused.bytes.empty());
}

TEST(LinkVideoRecord, ShortEmptyAndKeyByte) {
  struct Row {
    std::string_view name;
    std::vector<std::uint8_t> payload;
    bool ok;
    bool key;
    std::size_t data;
  };
  auto head = [](std::uint8_t key) {
    std::vector<std::uint8_t> p{5, 0, 0, 0, key, 1, 0, 0, 0, 0, 0, 0, 0};
    return p;
  };
  auto short_head = head(0);
  short_head.pop_back();
  auto with_data = head(0);
  with_data.insert(with_data.end(), {0, 0, 0, 1, 0x65});
  const Row rows[] = {
      {"13 bytes: empty data", head(0), true, false, 0},
      {"12 bytes: short", short_head, false, false, 0},
      {"key byte 2 is a key frame", head(2), true, true, 0},
      {"access unit copied", with_data, true, false, 5},
  };
  for (const auto& r : rows) {
    auto v = decode_video(r.payload);
    ASSERT_EQ(v.ok(), r.ok) << r.name;
    if (!r.ok) {
      EXPECT_EQ(v.error(), IoError::invalid_data("fotograma corto")) << r.name;
      continue;
    }
    EXPECT_EQ(v->stream, 5u) << r.name;
    EXPECT_EQ(v->frame.pts_us, 1u) << r.name;
    EXPECT_EQ(v->frame.key, r.key) << r.name;
    EXPECT_EQ(v->frame.data.size(), r.data) << r.name;
  }
}

}  // namespace
}  // namespace varko::link
