#include "varko/link/helper_out.hpp"

#include <gtest/gtest.h>

#include "memory_stream.hpp"
#include "varko/link/frame.hpp"

namespace varko::link {
namespace {

TEST(LinkLogLines, BlankLinesAreSkippedAndEndsTrimmed) {
  std::vector<std::string> got;
  log_lines("a\r\n\n  \nb", [&](const std::string& l) { got.push_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  got.clear();
  log_lines("x \t\nmal \xff\n", [&](const std::string& l) { got.push_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"x", "mal \xEF\xBF\xBD"}));
}

TEST(LinkValidUtf8, InvalidSequencesBecomeReplacementCharacters) {
  struct Row {
    std::string_view name, in, want;
  };
  const Row rows[] = {
      {"valid text stays", "añ€😀", "añ€😀"},
      {"a stray continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"a cut sequence at the end", "a\xE2\x82", "a\xEF\xBF\xBD"},
      {"an overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) EXPECT_EQ(valid_utf8(r.in), r.want) << r.name;
}

TEST(LinkHelperOut, PostedEventsAndFramesComeOutWholeAndTooLargeOnesAreRefused) {
  auto sink = std::make_unique<testing::MemoryWriter>();
  auto* bytes = sink.get();
  std::vector<std::uint8_t> written;
  {
    HelperOut out(std::move(sink));
    ASSERT_TRUE(out.post(evt::Log{"uno"}));
    ASSERT_TRUE(out.write_video(3, core::EncodedFrame{{1, 2, 3}, 9, true}));
    auto big = out.post(evt::Clip{1, std::string(kMaxPayload, 'x')});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), IoError::invalid_input("mensaje demasiado grande"));
    EXPECT_TRUE(out.drain(std::chrono::seconds(10)));
    EXPECT_FALSE(out.failed());
    written = bytes->bytes;  // the writer goes with `out`
  }
  testing::MemoryReader in(written);
  std::vector<std::uint8_t> kinds;
  for (;;) {
    auto f = read_msg(in);
    ASSERT_TRUE(f);
    if (std::holds_alternative<LinkEnd>(*f)) break;
    kinds.push_back(std::get<Frame>(*f).kind);
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{kJson, kVideo}));
}

}  // namespace
}  // namespace varko::link
