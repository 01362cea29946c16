#include "varko/base/json.hpp"

#include <gtest/gtest.h>

namespace varko::json {
namespace {

TEST(JsonParse, AcceptsTheGrammarAndNothingMore) {
  const struct {
    const char* name;
    std::string_view text;
    std::optional<Error::Kind> fails;
  } cases[] = {
      {"object", R"( {"a": [1, -2, 3.5e-1, true, false, null, "x"]} )", std::nullopt},
      {"bare scalar", "42", std::nullopt},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", std::nullopt},
      {"empty input", "", Error::Kind::Syntax},
      {"trailing comma", "[1,]", Error::Kind::Syntax},
      {"trailing text", "{} x", Error::Kind::Syntax},
      {"two values", "1 2", Error::Kind::Syntax},
      {"leading zero", "01", Error::Kind::Syntax},
      {"plus sign", "+1", Error::Kind::Syntax},
      {"bare fraction", ".5", Error::Kind::Syntax},
      {"empty exponent", "1e", Error::Kind::Syntax},
      {"single quotes", "'a'", Error::Kind::Syntax},
      {"comment", "[1] // c", Error::Kind::Syntax},
      {"raw control char", "\"a\tb\"", Error::Kind::Syntax},
      {"bad escape", R"("\x")", Error::Kind::Syntax},
      {"lone high surrogate", R"("\ud83d")", Error::Kind::Syntax},
      {"lone low surrogate", R"("\ude00")", Error::Kind::Syntax},
      {"invalid UTF-8", "\"\xC3\x28\"", Error::Kind::Syntax},
      {"byte order mark", "\xEF\xBB\xBF{}", Error::Kind::Syntax},
      {"unquoted name", "{a:1}", Error::Kind::Syntax},
      {"NaN", "NaN", Error::Kind::Syntax},
      {"duplicate member", R"({"a":1,"b":2,"a":3})", Error::Kind::Duplicate},
      {"duplicate nested", R"([{"x":{"k":1,"k":1}}])", Error::Kind::Duplicate},
      {"escaped duplicate", R"({"a":1,"\u0061":2})", Error::Kind::Duplicate},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_EQ(r.ok(), !c.fails.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().kind, *c.fails) << c.name;
    }
  }
  auto dup = parse(R"({"a":1,"a":2})");
  EXPECT_EQ(text(dup.error()), "miembro JSON repetido: \"a\"");
  EXPECT_EQ(text(parse("[1,]").error()), "JSON no válido en el byte 3");
}

TEST(JsonParse, DepthLimit) {
  const std::string ok = std::string(64, '[') + std::string(64, ']');
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_TRUE(parse(ok));
  EXPECT_EQ(parse(deep).error().kind, Error::Kind::Depth);
  // Hostile depth far beyond the limit fails fast without exhausting the stack.
  EXPECT_EQ(parse(std::string(1000000, '[')).error().kind, Error::Kind::Depth);
}

TEST(JsonParse, OuterDuplicatesOnlyWhenAsked) {
  ParseOptions outer;
  outer.outer_duplicates = true;
  auto v = parse(R"({"a":1,"a":2})", outer);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->names(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(parse(R"({"a":{"k":1,"k":2}})", outer).error().kind, Error::Kind::Duplicate);
  EXPECT_EQ(parse(R"([{"k":1,"k":2}])", outer).error().kind, Error::Kind::Duplicate);
}

TEST(JsonParse, StringsAndMembers) {
  auto v = parse(R"({"s":"a\u00e9\ud83d\ude00","n":{"k":[1,2]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("s")->as_string(), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v->find("n")->find("k")->items().size(), 2u);
  EXPECT_EQ(v->names(), (std::vector<std::string>{"s", "n"}));
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonNumbers, IntegersOnlyWhenWrittenAsIntegers) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> u;
    std::optional<std::int64_t> i;
  } cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"18446744073709551615", 18446744073709551615u, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, INT64_MIN},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"-1", std::nullopt, -1},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"1E0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->as_u64(), c.u) << c.text;
    EXPECT_EQ(v->as_i64(), c.i) << c.text;
  }
  EXPECT_EQ(parse("2.5e1")->as_double(), 25.0);
}

enum class Mode : std::uint8_t { Fast, Slow };
constexpr std::array<std::string_view, 2> wire_names(Mode) { return {"fast", "slow"}; }

