#include "varko/core/file_name.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace varko::core {
namespace {

std::string rep(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeFileName, HostileAndOrdinaryNames) {
  struct Row {
    const char* what;
    std::string offered;
    std::optional<std::string> stored;
  };
  const std::array rows{
      Row{"plain", "informe.pdf", "informe.pdf"},
      Row{"device name", "CON.txt", "_CON.txt"},
      Row{"device name lower case", "con", "_con"},
      Row{"serial port", "COM1.log", "_COM1.log"},
      Row{"not a device", "COM10.log", "COM10.log"},
      Row{"printer port", "lpt9", "_lpt9"},
      Row{"console input", "CONIN$.x", "_CONIN$.x"},
      Row{"device with trailing space", "nul .txt", "_nul .txt"},
      Row{"dots and spaces around", "  ..notes.txt. ", "notes.txt"},
      Row{"characters other systems refuse", "a:b*c?.txt", "a_b_c_.txt"},
      Row{"quotes, pipes and angles", "\"x\"<y>|z", "_x__y__z"},
      Row{"only dots", "...", "archivo"},
      Row{"slash", "a/b", std::nullopt},
      Row{"backslash", "a\\b", std::nullopt},
      Row{"parent", "..", std::nullopt},
      Row{"current", ".", std::nullopt},
      Row{"empty", "", std::nullopt},
      Row{"control character", "a\x01.txt", std::nullopt},
      Row{"256 bytes", std::string(256, 'a'), std::nullopt},
      Row{"right-to-left override hides the extension", "factura\u202Efdp.exe", "facturafdp.exe"},
      Row{"arabic letter mark", "doc\u061C.txt", "doc.txt"},
      Row{"isolates", "a\u2066b\u2069.pdf", "ab.pdf"},
      Row{"zero width space and joiner", "a\u200Bb\u200D.txt", "ab.txt"},
      Row{"left-to-right and right-to-left marks", "a\u200Eb\u200F.txt", "ab.txt"},
      Row{"the marks' neighbours are kept", "a\u200Ab\u2010.txt", "a\u200Ab\u2010.txt"},
      Row{"byte order mark", "\uFEFFx.txt", "x.txt"},
      Row{"soft hyphen", "in\u00ADforme", "informe"},
      Row{"interlinear annotation", "a\uFFF9b", "ab"},
      Row{"musical format character", "a\U0001D173b", "ab"},
      Row{"tag characters", "a\U000E0041\U000E007Fb.txt", "ab.txt"},
      Row{"mongolian vowel separator", "a\u180Eb", "ab"},
      Row{"only invisible characters", "\u202E\u200B", "archivo"},
      Row{"visible non-ASCII kept", "año ñandú.txt", "año ñandú.txt"},
      Row{"201 bytes with an extension", rep("a", 197) + ".txt", rep("a", 196) + ".txt"},
      Row{"255 bytes with an extension", rep("a", 251) + ".pdf", rep("a", 196) + ".pdf"},
      Row{"201 bytes without an extension", rep("b", 201), rep("b", 200)},
      Row{"255 bytes without an extension", rep("b", 255), rep("b", 200)},
      Row{"long extension is not kept", rep("c", 220) + "." + rep("e", 29), rep("c", 200)},
      Row{"cut does not split a character", rep("\u20AC", 80), rep("\u20AC", 66)},
      Row{"cut ending on a dot is trimmed", rep("a", 199) + "." + rep("b", 40), rep("a", 199)},
      Row{"exactly 200 bytes untouched", rep("d", 196) + ".txt", rep("d", 196) + ".txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(sanitize_file_name(row.offered), row.stored);
    if (auto s = sanitize_file_name(row.offered)) {
      EXPECT_LE(s->size(), 201u);
    }
  }
}

// Each range of invisible characters ends where Unicode 15.1's category Cf
// ends (with U+2065 inside the invisible operators): both ends dropped, the
// code points just outside kept.
TEST(SanitizeFileName, InvisibleRangesEndWhereUnicodeSays) {
  struct Range {
    char32_t first, last;
  };
  const Range cf[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& r : cf) {
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << static_cast<std::uint32_t>(r.first));
    EXPECT_FALSE(is_format_char(r.first - 1));
    EXPECT_TRUE(is_format_char(r.first));
    EXPECT_TRUE(is_format_char(r.last));
    EXPECT_FALSE(is_format_char(r.last + 1));
  }
}

// Names over 255 bytes are not file names for the peer protocol, so
// sanitize_file_name refuses them and they never reach the store; the cut
// itself still handles them.
TEST(SanitizeFileName, ThreeHundredByteNamesAreRefusedButTheCutHandlesThem) {
  const std::string pdf = rep("a", 296) + ".pdf";
  const std::string long_ext = rep("a", 270) + "." + rep("e", 29);
  EXPECT_EQ(sanitize_file_name(pdf), std::nullopt);
  EXPECT_EQ(sanitize_file_name(long_ext), std::nullopt);
  EXPECT_EQ(shorten_file_name(pdf), rep("a", 196) + ".pdf");
  EXPECT_EQ(shorten_file_name(long_ext), rep("a", 200));
  EXPECT_EQ(shorten_file_name(rep(".", 250) + ".txt"), "archivo.txt");
}

TEST(SanitizeFileName, ExtensionSplit) {
  EXPECT_EQ(split_extension("informe.pdf"), (std::pair<std::string_view, std::string_view>{"informe", ".pdf"}));
  EXPECT_EQ(split_extension(".bashrc").second, "");
  EXPECT_EQ(split_extension("fin.").second, "");
  EXPECT_EQ(split_extension("a.tar.gz").second, ".gz");
  EXPECT_EQ(split_extension("x." + rep("e", 20)).second, "." + rep("e", 20));  // 21 bytes with the dot
  EXPECT_EQ(split_extension("x." + rep("e", 21)).second, "");                  // 22 bytes: none
}

}  // namespace
}  // namespace varko::core
