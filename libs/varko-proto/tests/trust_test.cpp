#include "varko/proto/trust.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "varko/base/encoding.hpp"
#include "varko/proto/key_ring.hpp"

namespace varko::proto {
namespace {

// Two valid key texts (43 characters each) and their bytes.
const Bytes kKey1(32, 0x11);
const Bytes kKey2 = [] {
  Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xF0 + i);
  return b;
}();
const std::string K1 = base64url_encode(kKey1);
const std::string K2 = base64url_encode(kKey2);

Anchor anchor(std::string kid, const Bytes& key) {
  Anchor a{std::move(kid), {}};
  std::copy(key.begin(), key.end(), a.key.begin());
  return a;
}

TEST(TrustAnchors, OneAnchorText) {
  using K = TrustError::Kind;
  struct Row {
    const char* name;
    std::string text;
    std::optional<Anchor> anchor;  // none: refused
    K error = K::Syntax;
  };
  const Row rows[] = {
      {"plain", "a:" + K1, anchor("a", kKey1)},
      {"one pad", "a:" + K1 + "=", anchor("a", kKey1)},
      {"many pads", "a:" + K1 + "===", anchor("a", kKey1)},
      {"white space around", " \t\u00a0a:" + K1 + " \n\u3000", anchor("a", kKey1)},
      {"space before the colon stays in the kid", "a :" + K1, anchor("a ", kKey1)},
      {"colon inside the key text", "a:b:" + K1, std::nullopt, K::BadKey},
      {"standard base64", "a:" + base64_encode(Bytes(32, 0xFB)).substr(0, 43), std::nullopt, K::BadKey},
      {"space after the colon", "a: " + K1, std::nullopt, K::BadKey},
      {"pad inside", "a:" + K1.substr(0, 20) + "=" + K1.substr(21), std::nullopt, K::BadKey},
      {"33 bytes", "a:" + base64url_encode(Bytes(33, 1)), std::nullopt, K::BadKey},
      {"42 characters", "a:" + K1.substr(0, 42), std::nullopt, K::BadKey},
      {"non-zero trailing bits", "a:" + K1.substr(0, 42) + "R", std::nullopt, K::BadKey},
      {"no colon", "a" + K1, std::nullopt, K::Syntax},
      {"empty kid", ":" + K1, std::nullopt, K::Syntax},
      {"white space then empty kid", "  :" + K1, std::nullopt, K::Syntax},
      {"empty", "", std::nullopt, K::Syntax},
      {"not UTF-8", "a\xff:" + K1, std::nullopt, K::Syntax},
  };
  for (const auto& row : rows) {
    auto r = parse_key(kSigOption, row.text);
    if (row.anchor) {
      ASSERT_TRUE(r.ok()) << row.name;
      EXPECT_EQ(*r, *row.anchor) << row.name;
    } else {
      ASSERT_FALSE(r.ok()) << row.name;
      EXPECT_EQ(r.error().kind, row.error) << row.name;
    }
  }
}

TEST(TrustAnchors, ErrorsNameTheirOption) {
  auto root = Trust::parse("", std::nullopt);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(text(root.error()), "--root es kid:clave");
  auto two_roots = Trust::parse("r:" + K1 + ",s:" + K2, std::nullopt);
  ASSERT_FALSE(two_roots.ok());
  EXPECT_EQ(text(two_roots.error()), "--root: la clave no es Ed25519 pública (32 bytes) en base64url");
  auto dup = Trust::parse("r:" + K1, "a:" + K1 + ",a:" + K2);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(text(dup.error()), "--sig: kid repetido");
  auto bad_sig = Trust::parse("r:" + K1, "a" + K1);
  ASSERT_FALSE(bad_sig.ok());
  EXPECT_EQ(text(bad_sig.error()), "--sig es kid:clave");
  // The --root text is checked before the --sig text.
  EXPECT_EQ(Trust::parse("", std::string_view("x")).error().option, kRootOption);
}

TEST(TrustAnchors, SigListAndRing) {
  auto trust = Trust::parse("r:" + K1, "a:" + K1 + ", ,b:" + K2 + ", ");
  ASSERT_TRUE(trust.ok());
  ASSERT_EQ(trust->roots.size(), 1u);
  EXPECT_EQ(trust->sig, (std::vector<Anchor>{anchor("a", kKey1), anchor("b", kKey2)}));
  EXPECT_TRUE(Trust::parse("r:" + K1, std::nullopt)->sig.empty());
  // A kid may be both root and sig anchor.
  EXPECT_TRUE(Trust::parse("r:" + K1, "r:" + K2).ok());

  KeyRing ring = trust->ring();
  EXPECT_EQ(ring.roots(), trust->roots);
  EXPECT_EQ(ring.manifest_iat(), 0u);
  EXPECT_FALSE(ring.crl().has_value());
  for (std::uint64_t now : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    auto key = ring.key("b", kPurposeSig, now);
    ASSERT_TRUE(key.ok());
    EXPECT_TRUE(std::equal(key->begin(), key->end(), kKey2.begin()));
  }
  auto other = ring.key("b", "enc", 0);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(text(other.error()), "clave desconocida o revocada: b");
  EXPECT_FALSE(ring.key("r", kPurposeSig, 0).ok());  // roots are not signing keys
}

}  // namespace
}  // namespace varko::proto
