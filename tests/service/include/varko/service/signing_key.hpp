// An Ed25519 key of the stand-in service, made from the system random source
// when the service starts, that seals records the way the central service
// does (COSE_Sign1 with the key's kid).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "varko/base/encoding.hpp"
#include "varko/base/secret.hpp"
#include "varko/proto/cose.hpp"
#include "varko/proto/trust.hpp"

namespace varko::service {

class SigningKey {
 public:
  explicit SigningKey(std::string kid);

  const std::string& kid() const { return kid_; }
  const proto::Ed25519Key& public_key() const { return pk_; }
  proto::Anchor anchor() const { return {kid_, pk_}; }
  // The anchor as a device takes it: "kid:key" with the key in base64url.
  std::string anchor_text() const;

  proto::cose::Signature sign(ByteView data) const;

  template <class T>
  Bytes seal(const T& claims) const {
    auto sealed = proto::cose::seal(proto::cose::kAlgEd25519, as_bytes(std::string_view(kid_)), claims,
                                    [&](ByteView data) { return std::optional<proto::cose::Signature>(sign(data)); });
    return std::move(*sealed);
  }

 private:
  std::string kid_;
  proto::Ed25519Key pk_{};
  SecretBytes sk_;
};

}  // namespace varko::service
