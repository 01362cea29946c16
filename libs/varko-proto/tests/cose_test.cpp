#include "varko/proto/cose.hpp"

#include <gmp.h>
#include <gtest/gtest.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/sha2.h>
#include <sodium.h>

#include <optional>

#include "varko/base/encoding.hpp"

namespace varko::proto::cose {
namespace {

Bytes hex(std::string_view s) {
  std::string h;
  for (char c : s) {
    if (c != ' ') h += c;
  }
  return *hex_decode(h);
}

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes bstr(ByteView b) {
  Bytes out;
  cbor::Writer(out).bytes(b);
  return out;
}

struct Claims {
  std::string who;
  std::uint64_t n = 0;
  static constexpr auto fields() { return std::tuple{field("who", &Claims::who), field("n", &Claims::n)}; }
  bool operator==(const Claims&) const = default;
};

// A fixed Ed25519 key pair, as the service would hold.
struct Ed25519 {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  explicit Ed25519(std::uint8_t seed_byte) {
    EXPECT_GE(sodium_init(), 0);
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  std::optional<Signature> operator()(ByteView data) const {
    Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk.data());
    return sig;
  }
};

// A P-256 key pair in the test only, signing with random nonces.
class P256 {
 public:
  P256() {
    ecc_scalar_init(&key_, nettle_get_secp_256r1());
    ecc_point_init(&pub_, nettle_get_secp_256r1());
    ecdsa_generate_keypair(&pub_, &key_, nullptr, &P256::random);
  }
  ~P256() {
    ecc_scalar_clear(&key_);
    ecc_point_clear(&pub_);
  }
  P256(const P256&) = delete;
  P256& operator=(const P256&) = delete;

  Bytes point() const {
    mpz_t x, y;
    mpz_init(x);
    mpz_init(y);
    ecc_point_get(&pub_, x, y);
    Bytes out(65);
    out[0] = 0x04;
    nettle_mpz_get_str_256(32, out.data() + 1, x);
    nettle_mpz_get_str_256(32, out.data() + 33, y);
    mpz_clear(x);
    mpz_clear(y);
    return out;
  }
  Bytes spki() const {
    return cat({hex("3059301306072a8648ce3d020106082a8648ce3d030107034200"), point()});
  }

  std::optional<Signature> operator()(ByteView data) const {
    std::array<std::uint8_t, 32> digest{};
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), data.data());
    sha256_digest(&ctx, digest.size(), digest.data());
    dsa_signature sig;
    dsa_signature_init(&sig);
    ecdsa_sign(&key_, nullptr, &P256::random, digest.size(), digest.data(), &sig);
    Signature out{};
    nettle_mpz_get_str_256(32, out.data(), sig.r);
    nettle_mpz_get_str_256(32, out.data() + 32, sig.s);
    dsa_signature_clear(&sig);
    return out;
  }

 private:
  static void random(void*, std::size_t n, std::uint8_t* out) { randombytes_buf(out, n); }
  ecc_scalar key_;
  ecc_point pub_;
};

const Claims kClaims{"dv_xj4bnp4pahh6uqkbidpf3lrceo", 42};
const Bytes kKid = Bytes{'k', '1'};

TEST(DevId, KnownValues) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view id;
  };
  const Case cases[] = {
      {"abc", "abc", "dv_xj4bnp4pahh6uqkbidpf3lrceo"},
      {"empty", "", "dv_4oymiquy7qobjgx36tejs35zeq"},
  };
  for (const auto& c : cases) EXPECT_EQ(dev_id(as_bytes(c.input)), c.id) << c.name;
}

TEST(Cose, LayoutOfTheParts) {
  // A device header with a 29-character dev_id as kid: A2 01 26 04 58 1D ...
  std::string_view id = "dv_xj4bnp4pahh6uqkbidpf3lrceo";
  EXPECT_EQ(protected_header(kAlgEs256, as_bytes(id)), cat({hex("a2 01 26 04 58 1d"), as_bytes(id)}));
  EXPECT_EQ(protected_header(kAlgEd25519, kKid), hex("a2 01 27 04 42 6b31"));
  EXPECT_EQ(sig_structure(hex("a0"), hex("01")), hex("84 6a 5369676e617475726531 41 a0 40 41 01"));
  Bytes sig(64, 0xAB);
  EXPECT_EQ(envelope(hex("a0"), hex("01"), sig), cat({hex("d2 84 41 a0 a0 41 01 58 40"), sig}));
}

