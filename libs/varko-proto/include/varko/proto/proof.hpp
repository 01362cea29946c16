// The claims that a device signs with its own key to prove that it holds it:
// a proof of possession bound to one request or signalling frame, and a local
// grant towards an organisation. Devices fill and seal them; the service
// checks them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "varko/proto/canonical.hpp"

namespace varko::proto {

inline constexpr std::string_view kPopType = "vkpop";
inline constexpr std::string_view kGrantType = "vkgrant";
// The method of a proof that covers a signalling frame.
inline constexpr std::string_view kPopMethodWs = "WS";

// Proof of possession of one HTTPS request or one signalling frame.
struct PoP {
  Bytes bh;           // SHA-256 of the body (the frame's payload bytes)
  Bytes ath;          // SHA-256 of the access token (of nothing without one)
  std::string htm;    // HTTP method, or "WS"
  std::string htu;    // request path without its query, or the frame's type
  std::uint64_t iat = 0;  // the device's estimate of the service's time
  Bytes jti;          // 16 fresh random bytes
  std::string typ;    // "vkpop"
  std::string nonce;  // service nonce, or empty

  static constexpr auto fields() {
    return std::tuple{field("bh", &PoP::bh),   field("ath", &PoP::ath), field("htm", &PoP::htm),
                      field("htu", &PoP::htu), field("iat", &PoP::iat), field("jti", &PoP::jti),
                      field("typ", &PoP::typ), field("nonce", &PoP::nonce)};
  }
  bool operator==(const PoP&) const = default;
};

// This device's signed consent, for one organisation and one service nonce.
struct LocalGrant {
  std::uint64_t ts = 0;  // the device's estimate of the service's time
  std::string dev;       // the signing device's dev_id
  std::string org;
  std::string typ;  // "vkgrant"
  std::string nonce;

  static constexpr auto fields() {
    return std::tuple{field("ts", &LocalGrant::ts), field("dev", &LocalGrant::dev), field("org", &LocalGrant::org),
                      field("typ", &LocalGrant::typ), field("nonce", &LocalGrant::nonce)};
  }
  bool operator==(const LocalGrant&) const = default;
};

}  // namespace varko::proto
