#include "varko/service/signing_key.hpp"

#include <sodium.h>

#include <stdexcept>

namespace varko::service {

SigningKey::SigningKey(std::string kid) : kid_(std::move(kid)), sk_(SecretBytes::zeroed(crypto_sign_SECRETKEYBYTES)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium no arrancó");
  crypto_sign_keypair(pk_.data(), sk_.mutable_bytes().data());
}

std::string SigningKey::anchor_text() const { return kid_ + ":" + base64url_encode(pk_); }

proto::cose::Signature SigningKey::sign(ByteView data) const {
  proto::cose::Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), sk_.data());
  return sig;
}

}  // namespace varko::service
