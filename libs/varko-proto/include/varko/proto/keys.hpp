// The service's key manifest, revocation list and signed time token: the
// claims of COSE_Sign1 messages that the service seals with Ed25519 and that
// devices only verify and decode (through the key ring).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "varko/proto/canonical.hpp"
#include "varko/proto/open_record.hpp"

namespace varko::proto {

// The status text that marks a manifest entry as revoked; any other text
// leaves the key active.
inline constexpr std::string_view kStatusRevoked = "revoked";
// The purpose of the keys that sign leases, time tokens and revocation lists.
inline constexpr std::string_view kPurposeSig = "sig";

// One service key of a manifest.
struct KeyEntry {
  std::string kid;
  std::string purpose;
  Bytes pub;  // Ed25519 public key; its length is checked by the key ring
  std::uint64_t nbf = 0;  // first second of validity (inclusive)
  std::uint64_t exp = 0;  // last second of validity (inclusive)
  std::string status;

  static constexpr auto fields() {
    return std::tuple{field("kid", &KeyEntry::kid), field("purpose", &KeyEntry::purpose),
                      field("pub", &KeyEntry::pub), field("nbf", &KeyEntry::nbf),
                      field("exp", &KeyEntry::exp), field("status", &KeyEntry::status)};
  }
  bool revoked() const { return status == kStatusRevoked; }
  bool operator==(const KeyEntry&) const = default;
};

// The service's current keys, signed with a root key.
struct KeyManifest {
  std::uint64_t v = 0;
  std::vector<KeyEntry> keys;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;  // may be applied up to this second (inclusive)

  static constexpr auto fields() {
    return std::tuple{field("v", &KeyManifest::v), field("keys", &KeyManifest::keys),
                      field("iat", &KeyManifest::iat), field("exp", &KeyManifest::exp)};
  }
  bool operator==(const KeyManifest&) const = default;
};

// The revocation list, signed with a service key of purpose "sig".
//
// The service writes one entry more than the six this system reads. It is
// kept whole in `extra` (with any further entry a later service adds), so the
// list is accepted exactly as signed and its canonical re-encoding stays the
// signed payload; nothing here reads it.
struct CrlClaims {
  std::uint64_t v = 0;
  std::vector<std::string> devs;  // revoked devices; kept, not read
  std::vector<std::string> kids;  // revoked service keys
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;  // kept, not read
  std::string kid;        // the key that sealed the list
  ExtraEntries extra;

  static constexpr auto fields() {
    return std::tuple{field("v", &CrlClaims::v),     field("devs", &CrlClaims::devs),
                      field("kids", &CrlClaims::kids), field("iat", &CrlClaims::iat),
                      field("exp", &CrlClaims::exp),   field("kid", &CrlClaims::kid)};
  }
  static constexpr auto extra_entries() { return &CrlClaims::extra; }
  bool revokes(std::string_view key_id) const {
    for (const auto& k : kids) {
      if (k == key_id) return true;
    }
    return false;
  }
  bool operator==(const CrlClaims&) const = default;
};

// A signed time token: the service's time when it issued the token.
struct TimeClaims {
  std::uint64_t v = 0;
  std::uint64_t sts = 0;
  std::string kid;  // the key that sealed the token

  static constexpr auto fields() {
    return std::tuple{field("v", &TimeClaims::v), field("sts", &TimeClaims::sts), field("kid", &TimeClaims::kid)};
  }
  bool operator==(const TimeClaims&) const = default;
};

}  // namespace varko::proto
