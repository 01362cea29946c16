#include "varko/proto/canonical.hpp"

#include <gtest/gtest.h>

#include "varko/base/encoding.hpp"

namespace varko::proto {
namespace {

Bytes hex(std::string_view s) { return *hex_decode(s); }

struct Tni {
  std::string t;
  std::uint64_t id = 0;
  std::int32_t n = 0;
  static constexpr auto fields() {
    return std::tuple{field("t", &Tni::t), field("id", &Tni::id), field("n", &Tni::n)};
  }
  bool operator==(const Tni&) const = default;
};

enum class Color : std::uint8_t { Red, Green };
constexpr std::array<std::string_view, 2> wire_names(Color) { return {"red", "green"}; }

struct Inner {
  std::vector<std::uint8_t> b;
  Color c = Color::Red;
  static constexpr auto fields() { return std::tuple{field("b", &Inner::b), field("c", &Inner::c)}; }
  bool operator==(const Inner&) const = default;
};

struct Ping {
  static constexpr std::string_view wire_name = "ping";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Ping&) const = default;
};
struct Echo {
  static constexpr std::string_view wire_name = "echo";
  std::vector<Inner> items;
  std::optional<std::uint8_t> opt;
  static constexpr auto fields() { return std::tuple{field("items", &Echo::items), field("opt", &Echo::opt)}; }
  bool operator==(const Echo&) const = default;
};
using Msg = std::variant<Ping, Echo>;

TEST(Canonical, FieldsComeInCanonicalOrder) {
  Tni v{"x", 1, -2};
  // {"n": -2, "t": "x", "id": 1}
  EXPECT_EQ(hex_encode(cose::encode(v)), "a3616e216174617862696401");
}

TEST(Canonical, RoundTripAndTrailingByte) {
  Tni v{"hola", 70000, -300};
  auto bytes = cose::encode(v);
  auto back = cose::from_canonical<Tni>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
  bytes.push_back(0x00);
  EXPECT_EQ(cose::from_canonical<Tni>(bytes).error(), cose::Error::Payload);
}

TEST(Canonical, CanonicalizeSortsEveryMap) {
  using cbor::Value;
  // A map with an integer key 1000 and a text key "a": the integer comes first.
  Value m = Value::map();
  m.insert(Value::text("a"), Value::uint(1));
  m.insert(Value::uint(1000), Value::uint(2));
  EXPECT_EQ(hex_encode(cose::encode_value(cose::canonicalize(m))), "a21903e8026161" "01");

  // Maps inside an array inside a map, and inside a tag, are sorted as well.
  Value inner = Value::map();
  inner.insert(Value::text("bb"), Value::uint(1));
  inner.insert(Value::text("a"), Value::uint(2));
  Value outer = Value::map();
  outer.insert(Value::text("k"), Value::array({inner, Value::tag(5, inner)}));
  EXPECT_EQ(hex_encode(cose::encode_value(cose::canonicalize(outer))),
            "a1616b82a2616102626262" "01" "c5a2616102626262" "01");
  // encode_value alone keeps the given order.
  EXPECT_EQ(hex_encode(cose::encode_value(inner)), "a262626201616102");
}

struct BadCase {
  const char* name;
  const char* hex;
};

TEST(Canonical, RefusesEveryOtherEncoding) {
  // The canonical form of Tni{"x", 1, -2} is a3 616e21 617461 78 626964 01.
  const BadCase cases[] = {
      {"empty input", ""},
      {"keys swapped", "a3617461786162616e21626964" "01"},
      {"swapped n and t", "a3617461 78616e21626964 01"},
      {"long head for id", "a3616e216174617862696418 01"},
      {"zero as 18 00", "a3616e216174617862696418 00"},
      {"indefinite map", "bf616e216174617862696401ff"},
      {"indefinite text", "a3616e2161747f6178ff62696401"},
      {"unknown key", "a4616e21617461786178006269640" "1"},
      {"missing key", "a2616e2161746178"},
      {"repeated key", "a3616e21616e21626964 01"},
      {"wrong kind", "a3616e216174417862696401"},
      {"tag around", "c1a3616e216174617862696401"},
      {"n out of i32", "a3616e3b0000000080000000617461786269640" "1"},
      {"trailing byte", "a3616e21617461786269640100"},
      {"array of pairs", "83616e6174626964"},
  };
  for (const auto& c : cases) {
    std::string h;
    for (const char* p = c.hex; *p; ++p) {
      if (*p != ' ') h += *p;
    }
    auto bytes = hex_decode(h);
    ASSERT_TRUE(bytes.has_value()) << c.name;
    auto r = cose::from_canonical<Tni>(*bytes);
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), cose::Error::Payload) << c.name;
    }
  }
  // The valid form itself decodes.
  EXPECT_TRUE(cose::from_canonical<Tni>(hex("a3616e216174617862696401")).ok());
}

