#include "varko/sidecar/command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varko::sidecar {
namespace {

using proto::parse_command;

template <class T>
const T& as(const Result<Command, proto::ParseError>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().reason);
  return std::get<T>(*r);
}

struct Row {
  const char* name;
  std::string line;
  bool readable;
};

// Lines that differ in one point from a readable one; each row says whether
// the reader must take it.
const Row kRows[] = {
    // JSON shape
    {"empty_object", R"({})", false},
    {"not_json", R"(cmd=resume)", false},
    {"string_at_top", R"("resume")", false},
    {"array_at_top", R"(["resume"])", false},
    {"null_at_top", R"(null)", false},
    {"two_objects", R"({"cmd":"resume"}{"cmd":"logout"})", false},
    {"trailing_garbage", R"({"cmd":"resume"} x)", false},
    {"spaces_tabs_cr_around", " \t{\"cmd\":\"resume\"} \t\r", true},
    {"nbsp_before", "\xC2\xA0{\"cmd\":\"resume\"}", false},
    {"raw_control_in_string", "{\"cmd\":\"clipboard\",\"session\":\"s\",\"text\":\"a\x01\"}", false},
    {"lone_surrogate", R"({"cmd":"clipboard","session":"s","text":"\ud800"})", false},
    {"surrogate_pair", R"({"cmd":"clipboard","session":"s","text":"\ud83d\ude00"})", true},
    {"unknown_escape", R"({"cmd":"clipboard","session":"s","text":"\q"})", false},
    // "cmd"
    {"no_cmd", R"({"email":"a"})", false},
    {"cmd_number", R"({"cmd":7})", false},
    {"cmd_capital", R"({"cmd":"Login","email":"a","password":"b"})", false},
    {"cmd_upper", R"({"cmd":"RESUME"})", false},
    {"cmd_spaces", R"({"cmd":" resume"})", false},
    {"cmd_unknown", R"({"cmd":"reboot"})", false},
    {"cmd_twice_same", R"({"cmd":"resume","cmd":"resume"})", false},
    {"cmd_twice_other", R"({"cmd":"resume","x":1,"cmd":"logout"})", false},
    {"cmd_last", R"({"email":"a","password":"b","cmd":"login"})", true},
    {"escaped_cmd_key", R"({"c\u006dd":"resume"})", true},
    // fields
    {"resume_extras", R"({"cmd":"resume","a":[1,{"b":null}],"a":2,"password":3})", true},
    {"login_missing_password", R"({"cmd":"login","email":"a"})", false},
    {"login_password_twice", R"({"cmd":"login","email":"a","password":"b","password":"b"})", false},
    {"login_extra_member", R"({"cmd":"login","email":"a","password":"b","zzz":{}})", true},
    {"login_extra_repeated", R"({"cmd":"login","email":"a","zzz":1,"password":"b","zzz":2,"zzz":3})", true},
    {"login_password_null", R"({"cmd":"login","email":"a","password":null})", false},
    {"connect_intent_null", R"({"cmd":"connect","session":"s","target":"1","intent":null})", false},
    {"connect_intent_View", R"({"cmd":"connect","session":"s","target":"1","intent":"View"})", false},
    {"connect_intent_full", R"({"cmd":"connect","session":"s","target":"1","intent":"full"})", false},
    {"api_body_object", R"({"cmd":"api","id":1,"method":"GET","path":"/v1/x","body":{}})", false},
    {"api_id_zero", R"({"cmd":"api","id":0,"method":"GET","path":"/v1/x"})", true},
    {"api_id_max", R"({"cmd":"api","id":18446744073709551615,"method":"GET","path":"/v1/x"})", true},
    {"api_id_over", R"({"cmd":"api","id":18446744073709551616,"method":"GET","path":"/v1/x"})", false},
    {"api_id_huge", R"({"cmd":"api","id":1000000000000000000000000000000000000000,"method":"GET","path":"/v1/x"})",
     false},
    {"api_id_negative", R"({"cmd":"api","id":-1,"method":"GET","path":"/v1/x"})", false},
    {"api_id_minus_zero", R"({"cmd":"api","id":-0,"method":"GET","path":"/v1/x"})", false},
    {"api_id_fraction", R"({"cmd":"api","id":1.5,"method":"GET","path":"/v1/x"})", false},
    {"api_id_one_point_zero", R"({"cmd":"api","id":1.0,"method":"GET","path":"/v1/x"})", false},
    {"api_id_exponent", R"({"cmd":"api","id":1e3,"method":"GET","path":"/v1/x"})", false},
    {"api_id_string", R"({"cmd":"api","id":"7","method":"GET","path":"/v1/x"})", false},
    {"api_id_leading_zero", R"({"cmd":"api","id":07,"method":"GET","path":"/v1/x"})", false},
    {"monitor_max", R"({"cmd":"monitor","session":"s","mon":4294967295})", true},
    {"monitor_over", R"({"cmd":"monitor","session":"s","mon":4294967296})", false},
    {"host_number", R"({"cmd":"host","allow":1})", false},
    {"host_string", R"({"cmd":"host","allow":"true"})", false},
    {"host_null", R"({"cmd":"host","allow":null})", false},
    {"respond_bad_mode", R"({"cmd":"respond","session":"s","mode":"accept"})", false},
    {"access_mode_number", R"({"cmd":"access_mode","mode":0})", false},
    {"session_number", R"({"cmd":"close","session":5})", false},
    {"input_unknown_key", R"({"cmd":"input","session":"s","msg":{"text":{"s":"a","zz":1}}})", false},
    {"input_unknown_variant", R"({"cmd":"input","session":"s","msg":{"nope":{}}})", false},
    {"input_duplicate_inside", R"({"cmd":"input","session":"s","msg":{"text":{"s":"a","s":"b"}}})", false},
    {"input_text", R"({"cmd":"input","session":"s","msg":{"text":{"s":"hola"}}})", true},
};

