// Test support: a service key that seals records the way the central service
// does (Ed25519, COSE_Sign1), from a fixed seed so that runs are reproducible.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "varko/base/encoding.hpp"
#include "varko/proto/cose.hpp"
#include "varko/proto/keys.hpp"
#include "varko/proto/trust.hpp"

namespace varko::proto::testing {

struct ServiceKey {
  std::string kid;
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};

  ServiceKey(std::string id, std::uint8_t seed_byte) : kid(std::move(id)) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }

  Anchor anchor() const { return Anchor{kid, pk}; }

  // This key as an entry of a key manifest.
  KeyEntry entry(std::uint64_t nbf = 0, std::uint64_t exp = std::numeric_limits<std::uint64_t>::max(),
                 std::string status = "active") const {
    return KeyEntry{kid, "sig", Bytes(pk.begin(), pk.end()), nbf, exp, std::move(status)};
  }

  template <class T>
  Bytes seal(const T& claims) const {
    auto sealed = cose::seal(cose::kAlgEd25519, varko::as_bytes(std::string_view(kid)), claims, [&](ByteView data) {
      std::optional<cose::Signature> sig(std::in_place);
      crypto_sign_detached(sig->data(), nullptr, data.data(), data.size(), sk.data());
      return sig;
    });
    return std::move(*sealed);
  }
};

}  // namespace varko::proto::testing
