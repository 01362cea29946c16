#include "varko/proto/cose.hpp"

#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/sha2.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "varko/base/encoding.hpp"

namespace varko::proto::cose {
namespace {

constexpr std::uint64_t kKeyAlg = 1;
constexpr std::uint64_t kKeyKid = 4;

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51,
};

// What precedes the point in the DER SubjectPublicKeyInfo of a P-256 key:
// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (66 bytes) }.
constexpr std::array<std::uint8_t, 26> kP256SpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00,
};
constexpr std::size_t kPointSize = 65;

bool equal(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// 1 <= x <= n-1 for a 32-byte big-endian number.
bool in_scalar_range(ByteView x) {
  bool nonzero = std::any_of(x.begin(), x.end(), [](std::uint8_t b) { return b != 0; });
  return nonzero && std::lexicographical_compare(x.begin(), x.end(), kP256Order.begin(), kP256Order.end());
}

// The uncompressed point of a P-256 key given as a point or as its SPKI.
std::optional<ByteView> p256_point(ByteView key) {
  if (key.size() == kP256SpkiPrefix.size() + kPointSize && equal(key.first(kP256SpkiPrefix.size()), kP256SpkiPrefix)) {
    key = key.subspan(kP256SpkiPrefix.size());
  }
  if (key.size() != kPointSize || key[0] != 0x04) return std::nullopt;
  return key;
}

// nettle's big numbers, released on every path.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(ByteView be) {
    mpz_init(v);
    nettle_mpz_set_str_256_u(v, be.size(), be.data());
  }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  ~Mpz() { mpz_clear(v); }
};

struct Point {
  ecc_point p;
  Point() { ecc_point_init(&p, nettle_get_secp_256r1()); }
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { ecc_point_clear(&p); }
};

struct DsaSig {
  dsa_signature s;
  DsaSig() { dsa_signature_init(&s); }
  DsaSig(const DsaSig&) = delete;
  DsaSig& operator=(const DsaSig&) = delete;
  ~DsaSig() { dsa_signature_clear(&s); }
};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Bytes protected_header(std::int64_t alg, ByteView kid) {
  Bytes out;
  out.reserve(kid.size() + 16);
  cbor::Writer w(out);
  w.map(2);
  w.uint(kKeyAlg);
  w.integer(alg);
  w.uint(kKeyKid);
  w.bytes(kid);
  return out;
}

Bytes sig_structure(ByteView protected_bytes, ByteView payload) {
  static constexpr std::string_view kContext = "Signature1";
  Bytes out;
  out.reserve(protected_bytes.size() + payload.size() + 32);
  cbor::Writer w(out);
  w.array(4);
  w.text(kContext);
  w.bytes(protected_bytes);
  w.bytes({});
  w.bytes(payload);
  return out;
}

Bytes envelope(ByteView protected_bytes, ByteView payload, ByteView signature) {
  Bytes out;
  out.reserve(protected_bytes.size() + payload.size() + signature.size() + 32);
  cbor::Writer w(out);
  w.tag(kTagSign1);
  w.array(4);
  w.bytes(protected_bytes);
  w.map(0);
  w.bytes(payload);
  w.bytes(signature);
  return out;
}

