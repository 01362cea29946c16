// Trust anchors: the service keys that a deployment hands a device, given as
// text ("kid:key", the key as base64url) on the command line or in settings.
// One root key verifies key manifests; optional signing keys verify leases,
// signed time and revocation lists from the start.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"

namespace varko::proto {

class KeyRing;

inline constexpr std::size_t kEd25519KeySize = 32;
using Ed25519Key = std::array<std::uint8_t, kEd25519KeySize>;

// One trust anchor: a non-empty key identifier and an Ed25519 public key.
struct Anchor {
  std::string kid;
  Ed25519Key key{};
  bool operator==(const Anchor&) const = default;
};

// Why an anchor text was refused. `option` names the setting whose text
// failed ("--root" or "--sig").
struct TrustError {
  enum class Kind : std::uint8_t {
    Syntax,        // "{option} es kid:clave"
    BadKey,        // "{option}: la clave no es Ed25519 pública (32 bytes) en base64url"
    DuplicateKid,  // "{option}: kid repetido"
  };
  Kind kind = Kind::Syntax;
  std::string_view option;
  bool operator==(const TrustError&) const = default;
};
std::string text(const TrustError& e);
VARKO_ERROR_STREAM(TrustError)

inline constexpr std::string_view kRootOption = "--root";
inline constexpr std::string_view kSigOption = "--sig";

// One anchor text: white space around it is ignored, the kid is everything
// before the first ':', the key the 32 bytes in unpadded base64url (trailing
// '=' are dropped first).
Result<Anchor, TrustError> parse_key(std::string_view option, std::string_view text);

// A comma-separated list of anchors; empty items are skipped and a kid may
// appear only once. An absent text gives no anchors.
Result<std::vector<Anchor>, TrustError> parse_keys(std::string_view option, std::optional<std::string_view> text);

// The anchors of one deployment. Built once from the configuration; never
// changes.
struct Trust {
  std::vector<Anchor> roots;  // exactly one
  std::vector<Anchor> sig;    // in the order given, kids unique

  // The --root text is one anchor (never split at commas); the --sig text a
  // list. The --root text is checked first.
  static Result<Trust, TrustError> parse(std::string_view root, std::optional<std::string_view> sig);

  // A new key ring: the roots, then every sig anchor as a key of purpose
  // "sig" valid at every time (the ring is declared in key_ring.hpp).
  KeyRing ring() const;

  bool operator==(const Trust&) const = default;
};

}  // namespace varko::proto
