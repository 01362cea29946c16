#include "varko/base/unit_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "unit_rows.hpp"

namespace varko::base {
namespace {

TEST(UnitText, QuotesEachWordForItsPlace) {
  EXPECT_EQ(unit_quote("/a b/100%/%h/$HOME/ñ", UnitWord::Program), "\"/a b/100%%/%%h/$HOME/ñ\"");
  EXPECT_EQ(unit_quote("/a\"b\\c$d%e\tf\x01g\x7fh/ñ", UnitWord::Argument),
            "\"/a\\\"b\\\\c$$d%%e\\tf\\x01g\\x7fh/ñ\"");
  EXPECT_EQ(unit_quote("", UnitWord::Argument), "\"\"");
}

TEST(UnitText, RefusesWhatSystemdCannotTake) {
  struct Row {
    const char* what;
    std::string text;
    UnitWord word;
  };
  const Row rows[] = {
      {"quote in the program", "/a\"b/varkod", UnitWord::Program},
      {"apostrophe in the program", "/a'b/varkod", UnitWord::Program},
      {"backslash in the program", "/a\\b/varkod", UnitWord::Program},
      {"tab in the program", "/a\tb/varkod", UnitWord::Program},
      {"control byte in the program", "/a\x01" "b/varkod", UnitWord::Program},
      {"DEL in the program", "/a\x7f" "b/varkod", UnitWord::Program},
      {"newline in the program", "/a\nb/varkod", UnitWord::Program},
      {"newline in the data folder", "/a\nb", UnitWord::Argument},
  };
  for (const auto& r : rows) EXPECT_EQ(unit_quote(r.text, r.word), std::nullopt) << r.what;
}

// What the agent writes, the installer reads back as the same program.
TEST(UnitText, ProgramRoundTrip) {
  for (const auto& r : testing::kUnitRows) {
    const std::string unit = testing::agent_unit(r.exe, r.data);
    ASSERT_FALSE(unit.empty()) << r.what;
    EXPECT_EQ(exec_start_program(unit), r.exe) << r.what;
  }
}

TEST(UnitText, ReadsTheFirstExecStartLine) {
  struct Row {
    const char* what;
    std::string unit;
    std::optional<std::string> program;
  };
  const Row rows[] = {
      {"bare word", "[Service]\nExecStart=/usr/bin/varkod agent\n", "/usr/bin/varkod"},
      {"bare word, tab after", "ExecStart=/usr/bin/varkod\tagent", "/usr/bin/varkod"},
      {"leading blanks", "[Service]\n  \tExecStart= \"/a b/varkod\" agent\n", "/a b/varkod"},
      {"the first line counts", "ExecStart=\"/uno\"\nExecStart=\"/dos\"\n", "/uno"},
      {"escapes undone once", "ExecStart=\"/a\\\\x41\\x41%%%%h\\\"\\t\\q\"", "/a\\x41A%%h\"\t\\q"},
      {"other keys are not the line", "ExecStartPre=/bin/true\n# ExecStart=/no\nExecStart=/si\n", "/si"},
      {"no line", "[Service]\nType=exec\n", std::nullopt},
      {"empty value", "ExecStart=\nExecStart=/tarde\n", std::nullopt},
      {"blank value", "ExecStart=   \n", std::nullopt},
      {"unclosed quote", "ExecStart=\"/a b/varkod agent\n", std::nullopt},
      {"quote closed on the next line", "ExecStart=\"/a\nb\"\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(exec_start_program(r.unit), r.program) << r.what;
}

}  // namespace
}  // namespace varko::base
