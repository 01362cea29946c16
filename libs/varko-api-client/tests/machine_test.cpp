#include "varko/api/machine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace varko::api {
namespace {

std::string fixture(const char* name) {
  std::ifstream in(std::string(VARKO_FIXTURES) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Clean, SendableForm) {
  struct Row {
    const char* name;
    std::string in;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"80 characters cut to 64", std::string(80, 'a'), std::string(64, 'a')},
      {"cut, then trimmed", std::string(63, 'a') + "  b", std::string(63, 'a')},
      {"newline and tab dropped", "mi\tequi\npo", "miequipo"},
      {"trailing newline of a command", "equipo de Ana\n", "equipo de Ana"},
      {"C1 control dropped", "a\xc2\x85" "b", "ab"},
      {"characters, not bytes", std::string(70, 'x').replace(0, 1, "\xc3\xb1"), "\xc3\xb1" + std::string(63, 'x')},
      {"invalid UTF-8 replaced", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"surrounding spaces", "  \xc2\xa0 nombre \t", "nombre"},
      {"only white space", " \n\t ", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(clean(row.in), row.want) << row.name;
}

TEST(ParseOsRelease, SampleTexts) {
  EXPECT_EQ(parse_os_release(fixture("debian12.os-release")), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(parse_os_release(fixture("no-pretty-name.os-release")), "Distribución 3.1");
  EXPECT_EQ(parse_os_release(fixture("escaped.os-release")), "Sistema \"Con comillas\" \\ y $dólar");
  EXPECT_EQ(parse_os_release("VERSION_ID=7\n"), "Linux 7");
  EXPECT_EQ(parse_os_release("NAME=X\n"), std::nullopt);
  EXPECT_EQ(parse_os_release("PRETTY_NAME=\"\"\nVERSION_ID=1"), "Linux 1");
  EXPECT_EQ(parse_os_release(""), std::nullopt);
  EXPECT_EQ(parse_os_release("garbage without equals\n=x\n"), std::nullopt);
}

TEST(PickHostname, PrettyNameFirstThenStatic) {
  EXPECT_EQ(pick_hostname(std::string_view("Portátil de Ana\n"), "ana-pc"), "Portátil de Ana");
  EXPECT_EQ(pick_hostname(std::string_view("\n"), "ana-pc"), "ana-pc");  // empty pretty name
  EXPECT_EQ(pick_hostname(std::nullopt, "ana-pc"), "ana-pc");            // program missing or failed
  EXPECT_EQ(pick_hostname(std::nullopt, ""), std::nullopt);
}

TEST(MachineDetect, NeverFailsAndKeepsTheLimits) {
  Machine m = Machine::detect();
  if (m.hostname) {
    EXPECT_FALSE(m.hostname->empty());
    EXPECT_EQ(clean(*m.hostname), m.hostname);
  }
  if (m.os_version) {
    EXPECT_EQ(clean(*m.os_version), m.os_version);
  }
}

}  // namespace
}  // namespace varko::api