TEST(Canonical, VariantsEnumsListsAndOptionals) {
  Msg m = Echo{{Inner{{1, 2}, Color::Green}}, std::nullopt};
  auto bytes = cose::encode(m);
  // {"echo": {"items": [{"b": h'0102', "c": "green"}]}}
  EXPECT_EQ(hex_encode(bytes), "a1646563686fa1656974656d7381a2616242010261636567726565" "6e");
  auto back = cose::from_canonical<Msg>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);

  Msg with_opt = Echo{{}, 7};
  auto b2 = cose::encode(with_opt);
  EXPECT_EQ(*cose::from_canonical<Msg>(b2), with_opt);

  EXPECT_EQ(hex_encode(cose::encode(Msg{Ping{}})), "a16470696e67a0");
  EXPECT_FALSE(cose::from_canonical<Msg>(hex("a0")).ok());                // no variant
  EXPECT_FALSE(cose::from_canonical<Msg>(hex("a164706f6e67a0")).ok());    // unknown name
  EXPECT_FALSE(cose::from_canonical<Msg>(hex("6470696e67")).ok());        // bare text
  // An enumeration text that names no value.
  EXPECT_FALSE(cose::from_canonical<Msg>(hex("a1646563686fa1656974656d7381a26162420102616364626c7565")).ok());
}

TEST(Canonical, DeepNestingIsRefusedWithoutCrash) {
  for (std::size_t depth : {256u, 257u, 100000u}) {
    Bytes deep(depth, 0x81);
    deep.push_back(0x00);
    auto v = cbor::decode_value(deep);
    EXPECT_EQ(v.has_value(), depth <= cbor::kMaxDepth) << depth;
    EXPECT_FALSE(cose::from_canonical<Tni>(deep).ok());
  }
}

TEST(Canonical, HostileLengthsDoNotAllocate) {
  // An array that claims 2^63 elements, a string that claims 4 GiB.
  EXPECT_FALSE(cbor::decode_value(hex("9b8000000000000000")).has_value());
  EXPECT_FALSE(cbor::decode_value(hex("5affffffff00")).has_value());
  EXPECT_FALSE(cbor::decode_value(hex("bb8000000000000000")).has_value());
}

// A node of a tree: records may hold lists of themselves.
struct Node {
  std::vector<Node> kids;
  static constexpr auto fields() { return std::tuple{field("k", &Node::kids)}; }
};

TEST(Canonical, ClaimedCountsDoNotMultiplyMemory) {
  // Two hundred nested lists that each claim about a million entries, which
  // the input's length allows, over a megabyte of bytes that are no item.
  // Memory must follow the items actually read, not the counts claimed.
  constexpr std::size_t kDepth = 200;
  Bytes arrays;
  Bytes nodes;
  for (std::size_t i = 0; i < kDepth; ++i) {
    for (auto b : hex("9a000f0000")) arrays.push_back(b);
    for (auto b : hex("a1616b9a000f0000")) nodes.push_back(b);
  }
  arrays.resize(arrays.size() + 0x100000, 0xFF);
  nodes.resize(nodes.size() + 0x100000, 0xFF);
  EXPECT_FALSE(cbor::decode_value(arrays).has_value());
  EXPECT_FALSE(cose::from_canonical<Node>(nodes).ok());
  // Maps claim pairs.
  Bytes maps;
  for (std::size_t i = 0; i < kDepth; ++i) {
    for (auto b : hex("ba0007000000")) maps.push_back(b);
  }
  maps.resize(maps.size() + 0x100000, 0xFF);
  EXPECT_FALSE(cbor::decode_value(maps).has_value());
}

}  // namespace
}  // namespace varko::proto