class Lines : public ::testing::TestWithParam<Row> {};

TEST_P(Lines, ReadOrRefuse) {
  const Row& row = GetParam();
  auto r = parse_command(row.line);
  EXPECT_EQ(r.ok(), row.readable) << row.line;
}

INSTANTIATE_TEST_SUITE_P(Commands, Lines, ::testing::ValuesIn(kRows),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Commands, EveryNameWithItsFields) {
  const std::pair<const char*, const char*> lines[] = {
      {"login", R"({"cmd":"login","email":"e","password":"p"})"},
      {"resume", R"({"cmd":"resume"})"},
      {"logout", R"({"cmd":"logout"})"},
      {"api", R"({"cmd":"api","id":3,"method":"GET","path":"/v1/x"})"},
      {"connect", R"({"cmd":"connect","session":"s","target":"123456789"})"},
      {"input", R"({"cmd":"input","session":"s","msg":{"text":{"s":"a"}}})"},
      {"clipboard", R"({"cmd":"clipboard","session":"s","text":""})"},
      {"monitor", R"({"cmd":"monitor","session":"s","mon":1})"},
      {"send_file", R"({"cmd":"send_file","session":"s","id":"f","path":"/tmp/x"})"},
      {"cancel_file", R"({"cmd":"cancel_file","session":"s","id":"f"})"},
      {"password", R"({"cmd":"password","session":"s","password":"secret12"})"},
      {"close", R"({"cmd":"close","session":"s"})"},
      {"host", R"({"cmd":"host","allow":false})"},
      {"yield", R"({"cmd":"yield","on":true})"},
      {"respond", R"({"cmd":"respond","session":"s","mode":"reject"})"},
      {"end", R"({"cmd":"end","session":"s"})"},
      {"access_password", R"({"cmd":"access_password","password":"secret12"})"},
      {"access_clear", R"({"cmd":"access_clear"})"},
      {"access_mode", R"({"cmd":"access_mode","mode":"view"})"},
      {"control_request", R"({"cmd":"control_request"})"},
  };
  std::size_t index = 0;
  for (const auto& [name, line] : lines) {
    auto r = parse_command(line);
    ASSERT_TRUE(r.ok()) << line;
    EXPECT_EQ(command_name(*r), name);
    EXPECT_EQ(r->index(), index++) << name;
    // Every command with fields is refused without them.
    if (r->index() != 1 && r->index() != 2 && r->index() != 17 && r->index() != 19) {
      EXPECT_FALSE(parse_command(std::string(R"({"cmd":")") + name + "\"}").ok()) << name;
    }
  }
}

