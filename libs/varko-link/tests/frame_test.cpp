#include "varko/link/frame.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <thread>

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
  // The same ends from read_msg and from the buffered FrameReader (with a
  // buffer smaller than a header and a head, and a large one).
  for (const auto& r : rows) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      for (std::size_t buffer : {std::size_t{0}, std::size_t{1}, FrameReader::kBuffer}) {
        const std::string where = std::string(r.name) + " chunk=" + std::to_string(chunk) +
                                  (buffer == 0 ? " read_msg" : " FrameReader buffer=" + std::to_string(buffer));
        MemoryReader in(r.bytes, chunk);
        FrameReader frames(in, buffer);
        std::size_t n = 0;
        for (;;) {
          Result<FrameReader::Item, IoError> got = FrameReader::Item{};
          if (buffer > 0) {
            got = frames.next();
          } else if (auto m = read_msg(in); !m) {
            got = err(std::move(m).error());
          } else {
            got = std::visit([](auto& v) { return FrameReader::Item{std::move(v)}; }, *m);
          }
          if (!got) {
            ASSERT_TRUE(r.error) << where << ": " << got.error();
            EXPECT_EQ(got.error().kind, *r.error) << where;
            break;
          }
          if (std::holds_alternative<LinkEnd>(*got)) {
            EXPECT_FALSE(r.error) << where;
            break;
          }
          ASSERT_TRUE(std::holds_alternative<Frame>(*got)) << where;
          const auto& f = std::get<Frame>(*got);
          EXPECT_EQ(f.kind, kJson);
          EXPECT_EQ(f.payload, bytes_of("{}"));
          ++n;
        }
        EXPECT_EQ(n, r.frames) << where;
      }
    }
  }
}

// Video frames come decoded, with their data whole whether it lies in the
// buffer, beyond it or across both; a short one and one too large are
// refused as read_msg and decode_video refuse them.
TEST(LinkFrameReader, VideoFramesAroundTheBuffer) {
  std::vector<std::uint8_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  MemoryWriter w;
  ASSERT_TRUE(write_video(w, 3, core::EncodedFrame{data, 42, true}));
  ASSERT_TRUE(write_frame(w, kJson, {}, bytes_of("{\"t\":\"log\"}")));
  ASSERT_TRUE(write_video(w, 4, core::EncodedFrame{{9}, 43, false}));
  const auto good = w.bytes;
  auto short_video = good;
  const auto short_frame = framed(kVideo, std::vector<std::uint8_t>(12));
  short_video.insert(short_video.end(), short_frame.begin(), short_frame.end());
  auto too_large = good;
  too_large.insert(too_large.end(), {0x01, 0x00, 0x00, 0x01, kVideo});
  too_large.resize(too_large.size() + 64);

  for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
    for (std::size_t buffer : {std::size_t{1}, std::size_t{64}, FrameReader::kBuffer}) {
      for (const auto& [bytes, end] : {std::pair{good, std::optional<IoError>()},
                                       std::pair{short_video, std::optional(IoError::invalid_data("fotograma corto"))},
                                       std::pair{too_large, std::optional(IoError::invalid_data(kTooLarge))}}) {
        const std::string where = "chunk=" + std::to_string(chunk) + " buffer=" + std::to_string(buffer) +
                                  (end ? " then " + end->detail : "");
        MemoryReader in(bytes, chunk);
        FrameReader frames(in, buffer);
        auto a = frames.next();
        ASSERT_TRUE(a && std::holds_alternative<VideoFrame>(*a)) << where;
        const auto& va = std::get<VideoFrame>(*a);
        EXPECT_EQ(va.stream, 3u) << where;
        EXPECT_EQ(va.frame.data, data) << where;
        EXPECT_EQ(va.frame.pts_us, 42u) << where;
        EXPECT_TRUE(va.frame.key) << where;
        auto b = frames.next();
        ASSERT_TRUE(b && std::holds_alternative<Frame>(*b)) << where;
        EXPECT_EQ(std::get<Frame>(*b), (Frame{kJson, bytes_of("{\"t\":\"log\"}")})) << where;
        auto c = frames.next();
        ASSERT_TRUE(c && std::holds_alternative<VideoFrame>(*c)) << where;
        const auto& vc = std::get<VideoFrame>(*c);
        EXPECT_EQ(vc.stream, 4u) << where;
        EXPECT_EQ(vc.frame.data, std::vector<std::uint8_t>{9}) << where;
        EXPECT_EQ(vc.frame.pts_us, 43u) << where;
        EXPECT_FALSE(vc.frame.key) << where;
        auto d = frames.next();
        if (end) {
          ASSERT_FALSE(d) << where;
          EXPECT_EQ(d.error(), *end) << where;
        } else {
          ASSERT_TRUE(d && std::holds_alternative<LinkEnd>(*d)) << where;
        }
      }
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

TEST(LinkFrameWrite, HeaderHeadBodyInOneGatheredWriteAndTheLimit) {
  MemoryWriter out;
  const std::vector<std::uint8_t> body(100, 0x11);
  ASSERT_TRUE(write_video(out, 9, core::EncodedFrame{body, 0x0102030405060708ull, true}));
  EXPECT_EQ(out.writes, 1u);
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

// A frame larger than the pipe goes out in several short gathered writes,
// each going on from inside a part; the reader gets the parts' bytes in order.
TEST(LinkFdWriter, GatheredWriteGoesOnAfterShortWrites) {
  std::vector<std::uint8_t> a(5, 1), b(13, 2), c(300 * 1024);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i % 251);
  std::vector<std::uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  const std::array<std::span<const std::uint8_t>, 4> parts{std::span<const std::uint8_t>(a), {}, b, c};
  for (const bool socket : {false, true}) {
    int fds[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC), 0);
    if (!socket) ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    FdReader in{Fd(fds[0])};
    FdWriter out{Fd(fds[1])};
    std::vector<std::uint8_t> got;
    std::thread reader([&] {
      std::array<std::uint8_t, 1000> buf{};
      while (got.size() < want.size()) {
        auto n = in.read(buf);
        if (!n || *n == 0) return;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    });
    EXPECT_TRUE(out.write_parts(parts)) << (socket ? "socket" : "pipe");
    reader.join();
    EXPECT_EQ(got, want) << (socket ? "socket" : "pipe");
  }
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
