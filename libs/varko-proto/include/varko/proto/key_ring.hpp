// The key ring: the service keys a device trusts, and the checks that decide
// whether a record the service signed is believed.
//
// The root anchors verify key manifests only. The signing keys (the --sig
// anchors and the keys that root-signed manifests add) verify leases, signed
// time and revocation lists while they are inside their validity window, not
// revoked, and not named by the revocation list the ring holds. A key the held
// list names signs nothing that is believed: no lease, no time (which decides
// when leases expire) and no newer list (which could otherwise take the key
// off the list again).
//
// The ring has no lock of its own: its holder shares it behind a read-write
// lock, the checks under the read lock, the three apply operations under the
// write lock. Every operation is synchronous and short. A failed apply leaves
// the ring exactly as it was.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/proto/canonical.hpp"
#include "varko/proto/keys.hpp"
#include "varko/proto/lease.hpp"
#include "varko/proto/trust.hpp"

namespace varko::proto {

// The error of the key ring and of its checks.
struct TokenError {
  enum class Kind : std::uint8_t {
    Proto,          // the cose::Error's own text
    UnknownKey,     // "clave desconocida o revocada: {kid}"
    StaleManifest,  // "el manifiesto de claves caducó o es anterior al conocido"
    Version,        // "versión de claims no soportada"
    KidMismatch,    // "kid inconsistente"
    StaleCrl,       // "la CRL es anterior a la conocida"
    RevokedKey,     // "clave revocada por la CRL: {kid}"
  };
  Kind kind = Kind::Proto;
  cose::Error proto = cose::Error::Format;  // Proto
  std::string kid;                          // UnknownKey, RevokedKey

  static TokenError of(Kind k) { return TokenError{k, cose::Error::Format, {}}; }
  static TokenError wrap(cose::Error e) { return TokenError{Kind::Proto, e, {}}; }
  static TokenError unknown_key(std::string_view kid) { return TokenError{Kind::UnknownKey, cose::Error::Format, std::string(kid)}; }
  static TokenError revoked_key(std::string_view kid) { return TokenError{Kind::RevokedKey, cose::Error::Format, std::string(kid)}; }
  bool operator==(const TokenError&) const = default;
};
std::string text(const TokenError& e);
VARKO_ERROR_STREAM(TokenError)

// One trusted service key.
struct TrustedKey {
  std::string kid;
  std::string purpose;
  Ed25519Key key{};
  std::uint64_t nbf = 0;  // first second of validity (inclusive)
  std::uint64_t exp = std::numeric_limits<std::uint64_t>::max();  // last second (inclusive)
  bool revoked = false;   // once set, never cleared
  bool operator==(const TrustedKey&) const = default;
};

class KeyRing {
 public:
  // The root anchors; no signing keys, no revocation list, no manifest yet.
  explicit KeyRing(std::vector<Anchor> roots);

  // Appends one key of purpose "sig", valid at every time, per anchor.
  KeyRing with_sig(const std::vector<Anchor>& anchors) &&;

  // The first key with this kid and purpose that is not revoked and whose
  // window holds `now`; UnknownKey otherwise.
  Result<std::span<const std::uint8_t, kEd25519KeySize>, TokenError> key(std::string_view kid,
                                                                          std::string_view purpose,
                                                                          std::uint64_t now) const;

  // Applies a root-signed key manifest that is current at `now` and not older
  // than the last one applied. Entries update the key of the same kid (its
  // revoked flag only ever grows) or add a key.
  Result<void, TokenError> apply_manifest(ByteView message, std::uint64_t now);

  // Applies only the revocations of a root-signed manifest, whatever its
  // times: for a kept manifest that can no longer be applied whole.
  Result<void, TokenError> apply_revocations(ByteView message);

  // Replaces the held revocation list with a newer (or equally old) one that
  // verify_crl accepts.
  Result<void, TokenError> apply_crl(ByteView message, std::uint64_t now);

  const std::vector<Anchor>& roots() const { return roots_; }
  const std::vector<TrustedKey>& keys() const { return keys_; }
  const std::optional<CrlClaims>& crl() const { return crl_; }
  std::uint64_t manifest_iat() const { return manifest_iat_; }

 private:
  std::vector<Anchor> roots_;
  std::vector<TrustedKey> keys_;
  std::optional<CrlClaims> crl_;
  std::uint64_t manifest_iat_ = 0;
};

// A lease signed by a usable "sig" key that the held list does not revoke,
// whose claims name the same kid. Its times, devices and rights are the
// caller's to check.
Result<Lease, TokenError> verify_lease(ByteView message, const KeyRing& ring, std::uint64_t now);

// A signed time token from a usable "sig" key that the held list does not
// revoke; the service time it carries.
Result<std::uint64_t, TokenError> verify_time(ByteView message, const KeyRing& ring, std::uint64_t now);

// A revocation list signed by a usable "sig" key that `current` does not
// revoke, and not older than `current`.
Result<CrlClaims, TokenError> verify_crl(ByteView message, const KeyRing& ring, std::uint64_t now,
                                         const CrlClaims* current);

}  // namespace varko::proto
