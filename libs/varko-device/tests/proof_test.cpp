#include "varko/device/proof.hpp"

#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <functional>
#include <string>

#include "varko/base/random.hpp"
#include "varko/device/software_key.hpp"
#include "varko/proto/cose.hpp"
#include "varko/proto/proof.hpp"

namespace varko::device {
namespace {

using proto::cose::Parsed;

const SoftwareKey& test_key() {
  static const SoftwareKey key = [] {
    SecretBytes scalar(Bytes(32, 0x42));
    return std::move(*SoftwareKey::from_signing_key(scalar));
  }();
  return key;
}

// A key whose signing always fails.
class BrokenKey final : public DeviceKey {
 public:
  std::span<const std::uint8_t> spki_der() const override { return test_key().spki_der(); }
  const std::string& dev_id() const override { return test_key().dev_id(); }
  std::uint8_t hw_level() const override { return 0; }
  Result<Signature, Error> sign_p256_sha256(std::span<const std::uint8_t>) const override {
    return err(Error::of(Error::Kind::SignFailed));
  }
};

Bytes sha256(ByteView data) {
  Bytes d(SHA256_DIGEST_SIZE);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  sha256_digest(&ctx, d.size(), d.data());
  return d;
}

// Parses a device-sealed message, verifies it with the key's public key and
// returns its claims.
template <class T>
T verified_claims(ByteView message) {
  auto parsed = Parsed::parse(message, proto::cose::kAlgEs256);
  EXPECT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->kid, test_key().dev_id());
  EXPECT_TRUE(parsed->verify_es256(test_key().spki_der()).ok());
  auto claims = parsed->claims<T>();
  EXPECT_TRUE(claims.ok());
  return *claims;
}

Bytes from_b64(const std::string& text) {
  auto b = base64url_decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

const Bytes kBody{0xA0};
const std::string kToken = "token-secreto";

TEST(DeviceProof, SignallingProofVerifiesAndBindsTheFrame) {
  auto sealed = proof::pop_ws(test_key(), "CONNECT", kBody, as_bytes(kToken), "1700000000.n1", 1700000005);
  ASSERT_TRUE(sealed.ok());
  auto pop = verified_claims<proto::PoP>(*sealed);
  EXPECT_EQ(pop.typ, "vkpop");
  EXPECT_EQ(pop.htm, "WS");
  EXPECT_EQ(pop.htu, "CONNECT");
  EXPECT_EQ(pop.iat, 1700000005u);
  EXPECT_EQ(pop.nonce, "1700000000.n1");
  EXPECT_EQ(pop.ath, sha256(as_bytes(kToken)));
  EXPECT_EQ(pop.bh, sha256(kBody));
  EXPECT_EQ(pop.jti.size(), 16u);
  // Payload: a map of eight entries whose first key is "bh" with a 32-byte string.
  auto parsed = Parsed::parse(*sealed, proto::cose::kAlgEs256);
  EXPECT_EQ(hex_encode(ByteView(parsed->payload).first(6)), "a8626268" "5820");

  // Empty token and nonce: ath is the digest of nothing, the nonce the empty text.
  auto bare = proof::pop_ws(test_key(), "HELLO", kBody, {}, "", 1);
  ASSERT_TRUE(bare.ok());
  auto bare_pop = verified_claims<proto::PoP>(*bare);
  EXPECT_EQ(hex_encode(bare_pop.ath), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(bare_pop.nonce, "");

  // Two proofs of one frame differ in jti only.
  auto again = verified_claims<proto::PoP>(*proof::pop_ws(test_key(), "CONNECT", kBody, as_bytes(kToken),
                                                          "1700000000.n1", 1700000005));
  EXPECT_NE(again.jti, pop.jti);
  again.jti = pop.jti;
  EXPECT_EQ(again, pop);
}

TEST(DeviceProof, HttpProofIsBase64url) {
  auto text = proof::pop_http(test_key(), "POST", "/v1/devices/register", as_bytes(std::string_view("{}")), {}, "", 7);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find_first_of("+/="), std::string::npos);
  auto pop = verified_claims<proto::PoP>(from_b64(*text));
  EXPECT_EQ(pop.htm, "POST");
  EXPECT_EQ(pop.htu, "/v1/devices/register");
  EXPECT_EQ(pop.bh, sha256(as_bytes(std::string_view("{}"))));
}

TEST(DeviceProof, LocalGrantAndRegistrationProof) {
  auto grant = proof::local_grant(test_key(), "org_1", "n-123", 1700000000);
  ASSERT_TRUE(grant.ok());
  auto claims = verified_claims<proto::LocalGrant>(from_b64(*grant));
  EXPECT_EQ(claims, (proto::LocalGrant{1700000000, test_key().dev_id(), "org_1", "vkgrant", "n-123"}));

  // The signature covers the nonce followed directly by the SPKI (the key
  // signs deterministically, so the same message gives the same bytes).
  auto reg = proof::registration_proof(test_key(), "n-123");
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->size(), 86u);
  Bytes message{'n', '-', '1', '2', '3'};
  message.insert(message.end(), test_key().spki_der().begin(), test_key().spki_der().end());
  auto expected = test_key().sign_p256_sha256(message);
  EXPECT_EQ(*reg, base64url_encode(*expected));
}

TEST(DeviceProof, NonceRules) {
  using Build = std::function<bool(std::string_view)>;  // true when the proof was made
  struct Op {
    const char* name;
    Build build;
    bool empty_ok;
  };
  const Op ops[] = {
      {"pop_http", [](std::string_view n) { return proof::pop_http(test_key(), "GET", "/v1", {}, {}, n, 1).ok(); }, true},
      {"pop_ws", [](std::string_view n) { return proof::pop_ws(test_key(), "PING", {}, {}, n, 1).ok(); }, true},
      {"local_grant", [](std::string_view n) { return proof::local_grant(test_key(), "o", n, 1).ok(); }, false},
      {"registration_proof", [](std::string_view n) { return proof::registration_proof(test_key(), n).ok(); }, false},
  };
  struct Row {
    const char* name;
    std::string nonce;
    bool ok;
  };
  const Row rows[] = {
      {"512 bytes", std::string(512, '~'), true},
      {"printable edges", "!~", true},
      {"513 bytes", std::string(513, 'a'), false},
      {"space", "a b", false},
      {"control byte", "a\x01", false},
      {"DEL", "a\x7f", false},
      {"above 0x7E", "a\xc3\xa9", false},
  };
  for (const auto& op : ops) {
    for (const auto& row : rows) EXPECT_EQ(op.build(row.nonce), row.ok) << op.name << ": " << row.name;
    EXPECT_EQ(op.build(""), op.empty_ok) << op.name << ": empty";
  }
  auto e = proof::local_grant(test_key(), "o", "a b", 1);
  EXPECT_EQ(text(e.error()), "nonce no válido");
}

TEST(DeviceProof, ArgumentEntropyAndSigningFailures) {
  const std::string detail = "parámetro no válido: htm y htu no pueden ir vacíos";
  EXPECT_EQ(text(proof::pop_http(test_key(), "", "/v1", {}, {}, "", 1).error()), detail);
  EXPECT_EQ(text(proof::pop_http(test_key(), "GET", "", {}, {}, "", 1).error()), detail);
  EXPECT_EQ(text(proof::pop_ws(test_key(), "", {}, {}, "", 1).error()), detail);
  EXPECT_EQ(text(proof::local_grant(test_key(), "", "n", 1).error()), "parámetro no válido: org vacía");

  // A failing key is reported as the key's own error.
  BrokenKey broken;
  EXPECT_EQ(proof::pop_ws(broken, "PING", {}, {}, "", 1).error().kind, Error::Kind::SignFailed);
  EXPECT_EQ(proof::local_grant(broken, "o", "n", 1).error().kind, Error::Kind::SignFailed);
  EXPECT_EQ(proof::registration_proof(broken, "n").error().kind, Error::Kind::SignFailed);

  // Without entropy the proofs of possession fail first, even with a bad nonce.
  set_random_source_for_testing([](std::span<std::uint8_t>) { return false; });
  auto e = proof::pop_http(test_key(), "", "", {}, {}, "a b", 1);
  auto w = proof::pop_ws(test_key(), "PING", {}, {}, "", 1);
  set_random_source_for_testing({});
  EXPECT_EQ(text(e.error()), "el sistema no dio entropía");
  EXPECT_EQ(w.error().kind, Error::Kind::NoEntropy);
}

}  // namespace
}  // namespace varko::device