TEST(Cose, SealParseVerifyClaimsRoundTrip) {
  Ed25519 service(7);
  auto msg = seal(kAlgEd25519, kKid, kClaims, service);
  ASSERT_TRUE(msg.ok());
  auto p = Parsed::parse(*msg, kAlgEd25519);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->kid, "k1");
  EXPECT_EQ(p->protected_bytes, protected_header(kAlgEd25519, kKid));
  EXPECT_TRUE(p->verify_ed25519(service.pk).ok());
  EXPECT_EQ(*p->claims<Claims>(), kClaims);
  EXPECT_EQ(Parsed::parse(*msg, kAlgEs256).error(), Error::Alg);

  P256 device;
  auto dmsg = seal(kAlgEs256, kKid, kClaims, device);
  ASSERT_TRUE(dmsg.ok());
  auto dp = Parsed::parse(*dmsg, kAlgEs256);
  ASSERT_TRUE(dp.ok());
  EXPECT_TRUE(dp->verify_es256(device.point()).ok());
  EXPECT_TRUE(dp->verify_es256(device.spki()).ok());
  EXPECT_EQ(*dp->claims<Claims>(), kClaims);
  EXPECT_EQ(Parsed::parse(*dmsg, kAlgEd25519).error(), Error::Alg);
  // The other algorithm's verification never accepts it.
  EXPECT_EQ(dp->verify_ed25519(service.pk).error(), Error::Signature);
}

TEST(Cose, SealReportsPayloadAndSignature) {
  auto failing = [](ByteView) { return std::optional<Signature>{}; };
  EXPECT_EQ(seal(kAlgEs256, kKid, kClaims, failing).error(), Error::Signature);
  auto short_sig = [](ByteView) { return std::optional<Bytes>(Bytes(63)); };
  EXPECT_EQ(seal(kAlgEs256, kKid, kClaims, short_sig).error(), Error::Signature);
  // A signer may keep its own failure for its caller.
  int calls = 0;
  auto counting = [&](ByteView data) {
    ++calls;
    EXPECT_EQ(data[0], 0x84);
    return std::optional<Signature>{};
  };
  EXPECT_FALSE(seal(kAlgEs256, kKid, kClaims, counting).ok());
  EXPECT_EQ(calls, 1);
}

