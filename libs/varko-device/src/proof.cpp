#include "varko/device/proof.hpp"

#include <nettle/sha2.h>

#include <optional>
#include <utility>

#include "varko/base/random.hpp"
#include "varko/proto/cose.hpp"
#include "varko/proto/proof.hpp"

namespace varko::device::proof {
namespace {

constexpr std::size_t kJtiSize = 16;

Bytes sha256(ByteView data) {
  Bytes digest(SHA256_DIGEST_SIZE);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  sha256_digest(&ctx, digest.size(), digest.data());
  return digest;
}

bool nonce_chars_ok(std::string_view nonce) {
  if (nonce.size() > kMaxNonce) return false;
  for (char c : nonce) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

// Seals claims with the device key under its dev_id. A failure of the key is
// returned as the key's own error, not as the Signature error of seal.
template <class T>
Result<Bytes, Error> seal(const DeviceKey& key, const T& claims) {
  std::optional<Error> key_error;
  auto sealed = proto::cose::seal(proto::cose::kAlgEs256, as_bytes(std::string_view(key.dev_id())), claims,
                                  [&](ByteView data) -> std::optional<Signature> {
                                    auto sig = key.sign_p256_sha256(data);
                                    if (!sig) {
                                      key_error = std::move(sig).error();
                                      return std::nullopt;
                                    }
                                    return *sig;
                                  });
  if (!sealed) {
    if (key_error) return err(std::move(*key_error));
    return err(Error::wrap(sealed.error()));
  }
  return std::move(*sealed);
}

Result<Bytes, Error> pop(const DeviceKey& key, std::string_view htm, std::string_view htu, ByteView body,
                         ByteView token, std::string_view nonce, std::uint64_t iat) {
  Bytes jti(kJtiSize);
  if (!random_bytes(jti)) return err(Error::of(Error::Kind::NoEntropy));
  VARKO_TRY_VOID(check_pop_nonce(nonce));
  if (htm.empty() || htu.empty()) return err(Error::invalid_argument("htm y htu no pueden ir vacíos"));
  proto::PoP claims;
  claims.bh = sha256(body);
  claims.ath = sha256(token);
  claims.htm = std::string(htm);
  claims.htu = std::string(htu);
  claims.iat = iat;
  claims.jti = std::move(jti);
  claims.typ = std::string(proto::kPopType);
  claims.nonce = std::string(nonce);
  return seal(key, claims);
}

}  // namespace

Result<void, Error> check_nonce(std::string_view nonce) {
  if (nonce.empty() || !nonce_chars_ok(nonce)) return err(Error::of(Error::Kind::InvalidNonce));
  return {};
}

Result<void, Error> check_pop_nonce(std::string_view nonce) {
  if (!nonce_chars_ok(nonce)) return err(Error::of(Error::Kind::InvalidNonce));
  return {};
}

Result<std::string, Error> pop_http(const DeviceKey& key, std::string_view htm, std::string_view htu, ByteView body,
                                    ByteView token, std::string_view nonce, std::uint64_t iat) {
  VARKO_TRY(Bytes sealed, pop(key, htm, htu, body, token, nonce, iat));
  return base64url_encode(sealed);
}

Result<Bytes, Error> pop_ws(const DeviceKey& key, std::string_view htu, ByteView body, ByteView token,
                            std::string_view nonce, std::uint64_t iat) {
  return pop(key, proto::kPopMethodWs, htu, body, token, nonce, iat);
}

Result<std::string, Error> local_grant(const DeviceKey& key, std::string_view org, std::string_view nonce,
                                       std::uint64_t ts) {
  VARKO_TRY_VOID(check_nonce(nonce));
  if (org.empty()) return err(Error::invalid_argument("org vacía"));
  proto::LocalGrant claims;
  claims.ts = ts;
  claims.dev = key.dev_id();
  claims.org = std::string(org);
  claims.typ = std::string(proto::kGrantType);
  claims.nonce = std::string(nonce);
  VARKO_TRY(Bytes sealed, seal(key, claims));
  return base64url_encode(sealed);
}

Result<std::string, Error> registration_proof(const DeviceKey& key, std::string_view nonce) {
  VARKO_TRY_VOID(check_nonce(nonce));
  Bytes message(nonce.begin(), nonce.end());
  auto spki = key.spki_der();
  message.insert(message.end(), spki.begin(), spki.end());
  VARKO_TRY(Signature sig, key.sign_p256_sha256(message));
  return base64url_encode(sig);
}

}  // namespace varko::device::proof
