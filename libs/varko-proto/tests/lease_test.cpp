#include "varko/proto/lease.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>

#include "varko/base/encoding.hpp"
#include "varko/proto/cose.hpp"

namespace varko::proto {
namespace {

Lease sample() {
  Lease l;
  l.sid = "s-1";
  l.org = "org-7";
  l.viewer = "dv_xj4bnp4pahh6uqkbidpf3lrceo";
  l.host = "dv_4oymiquy7qobjgx36tejs35zeq";
  l.vfp = Bytes(32, 0x11);
  l.hfp = Bytes(32, 0x22);
  l.authz = "manual";
  l.intent = "control";
  l.iat = 1'700'000'000;
  l.exp = 1'700'000'600;
  l.abs_exp = 0;
  l.wm = true;
  l.file_mb = 1;
  l.mon = 16;
  l.relay_only = false;
  l.clipboard = true;
  l.audio = false;
  l.record = "";
  l.pool = "eu";
  l.kid = "sig-2026";
  return l;
}

cbor::Value tree(const Lease& l) { return *cbor::decode_value(*cose::to_canonical(l)); }

TEST(Lease, KeysInCanonicalOrder) {
  auto v = tree(sample());
  const char* expected[] = {"wm",  "exp",   "hfp",   "iat",    "kid",    "mon",     "org",
                            "sid", "vfp",   "host",  "pool",   "audio",  "authz",   "intent",
                            "record", "viewer", "abs_exp", "file_mb", "clipboard", "relay_only"};
  ASSERT_EQ(v.map_size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(v.key(i).as_text(), expected[i]) << i;
  // Fingerprints are byte strings, integers take their shortest head.
  EXPECT_TRUE(v.find("vfp")->is(cbor::Value::Kind::ByteString));
  auto bytes = *cose::to_canonical(sample());
  auto at = hex_encode(bytes).find(hex_encode(as_bytes("\x63iat")));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(hex_encode(bytes).substr(at + 8, 10), "1a6553f100");  // 1 700 000 000 in four bytes
}

TEST(Lease, StrictDecoding) {
  const Lease l = sample();
  auto good = *cose::to_canonical(l);
  EXPECT_EQ(*cose::from_canonical<Lease>(good), l);

  using V = cbor::Value;
  auto encode = [](const V& v) { return cose::encode_value(v); };
  auto tree_with = [&](auto change) {
    V v = tree(l);
    change(v);
    return v;
  };
  auto with = [&](auto change) { return encode(tree_with(change)); };
  auto set = [](V& v, std::string_view key, V value) {
    for (std::size_t i = 0; i < v.map_size(); ++i) {
      if (v.key(i).as_text() == key) v.items()[2 * i + 1] = std::move(value);
    }
  };
  auto drop = [](V& v, std::string_view key) {
    auto& items = v.items();
    for (std::size_t i = 0; i < items.size(); i += 2) {
      if (items[i].as_text() == key) {
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i), items.begin() + static_cast<std::ptrdiff_t>(i + 2));
        return;
      }
    }
  };
  // The map head of 20 entries is 0xB4; "iat" is followed by 1A 6553F100.
  Bytes long_iat = good;
  {
    std::string h = hex_encode(good);
    auto at = h.find("636961741a6553f100");
    ASSERT_NE(at, std::string::npos);
    h.replace(at, 18, "636961741b000000006553f100");
    long_iat = *hex_decode(h);
  }
  Bytes trailing = good;
  trailing.push_back(0x00);

  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"twenty-first key", with([](V& v) { v.insert(V::text("zz"), V::uint(0)); })},
      {"twenty-first key in order", encode(cose::canonicalize(tree_with([](V& v) { v.insert(V::text("x"), V::uint(0)); })))},
      {"missing mon", with([&](V& v) { drop(v, "mon"); })},
      {"repeated kid", with([](V& v) { v.insert(V::text("kid"), V::text("sig-2026")); })},
      {"keys out of order", with([](V& v) { std::swap(v.items()[0], v.items()[2]); std::swap(v.items()[1], v.items()[3]); })},
      {"iat in a longer head", long_iat},
      {"trailing byte", trailing},
      {"vfp as array", with([&](V& v) { set(v, "vfp", V::array({V::uint(1)})); })},
      {"sid as bytes", with([&](V& v) { set(v, "sid", V::bytes({0x73})); })},
      {"negative mon", with([&](V& v) { set(v, "mon", V::integer(-1)); })},
      {"wm as integer", with([&](V& v) { set(v, "wm", V::uint(1)); })},
      {"null pool", with([&](V& v) { set(v, "pool", V::null()); })},
      {"key as bytes", with([](V& v) { v.items()[0] = V::bytes({'w', 'm'}); })},
      {"tag around", encode(V::tag(24, tree(l)))},
      {"not a map", encode(V::array({}))},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    auto r = cose::from_canonical<Lease>(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), cose::Error::Payload) << c.name;
  }
}

TEST(Lease, FingerprintsOfAnyLengthDecode) {
  for (std::size_t n : {0u, 31u, 33u}) {
    Lease l = sample();
    l.vfp = Bytes(n, 0x5A);
    EXPECT_EQ(*cose::from_canonical<Lease>(*cose::to_canonical(l)), l) << n;
  }
}

TEST(Lease, SealedAndVerified) {
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  auto sign = [&](ByteView data) {
    cose::Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk.data());
    return std::optional<cose::Signature>(sig);
  };
  const Lease l = sample();
  auto msg = cose::seal(cose::kAlgEd25519, as_bytes(l.kid), l, sign);
  ASSERT_TRUE(msg.ok());
  auto p = cose::Parsed::parse(*msg, cose::kAlgEd25519);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->kid, l.kid);
  ASSERT_TRUE(p->verify_ed25519(pk).ok());
  EXPECT_EQ(*p->claims<Lease>(), l);
}

}  // namespace
}  // namespace varko::proto
