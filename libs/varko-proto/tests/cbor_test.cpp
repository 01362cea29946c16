#include "varko/proto/cbor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace varko::proto::cbor {
namespace {

struct HeadCase {
  Major major;
  std::uint64_t arg;
  Bytes wire;
};

// Every width of the shortest head on both sides of its boundary.
TEST(CborWriter, HeadsTakeTheShortestFormAtEveryBoundary) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const HeadCase cases[] = {
      {Major::Unsigned, 0, {0x00}},
      {Major::Unsigned, 23, {0x17}},
      {Major::Unsigned, 24, {0x18, 0x18}},
      {Major::Unsigned, 255, {0x18, 0xFF}},
      {Major::Unsigned, 256, {0x19, 0x01, 0x00}},
      {Major::Unsigned, 65535, {0x19, 0xFF, 0xFF}},
      {Major::Unsigned, 65536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
      {Major::Unsigned, 0xFFFFFFFFu, {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Major::Unsigned, 0x100000000u, {0x1B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {Major::Unsigned, 0x0102030405060708u, {0x1B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {Major::Unsigned, kMax, {0x1B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Major::Negative, 23, {0x37}},
      {Major::Negative, 24, {0x38, 0x18}},
      {Major::ByteString, 255, {0x58, 0xFF}},
      {Major::TextString, 256, {0x79, 0x01, 0x00}},
      {Major::Array, 65536, {0x9A, 0x00, 0x01, 0x00, 0x00}},
      {Major::Map, 65535, {0xB9, 0xFF, 0xFF}},
      {Major::Tag, 0x100000000u, {0xDB, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "major " << int(c.major) << " arg " << c.arg);
    // Written after what the vector already holds.
    Bytes out{0xAA};
    Writer(out).head(c.major, c.arg);
    Bytes want{0xAA};
    want.insert(want.end(), c.wire.begin(), c.wire.end());
    EXPECT_EQ(out, want);
    Reader r(c.wire);
    Major major{};
    std::uint64_t arg = 0;
    ASSERT_TRUE(r.head(major, arg));
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(arg, c.arg);
    EXPECT_TRUE(r.at_end());
  }
}

// Strings: the head of their length, then the content, at each width.
TEST(CborWriter, StringsAtEveryHeadWidth) {
  for (std::size_t n : {0u, 1u, 23u, 24u, 255u, 256u, 65535u, 65536u}) {
    SCOPED_TRACE(n);
    Bytes content(n);
    for (std::size_t i = 0; i < n; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string text(n, 'x');
    Bytes out{0xAA};
    Writer w(out);
    w.bytes(content);
    w.text(text);

    Bytes want{0xAA};
    Writer plain(want);
    plain.head(Major::ByteString, n);
    want.insert(want.end(), content.begin(), content.end());
    plain.head(Major::TextString, n);
    want.insert(want.end(), text.begin(), text.end());
    EXPECT_EQ(out, want);

    Reader r(ByteView(out).subspan(1));
    Bytes got;
    std::string got_text;
    ASSERT_TRUE(r.bytes(got));
    ASSERT_TRUE(r.text(got_text));
    EXPECT_EQ(got, content);
    EXPECT_EQ(got_text, text);
    EXPECT_TRUE(r.at_end());
  }
}

}  // namespace
}  // namespace varko::proto::cbor
