#include "varko/peer/frame.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "varko/base/encoding.hpp"

namespace varko::peer {
namespace {

using testing::hex;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes frame_of(const Bytes& payload) {
  Bytes f(4);
  detail::write_be32(f.data(), static_cast<std::uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(EncodeFrame, PrefixAndRefusals) {
  auto f = encode_frame(ClipMsg{ClipText{""}});  // a 10-byte payload
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, hex("0000000a" "a16474657874a1617360"));
  EXPECT_EQ(f->capacity(), f->size());

  auto bad = encode_frame(ControlMsg{Bye{""}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), WireError::field("bye.reason"));
  EXPECT_EQ(encode_frame(InputMsg{Text{""}}).error(), WireError::field("text.s"));

  // The largest valid messages of each family fit their frame limits.
  const Tid t{};
  EXPECT_TRUE(encode_frame(FileMsg{Chunk{t, ~std::uint64_t{0} - 65536, Bytes(65536, 1)}}));
  EXPECT_TRUE(encode_frame(ClipMsg{ClipText{std::string(kMaxClipText, 'x')}}));
  EXPECT_TRUE(encode_frame(InputMsg{Text{std::string(256, 'x')}}));
}

// The length prefix is judged before the payload is awaited.
template <class F>
void check_limits(const char* name) {
  const std::uint32_t limit = kFrameLimit<F>;
  Bytes at(4), over(4);
  detail::write_be32(at.data(), limit);
  detail::write_be32(over.data(), limit + 1);

  StreamDecoder<F> ok;
  ok.push(at);
  auto r = ok.next_msg();
  ASSERT_TRUE(r) << name;
  EXPECT_FALSE(r->has_value()) << name;

  StreamDecoder<F> d;
  d.push(over);
  auto e = d.next_msg();
  ASSERT_FALSE(e) << name;
  EXPECT_EQ(e.error(), WireError::too_large(limit + 1, limit)) << name;
  EXPECT_EQ(d.buffered(), 0u) << name;
}

TEST(StreamDecoderTest, FamilyLimits) {
  check_limits<ControlMsg>("control");
  check_limits<InputMsg>("input");
  check_limits<FileMsg>("file");
  check_limits<ClipMsg>("clip");
  EXPECT_EQ(kFrameLimit<ControlMsg>, 65536u);
  EXPECT_EQ(kFrameLimit<InputMsg>, 1024u);
  EXPECT_EQ(kFrameLimit<FileMsg>, 65792u);
  EXPECT_EQ(kFrameLimit<ClipMsg>, 1048832u);
}

TEST(StreamDecoderTest, ErrorsAreImmediateAndSticky) {
  const Bytes good = *encode_frame(ControlMsg{Bye{"bye"}});
  const struct {
    const char* name;
    Bytes bytes;
    WireError want;
    const char* text;
  } cases[] = {
      {"empty frame", hex("00000000"), WireError::empty(), "trama vacía"},
      {"oversized", hex("00010001"), WireError::too_large(65537, 65536), "mensaje de 65537 bytes, máximo 65536"},
      {"keys out of order", frame_of(hex("a16b617574685f726573756c74a366726561736f6e626f6b626f6bf56772657472795f7300")),
       WireError::encoding(), nullptr},
      {"long head", frame_of(hex("a16a6d6f6e5f73656c656374a1636d6f6e1800")), WireError::encoding(), nullptr},
      {"trailing bytes inside N", frame_of(hex("a163627965a166726561736f6e63627965f6")), WireError::encoding(), nullptr},
      {"extra key", frame_of(hex("a163627965a2617800" "66726561736f6e63627965")), WireError::encoding(), nullptr},
      {"invalid field", frame_of(hex("a163627965a166726561736f6e60")), WireError::field("bye.reason"), nullptr},
  };
  for (const auto& c : cases) {
    StreamDecoder<ControlMsg> d;
    d.push(c.bytes);
    auto r = d.next_msg();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    if (c.text != nullptr) {
      EXPECT_EQ(text(r.error()), c.text) << c.name;
    }
    EXPECT_TRUE(d.failed()) << c.name;
    d.push(good);
    EXPECT_EQ(d.buffered(), 0u) << c.name;
    auto again = d.next_msg();
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error(), c.want) << c.name;
  }
}

TEST(StreamDecoderTest, SplitsAndJoinsFrames) {
  const ControlMsg a = Bye{"one"};
  const ControlMsg b = MonSelect{7};
  const Bytes fa = *encode_frame(a);
  const Bytes fb = *encode_frame(b);

  // One byte at a time: nothing until the last byte.
  StreamDecoder<ControlMsg> slow;
  for (std::size_t i = 0; i < fa.size(); ++i) {
    slow.push(ByteView(&fa[i], 1));
    auto r = slow.next_msg();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->has_value(), i + 1 == fa.size()) << i;
    if (r->has_value()) {
      EXPECT_TRUE(**r == a);
    }
  }

  // Two frames in one push come out in order, then nothing.
  StreamDecoder<ControlMsg> two;
  two.push(concat({fa, fb}));
  EXPECT_TRUE(**two.next_msg() == a);
  EXPECT_TRUE(**two.next_msg() == b);
  EXPECT_FALSE(two.next_msg()->has_value());

  // A frame and the first 3 bytes of the next: the tail stays buffered.
  StreamDecoder<ControlMsg> part;
  part.push(concat({fa, Bytes(fb.begin(), fb.begin() + 3)}));
  EXPECT_TRUE(**part.next_msg() == a);
  EXPECT_FALSE(part.next_msg()->has_value());
  EXPECT_EQ(part.buffered(), 3u);
  part.push(ByteView(fb).subspan(3));
  EXPECT_TRUE(**part.next_msg() == b);
  EXPECT_EQ(part.buffered(), 0u);
}

TEST(StreamDecoderTest, ManySmallFramesFromOneBuffer) {
  // Every frame of one large push comes out, in order, and nothing is left.
  // (That this costs linear time is shown by bench/frame_bench.cpp.)
  auto nth = [](std::size_t i) { return InputMsg{MouseRel{static_cast<std::int16_t>(i), -1}}; };
  constexpr std::size_t kCount = 5000;
  Bytes all;
  for (std::size_t i = 0; i < kCount; ++i) {
    const Bytes f = *encode_frame(nth(i));
    all.insert(all.end(), f.begin(), f.end());
  }
  StreamDecoder<InputMsg> d;
  d.push(all);
  std::size_t seen = 0;
  for (;;) {
    auto r = d.next_msg();
    ASSERT_TRUE(r);
    if (!r->has_value()) break;
    ASSERT_TRUE(**r == nth(seen)) << seen;
    ++seen;
  }
  EXPECT_EQ(seen, kCount);
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(StreamDecoderTest, FileChunkRoundTrip) {
  Tid t;
  t.fill(3);
  const FileMsg m = Chunk{t, 42, Bytes(65536, 0x5A)};
  StreamDecoder<FileMsg> d;
  d.push(*encode_frame(m));
  auto r = d.next_msg();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(**r == m);
}

}  // namespace
}  // namespace varko::peer