TEST(Cose, ParseRefusesEveryOtherForm) {
  Ed25519 service(7);
  const Bytes payload = *to_canonical(kClaims);
  const Signature raw_sig = *service(sig_structure(protected_header(kAlgEd25519, kKid), payload));
  const Bytes sig(raw_sig.begin(), raw_sig.end());
  const Bytes good_hdr = protected_header(kAlgEd25519, kKid);
  auto message = [&](ByteView hdr, std::string_view unprotected = "a0", std::optional<Bytes> signature = {}) {
    return cat({hex("d2 84"), bstr(hdr), hex(unprotected), bstr(payload), bstr(signature.value_or(sig))});
  };
  const Bytes good = message(good_hdr);
  ASSERT_EQ(good, *seal(kAlgEd25519, kKid, kClaims, service));
  const Bytes body = Bytes(good.begin() + 1, good.end());  // without the tag

  struct Case {
    const char* name;
    Bytes input;
    std::int64_t expect_alg;
    Error error;
  };
  const Case cases[] = {
      {"empty input", {}, kAlgEd25519, Error::Format},
      {"garbage", hex("ff"), kAlgEd25519, Error::Format},
      {"missing tag", body, kAlgEd25519, Error::Format},
      {"tag 17", cat({hex("d1"), body}), kAlgEd25519, Error::Format},
      {"tag 18 in two bytes", cat({hex("d8 12"), body}), kAlgEd25519, Error::Format},
      {"trailing byte", cat({good, hex("00")}), kAlgEd25519, Error::Format},
      {"three items", cat({hex("d2 83"), bstr(good_hdr), hex("a0"), bstr(payload)}), kAlgEd25519, Error::Format},
      {"indefinite array", cat({hex("d2 9f"), bstr(good_hdr), hex("a0"), bstr(payload), bstr(sig), hex("ff")}),
       kAlgEd25519, Error::Format},
      {"header as map", cat({hex("d2 84 a2 01 27 04 42 6b31 a0"), bstr(payload), bstr(sig)}), kAlgEd25519,
       Error::Format},
      {"payload as text", cat({hex("d2 84"), bstr(good_hdr), hex("a0 61 61"), bstr(sig)}), kAlgEd25519,
       Error::Format},
      {"non-empty unprotected map", message(good_hdr, "a1 01 27"), kAlgEd25519, Error::Format},
      {"63-byte signature", message(good_hdr, "a0", Bytes(sig.begin(), sig.end() - 1)), kAlgEd25519, Error::Format},
      {"65-byte signature", message(good_hdr, "a0", cat({sig, hex("00")})), kAlgEd25519, Error::Format},
      {"signature length in long head", cat({hex("d2 84"), bstr(good_hdr), hex("a0"), bstr(payload), hex("59 0040"), sig}),
       kAlgEd25519, Error::Format},
      {"header not CBOR", message(hex("ff")), kAlgEd25519, Error::Format},
      {"header an array", message(hex("82 01 27")), kAlgEd25519, Error::Format},
      {"header with one entry", message(hex("a1 01 27")), kAlgEd25519, Error::Format},
      {"header with a third entry", message(hex("a3 01 27 03 00 04 42 6b31")), kAlgEd25519, Error::Format},
      {"third entry and wrong alg", message(hex("a3 01 26 03 00 04 42 6b31")), kAlgEd25519, Error::Format},
      {"alg twice", message(hex("a2 01 27 01 27")), kAlgEd25519, Error::Format},
      {"kid twice", message(hex("a2 04 42 6b31 04 42 6b31")), kAlgEd25519, Error::Format},
      {"text key", message(hex("a2 61 61 27 04 42 6b31")), kAlgEd25519, Error::Format},
      {"alg as text", message(hex("a2 01 61 61 04 42 6b31")), kAlgEd25519, Error::Format},
      {"alg beyond 64 bits signed", message(hex("a2 01 3b 8000000000000000 04 42 6b31")), kAlgEd25519,
       Error::Format},
      {"kid as text", message(hex("a2 01 27 04 62 6b31")), kAlgEd25519, Error::Format},
      {"empty kid", message(hex("a2 01 27 04 40")), kAlgEd25519, Error::Format},
      {"empty kid and wrong alg", message(hex("a2 01 26 04 40")), kAlgEd25519, Error::Format},
      {"entries 4, 1", message(hex("a2 04 42 6b31 01 27")), kAlgEd25519, Error::Format},
      {"entries 4, 1 and wrong alg", message(hex("a2 04 42 6b31 01 26")), kAlgEd25519, Error::Alg},
      {"alg in a two-byte head", message(hex("a2 01 38 07 04 42 6b31")), kAlgEd25519, Error::Format},
      {"header with a trailing byte", message(hex("a2 01 27 04 42 6b31 00")), kAlgEd25519, Error::Format},
      {"kid not UTF-8", message(hex("a2 01 27 04 42 ff fe")), kAlgEd25519, Error::Format},
      {"kid not UTF-8 and wrong alg", message(hex("a2 01 26 04 42 ff fe")), kAlgEd25519, Error::Alg},
      {"other algorithm expected", good, kAlgEs256, Error::Alg},
  };
  for (const auto& c : cases) {
    auto r = Parsed::parse(c.input, c.expect_alg);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_TRUE(Parsed::parse(good, kAlgEd25519).ok());
}

// Adds the group order L to the little-endian scalar S of a signature.
Signature add_group_order(Signature sig) {
  static const Bytes kL = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

TEST(Cose, Ed25519IsStrict) {
  Ed25519 service(7);
  Ed25519 other(8);
  auto p = *Parsed::parse(*seal(kAlgEd25519, kKid, kClaims, service), kAlgEd25519);
  ASSERT_TRUE(p.verify_ed25519(service.pk).ok());

  struct Case {
    const char* name;
    Parsed parsed;
    Bytes key;
  };
  Parsed s_plus_l = p;
  s_plus_l.signature = add_group_order(p.signature);
  Parsed tampered = p;
  tampered.payload.back() ^= 1;
  Parsed small_r = p;
  std::fill(small_r.signature.begin(), small_r.signature.begin() + 32, 0);
  small_r.signature[0] = 1;  // R = the neutral element
  Bytes pk(service.pk.begin(), service.pk.end());
  Bytes identity(32, 0);
  identity[0] = 1;
  const Case cases[] = {
      {"S + L", s_plus_l, pk},
      {"other key", p, Bytes(other.pk.begin(), other.pk.end())},
      {"tampered payload", tampered, pk},
      {"R of small order", small_r, pk},
      {"key of small order", p, identity},
      {"key of 31 bytes", p, Bytes(pk.begin(), pk.end() - 1)},
      {"key of 33 bytes", p, cat({pk, hex("00")})},
      {"key not a point", p, Bytes(32, 0xFF)},
  };
  for (const auto& c : cases) {
    auto r = c.parsed.verify_ed25519(c.key);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), Error::Signature) << c.name;
  }
}

