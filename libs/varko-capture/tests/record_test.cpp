#include "varko/capture/record.hpp"

#include <array>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace varko::capture::record {
namespace {

TEST(CaptureRecord, HeaderIsLittleEndianAndRoundTrips) {
  const Header h{0x01020304, true, 0x1122334455667788ull};
  const auto b = encode(h);
  const std::array<std::uint8_t, 13> want{0x04, 0x03, 0x02, 0x01, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(b, want);
  EXPECT_EQ(decode(b), h);
}

TEST(CaptureRecord, AnyNonZeroKeyByteIsAKeyFrame) {
  auto b = encode(Header{5, false, 0});
  b[4] = 2;
  EXPECT_TRUE(decode(b).key);
}

TEST(CaptureRecord, LengthLimits) {
  struct Row {
    std::uint32_t length;
    bool ok;
  };
  for (const Row r : {Row{0, false}, Row{1, true}, Row{16777216, true}, Row{16777217, false}, Row{0xFFFFFFFF, false}}) {
    EXPECT_EQ(length_ok(r.length), r.ok) << r.length;
  }
}

TEST(CaptureRecord, KeyRequestChunks) {
  struct Row {
    std::string_view name;
    std::string_view chunk;
    bool asks;
  };
  const Row rows[] = {{"three k bytes", "kkk", true}, {"k last", "xyzk", true}, {"no k", "xyz\n", false}, {"empty", "", false}};
  for (const auto& r : rows) {
    const std::vector<std::uint8_t> bytes(r.chunk.begin(), r.chunk.end());
    EXPECT_EQ(asks_key(bytes), r.asks) << r.name;
  }
}

TEST(CaptureRecord, ShortStartCodesBecomeLongOnesAndNothingElseChanges) {
  using Bytes = std::vector<std::uint8_t>;
  struct Row {
    const char* name;
    Bytes in, want;
  };
  const Row rows[] = {
      {"long ones stay", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68}, {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68}},
      {"short after long", {0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0x11, 0, 0, 1, 0x65},
       {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0x11, 0, 0, 0, 1, 0x65}},
      {"short at the start", {0, 0, 1, 0x41, 0x9A}, {0, 0, 0, 1, 0x41, 0x9A}},
      {"emulation prevention and lone ones", {0, 0, 0, 1, 0x65, 0, 0, 3, 1, 0, 1, 1, 0xFF},
       {0, 0, 0, 1, 0x65, 0, 0, 3, 1, 0, 1, 1, 0xFF}},
      {"one byte", {1}, {1}},
      {"empty", {}, {}},
  };
  for (const auto& r : rows) {
    Bytes out{0xEE};  // appended after what is there
    append_long_start_codes(r.in, out);
    Bytes want{0xEE};
    want.insert(want.end(), r.want.begin(), r.want.end());
    EXPECT_EQ(out, want) << r.name;
  }
}

}  // namespace
}  // namespace varko::capture::record
