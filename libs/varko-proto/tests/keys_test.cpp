#include "varko/proto/keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "map_of.hpp"
#include "varko/base/encoding.hpp"

namespace varko::proto {
namespace {

using cbor::Value;

Value entry_value(Value pub) {
  return map_of({{"exp", Value::uint(10)}, {"kid", Value::text("k1")}, {"nbf", Value::uint(1)}, {"pub", std::move(pub)},
                 {"status", Value::text("active")}, {"purpose", Value::text("sig")}});
}

Value manifest_value(Value keys) {
  return map_of({{"v", Value::uint(1)}, {"exp", Value::uint(100)}, {"iat", Value::uint(50)}, {"keys", std::move(keys)}});
}

TEST(KeyRecords, ManifestDecodesStrictly) {
  Value pub = Value::bytes(Bytes(32, 7));
  auto ok = cose::from_canonical<KeyManifest>(cose::encode_value(manifest_value(Value::array({entry_value(pub)}))));
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->keys.size(), 1u);
  EXPECT_EQ(ok->keys[0].pub, Bytes(32, 7));
  EXPECT_FALSE(ok->keys[0].revoked());
  EXPECT_TRUE(cose::from_canonical<KeyManifest>(cose::encode_value(manifest_value(Value::array()))).ok());

  std::vector<Value> small_ints;
  for (int i = 0; i < 32; ++i) small_ints.push_back(Value::uint(7));
  struct Row {
    const char* name;
    Value manifest;
  };
  const Row refused[] = {
      {"pub as an array of numbers", manifest_value(Value::array({entry_value(Value::array(small_ints))}))},
      {"keys as a byte string", manifest_value(Value::bytes({}))},
      {"an extra key", [] {
         Value m = manifest_value(Value::array());
         m.insert(Value::text("zzzzz"), Value::uint(0));
         return m;
       }()},
  };
  for (const auto& row : refused) {
    EXPECT_FALSE(cose::from_canonical<KeyManifest>(cose::encode_value(row.manifest)).ok()) << row.name;
  }
  // iat 50 (18 32) written in a longer head (19 00 32).
  Bytes longer = cose::encode_value(manifest_value(Value::array()));
  const std::uint8_t iat50[] = {0x63, 'i', 'a', 't', 0x18, 0x32};
  auto at = std::search(longer.begin(), longer.end(), std::begin(iat50), std::end(iat50));
  ASSERT_NE(at, longer.end());
  at[4] = 0x19;
  longer.insert(at + 5, 0x00);
  EXPECT_FALSE(cose::from_canonical<KeyManifest>(longer).ok());
}

TEST(KeyRecords, RevokedIsExactlyTheWord) {
  for (auto [status, revoked] : {std::pair{"revoked", true}, {"Revoked", false}, {"revoked ", false}, {"", false}}) {
    KeyEntry e;
    e.status = status;
    EXPECT_EQ(e.revoked(), revoked) << status;
  }
}

TEST(KeyRecords, RevocationListKeepsTheServiceEntryUnchanged) {
  // The list as the service writes it, with one entry more than the six read.
  Value crl = map_of({{"v", Value::uint(1)},
                      {"exp", Value::uint(900)},
                      {"iat", Value::uint(800)},
                      {"kid", Value::text("s1")},
                      {"devs", Value::array({Value::text("dv_a")})},
                      {"kids", Value::array({Value::text("s0")})},
                      {"serial", Value::uint(17)}});
  Bytes b = cose::encode_value(crl);
  auto list = cose::from_canonical<CrlClaims>(b);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->revokes("s0"));
  EXPECT_FALSE(list->revokes("s1"));
  ASSERT_NE(list->extra.find("serial"), nullptr);
  EXPECT_EQ(cose::encode(*list), b);

  Value empty = map_of({{"v", Value::uint(1)}, {"exp", Value::uint(9)}, {"iat", Value::uint(8)},
                        {"kid", Value::text("s1")}, {"devs", Value::array()}, {"kids", Value::array()}});
  EXPECT_TRUE(cose::from_canonical<CrlClaims>(cose::encode_value(empty)).ok());
  // Without one of the six, or with a known entry of the wrong type, it is refused.
  Value missing = map_of({{"v", Value::uint(1)}, {"exp", Value::uint(9)}, {"iat", Value::uint(8)},
                          {"kid", Value::text("s1")}, {"devs", Value::array()}});
  EXPECT_FALSE(cose::from_canonical<CrlClaims>(cose::encode_value(missing)).ok());
  Value typed = map_of({{"v", Value::uint(1)}, {"exp", Value::uint(9)}, {"iat", Value::uint(8)},
                        {"kid", Value::text("s1")}, {"devs", Value::array()}, {"kids", Value::array({Value::uint(1)})}});
  EXPECT_FALSE(cose::from_canonical<CrlClaims>(cose::encode_value(typed)).ok());
}

TEST(KeyRecords, TimeTokenEncoding) {
  // {"v": 1, "kid": "s1", "sts": 1700000000}
  EXPECT_EQ(hex_encode(cose::encode(TimeClaims{1, 1700000000, "s1"})), "a3617601636b6964627331637374731a6553f100");
}

}  // namespace
}  // namespace varko::proto