TEST(Commands, ValuesAndDefaults) {
  auto c = parse_command(R"({"target":"111 222 333","session":"s1","cmd":"connect"})");
  EXPECT_EQ(as<cmd::Connect>(c).intent, ConnectIntent::Control);
  EXPECT_EQ(as<cmd::Connect>(c).target, "111 222 333");
  auto v = parse_command(R"({"cmd":"connect","session":"s1","target":"1","intent":"view"})");
  EXPECT_EQ(as<cmd::Connect>(v).intent, ConnectIntent::View);

  auto no_body = parse_command(R"({"cmd":"api","id":9,"method":"GET","path":"/v1/a"})");
  auto null_body = parse_command(R"({"cmd":"api","id":9,"method":"GET","path":"/v1/a","body":null})");
  EXPECT_FALSE(as<cmd::Api>(no_body).body.has_value());
  EXPECT_FALSE(as<cmd::Api>(null_body).body.has_value());
  auto body = parse_command(R"({"cmd":"api","id":9,"method":"POST","path":"/v1/a","body":"{\"x\":1}"})");
  EXPECT_EQ(as<cmd::Api>(body).body, std::optional<std::string>(R"({"x":1})"));

  auto login = parse_command(R"({"cmd":"login","email":"","password":"p\u00e1ss"})");
  EXPECT_EQ(as<cmd::Login>(login).email, "");
  EXPECT_EQ(as<cmd::Login>(login).password.view(), "p\xC3\xA1ss");

  auto clip = parse_command(R"({"cmd":"clipboard","session":"s","text":"a\nb\"c"})");
  EXPECT_EQ(as<cmd::Clipboard>(clip).text, "a\nb\"c");

  auto mon = parse_command(R"({"cmd":"monitor","session":"s","mon":4294967295})");
  EXPECT_EQ(as<cmd::Monitor>(mon).mon, 4294967295u);

  auto input = parse_command(R"({"cmd":"input","session":"s","msg":{"text":{"s":"hola"}}})");
  EXPECT_EQ(std::get<peer::Text>(as<cmd::Input>(input).msg).s, "hola");

  EXPECT_EQ(command_session(*parse_command(R"({"cmd":"end","session":"e1"})")), "e1");
  EXPECT_EQ(command_session(*parse_command(R"({"cmd":"host","allow":true})")), std::nullopt);
}

std::string nested(std::size_t levels) {
  // The command object is level 1; the ignored member "x" holds the rest.
  std::string s = R"({"cmd":"resume","x":)";
  for (std::size_t i = 1; i < levels; ++i) s += (i % 2) ? "[" : "{\"k\":";
  s += "1";
  for (std::size_t i = levels - 1; i >= 1; --i) s += (i % 2) ? "]" : "}";
  return s + "}";
}

TEST(Commands, NestingBound) {
  EXPECT_TRUE(parse_command(nested(127)).ok());
  EXPECT_FALSE(parse_command(nested(128)).ok());
  // Far deeper than the bound: refused without exhausting the stack.
  std::string deep = R"({"cmd":"resume","x":)" + std::string(100000, '[');
  EXPECT_FALSE(parse_command(deep).ok());
}

TEST(Commands, LongClipboardText) {
  // The longest clipboard text, every byte escaped six times over.
  std::string line = R"({"cmd":"clipboard","session":"s","text":")";
  for (int i = 0; i < 1048576; ++i) line += "\\u0001";
  line += "\"}";
  auto r = parse_command(line);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<cmd::Clipboard>(*r).text, std::string(1048576, '\x01'));
}

}  // namespace
}  // namespace varko::sidecar