struct Inner {
  std::uint8_t level = 0;
  Mode mode = Mode::Fast;
  static constexpr auto fields() {
    return std::tuple{field("level", &Inner::level), field("mode", &Inner::mode)};
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Start {
  static constexpr std::string_view wire_name = "start";
  std::string who;
  std::vector<std::int16_t> deltas;
  std::optional<Inner> inner;
  static constexpr auto fields() {
    return std::tuple{field("who", &Start::who), field("deltas", &Start::deltas), field("inner", &Start::inner)};
  }
  friend bool operator==(const Start&, const Start&) = default;
};
struct Stop {
  static constexpr std::string_view wire_name = "stop";
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const Stop&, const Stop&) = default;
};
using Command = std::variant<Start, Stop>;

TEST(JsonRead, RecordsVariantsAndOptionals) {
  const struct {
    const char* name;
    const char* json;
    std::optional<Command> want;
    const char* error;
  } cases[] = {
      {"full", R"({"start":{"who":"ana","deltas":[-1,2],"inner":{"level":3,"mode":"slow"}}})",
       Start{"ana", {-1, 2}, Inner{3, Mode::Slow}}, nullptr},
      {"optional left out", R"({"start":{"deltas":[],"who":""}})", Start{"", {}, std::nullopt}, nullptr},
      {"empty record", R"({"stop":{}})", Stop{}, nullptr},
      {"optional null", R"({"start":{"who":"","deltas":[],"inner":null}})", std::nullopt,
       "JSON fuera del esquema: start.inner: se esperaba un objeto"},
      {"missing", R"({"start":{"who":""}})", std::nullopt, "JSON fuera del esquema: start: falta el miembro \"deltas\""},
      {"unknown", R"({"start":{"who":"","deltas":[],"x":1}})", std::nullopt,
       "JSON fuera del esquema: start: miembro desconocido \"x\""},
      {"range", R"({"start":{"who":"","deltas":[40000]}})", std::nullopt,
       "JSON fuera del esquema: start.deltas: entero fuera de rango"},
      {"enum", R"({"start":{"who":"","deltas":[],"inner":{"level":1,"mode":"warp"}}})", std::nullopt,
       "JSON fuera del esquema: start.inner.mode: valor desconocido \"warp\""},
      {"array form not enabled", R"({"stop":[]})", std::nullopt, "JSON fuera del esquema: stop: se esperaba un objeto"},
      {"unknown variant", R"({"go":{}})", std::nullopt, "JSON fuera del esquema: variante desconocida \"go\""},
  };
  for (const auto& c : cases) {
    auto r = read<Command>(std::string_view(c.json));
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.name;
    if (r) {
      EXPECT_TRUE(*r == *c.want) << c.name;
    } else {
      EXPECT_EQ(text(r.error()), c.error) << c.name;
    }
  }
  auto arr = read<Command>(std::string_view(R"({"start":["b",[7],[1,"fast"]]})"), ReadOptions{.records_as_arrays = true});
  ASSERT_TRUE(arr);
  EXPECT_TRUE((*arr == Command{Start{"b", {7}, Inner{1, Mode::Fast}}}));
}

}  // namespace
}  // namespace varko::json

#include "varko/base/json_write.hpp"

namespace varko::json {
namespace {

struct WInner {
  std::string s;
  static constexpr auto fields() { return std::tuple{field("s", &WInner::s)}; }
};
struct WOuter {
  std::uint8_t hw = 0;
  std::optional<std::string> name;
  WInner inner;
  Value free;
  std::int64_t neg = 0;
  bool flag = false;
  static constexpr auto fields() {
    return std::tuple{field("hw", &WOuter::hw), field("name", &WOuter::name), field("inner", &WOuter::inner),
                      field("free", &WOuter::free), field("neg", &WOuter::neg), field("flag", &WOuter::flag)};
  }
};

TEST(JsonWrite, DeclaredOrderSortedFreeObjectsAndEscapes) {
  WOuter o;
  o.hw = 3;
  o.inner.s = "a\"b\\c\n\x01";
  o.free = *parse(R"({"z":1,"a":[true,null,"x"],"m":{"y":2,"b":3}})");
  o.neg = -5;
  EXPECT_EQ(to_text(o),
            R"({"hw":3,"inner":{"s":"a\"b\\c\n\u0001"},"free":{"a":[true,null,"x"],"m":{"b":3,"y":2},"z":1},)"
            R"("neg":-5,"flag":false})");
  o.name = "n";
  auto back = parse(to_text(o));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->find("name")->as_string(), "n");
  EXPECT_EQ(back->find("inner")->find("s")->as_string(), o.inner.s);
}

}  // namespace
}  // namespace varko::json

namespace varko::json {
namespace {

struct OpenRec {
  std::string a;
  std::optional<std::string> b;
  static constexpr auto fields() { return std::tuple{field("a", &OpenRec::a), field("b", &OpenRec::b)}; }
};

TEST(JsonRead, OpenRecordsSkipUnknownMembersAndReadNullAsAbsent) {
  ReadOptions open;
  open.open_records = true;
  auto r = read<OpenRec>(R"({"x":[1],"a":"1","b":null})", open);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->a, "1");
  EXPECT_FALSE(r->b.has_value());
  EXPECT_FALSE(read<OpenRec>(R"({"x":[1],"a":"1"})").ok());
  EXPECT_FALSE(read<OpenRec>(R"({"a":"1","b":null})").ok());
  EXPECT_FALSE(read<OpenRec>(R"({"b":"2"})", open).ok());                 // required member missing
  EXPECT_FALSE(read<OpenRec>(R"({"a":"1","a":"2"})", open).ok());        // repeated member
  EXPECT_FALSE(read<OpenRec>(R"({"a":null})", open).ok());               // null only for optionals
}

}  // namespace
}  // namespace varko::json