Result<Parsed, Error> Parsed::parse(ByteView message, std::int64_t expected_alg) {
  using Kind = cbor::Value::Kind;
  // 1-2. One item, tag 18.
  auto top = cbor::decode_value(message);
  if (!top || !top->is(Kind::Tag) || top->arg() != kTagSign1) return err(Error::Format);
  // 3-4. An array of a byte string, a map, a byte string and a byte string.
  const auto& arr = top->items().front();
  if (!arr.is(Kind::Array) || arr.items().size() != 4) return err(Error::Format);
  const auto& items = arr.items();
  if (!items[0].is(Kind::ByteString) || !items[1].is(Kind::Map) || !items[2].is(Kind::ByteString) ||
      !items[3].is(Kind::ByteString)) {
    return err(Error::Format);
  }
  // 5. No unprotected header; a 64-byte signature.
  if (items[1].map_size() != 0 || items[3].as_bytes().size() != kSignatureSize) return err(Error::Format);

  // 6-8. The protected header: exactly {1: int alg, 4: bstr kid}.
  auto header = cbor::decode_value(items[0].as_bytes());
  if (!header || !header->is(Kind::Map) || header->map_size() != 2) return err(Error::Format);
  std::optional<std::int64_t> alg;
  const Bytes* kid = nullptr;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& k = header->key(i);
    const auto& v = header->val(i);
    if (!k.is(Kind::Unsigned) && !k.is(Kind::Negative)) return err(Error::Format);
    if (k.is(Kind::Unsigned) && k.arg() == kKeyAlg && !alg) {
      if (!v.is(Kind::Unsigned) && !v.is(Kind::Negative)) return err(Error::Format);
      if (v.arg() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return err(Error::Format);
      if (v.is(Kind::Unsigned)) {
        alg = static_cast<std::int64_t>(v.arg());
      } else {
        alg = -1 - static_cast<std::int64_t>(v.arg());
      }
    } else if (k.is(Kind::Unsigned) && k.arg() == kKeyKid && kid == nullptr) {
      if (!v.is(Kind::ByteString)) return err(Error::Format);
      kid = &v.as_bytes();
    } else {
      return err(Error::Format);  // another key, or alg or kid twice
    }
  }
  if (!alg || kid == nullptr) return err(Error::Format);
  // 9. A non-empty kid.
  if (kid->empty()) return err(Error::Format);
  // 10. The one algorithm the caller accepts.
  if (*alg != expected_alg) return err(Error::Alg);
  // 11-12. Exactly the bytes the writer produces, and nothing after them.
  if (!equal(protected_header(*alg, *kid), items[0].as_bytes())) return err(Error::Format);
  if (!equal(envelope(items[0].as_bytes(), items[2].as_bytes(), items[3].as_bytes()), message)) {
    return err(Error::Format);
  }
  // 13. The kid is text.
  if (!is_utf8(ByteView(*kid))) return err(Error::Format);

  Parsed p;
  p.kid.assign(as_text(*kid));
  p.protected_bytes = items[0].as_bytes();
  p.payload = items[2].as_bytes();
  std::copy(items[3].as_bytes().begin(), items[3].as_bytes().end(), p.signature.begin());
  return p;
}

Result<void, Error> Parsed::verify_es256(ByteView public_key) const {
  ByteView r(signature.data(), 32);
  ByteView s(signature.data() + 32, 32);
  if (!in_scalar_range(r) || !in_scalar_range(s)) return err(Error::Signature);
  auto point = p256_point(public_key);
  if (!point) return err(Error::Signature);

  Point pub;
  Mpz x(point->subspan(1, 32));
  Mpz y(point->subspan(33, 32));
  if (ecc_point_set(&pub.p, x.v, y.v) != 1) return err(Error::Signature);  // not on the curve

  Bytes data = signed_data();
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  sha256_digest(&ctx, digest.size(), digest.data());

  DsaSig sig;
  nettle_mpz_set_str_256_u(sig.s.r, r.size(), r.data());
  nettle_mpz_set_str_256_u(sig.s.s, s.size(), s.data());
  if (ecdsa_verify(&pub.p, digest.size(), digest.data(), &sig.s) != 1) return err(Error::Signature);
  return {};
}

Result<void, Error> Parsed::verify_ed25519(ByteView public_key) const {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || !sodium_ready()) return err(Error::Signature);
  // libsodium's verification is the strict one: it refuses S >= L, a key or an
  // R of small order and a key that is not canonically encoded, and compares
  // the encoding of R.
  Bytes data = signed_data();
  if (crypto_sign_verify_detached(signature.data(), data.data(), data.size(), public_key.data()) != 0) {
    return err(Error::Signature);
  }
  return {};
}

std::string dev_id(ByteView spki_der) {
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, spki_der.size(), spki_der.data());
  sha256_digest(&ctx, digest.size(), digest.data());
  std::string b32 = base32_encode(digest);
  std::string out = "dv_";
  for (std::size_t i = 0; i < 26; ++i) {
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(b32[i]))));
  }
  return out;
}

}  // namespace varko::proto::cose