TEST(Cose, Es256ChecksRangesAndKey) {
  P256 device;
  P256 other;
  auto p = *Parsed::parse(*seal(kAlgEs256, kKid, kClaims, device), kAlgEs256);
  ASSERT_TRUE(p.verify_es256(device.point()).ok());

  static const Bytes kN = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  auto with = [&](std::size_t offset, ByteView value) {
    Parsed q = p;
    std::copy(value.begin(), value.end(), q.signature.begin() + static_cast<std::ptrdiff_t>(offset));
    return q;
  };
  Parsed tampered = p;
  tampered.payload.back() ^= 1;
  Bytes off_curve = device.point();
  off_curve.back() ^= 1;
  Bytes compressed = device.point();
  compressed[0] = 0x02;

  struct Case {
    const char* name;
    Parsed parsed;
    Bytes key;
  };
  const Case cases[] = {
      {"r = 0", with(0, Bytes(32, 0)), device.point()},
      {"s = 0", with(32, Bytes(32, 0)), device.point()},
      {"r = n", with(0, kN), device.point()},
      {"s = n", with(32, kN), device.point()},
      {"s all ones", with(32, Bytes(32, 0xFF)), device.point()},
      {"other key", p, other.point()},
      {"tampered payload", tampered, device.point()},
      {"point off the curve", p, off_curve},
      {"point tagged compressed", p, compressed},
      {"empty key", p, {}},
      {"SPKI of another curve", p, cat({hex("3059301306072a8648ce3d020106082a8648ce3d030108034200"), device.point()})},
  };
  for (const auto& c : cases) {
    auto r = c.parsed.verify_es256(c.key);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), Error::Signature) << c.name;
  }
}

TEST(Cose, ClaimsAreStrict) {
  Ed25519 service(7);
  auto p = *Parsed::parse(*seal(kAlgEd25519, kKid, kClaims, service), kAlgEd25519);
  EXPECT_EQ(*p.claims<Claims>(), kClaims);
  // The same claims with the keys out of canonical order, signed all the same.
  Bytes reordered = hex("a2 63 77686f 78 1d");
  reordered.insert(reordered.end(), kClaims.who.begin(), kClaims.who.end());
  reordered.insert(reordered.end(), {0x61, 'n', 0x18, 42});
  Bytes hdr = protected_header(kAlgEd25519, kKid);
  Bytes msg = envelope(hdr, reordered, *service(sig_structure(hdr, reordered)));
  auto q = Parsed::parse(msg, kAlgEd25519);
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->verify_ed25519(service.pk).ok());
  EXPECT_EQ(q->claims<Claims>().error(), Error::Payload);
}

}  // namespace
}  // namespace varko::proto::cose
