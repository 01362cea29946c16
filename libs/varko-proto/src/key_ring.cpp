#include "varko/proto/key_ring.hpp"

#include <algorithm>
#include <utility>

#include "varko/proto/cose.hpp"

namespace varko::proto {
namespace {

constexpr std::uint64_t kClaimsVersion = 1;

// Parses a service record (Ed25519 only).
Result<cose::Parsed, TokenError> parse(ByteView message) {
  auto parsed = cose::Parsed::parse(message, cose::kAlgEd25519);
  if (!parsed) return err(TokenError::wrap(parsed.error()));
  return std::move(*parsed);
}

Result<void, TokenError> verify(const cose::Parsed& parsed, ByteView key) {
  auto ok = parsed.verify_ed25519(key);
  if (!ok) return err(TokenError::wrap(ok.error()));
  return {};
}

template <class T>
Result<T, TokenError> claims(const cose::Parsed& parsed) {
  auto decoded = parsed.template claims<T>();
  if (!decoded) return err(TokenError::wrap(decoded.error()));
  return std::move(*decoded);
}

// A manifest signed by one of the ring's roots, of a known version. Nothing
// of the manifest is read before its signature has been verified.
Result<KeyManifest, TokenError> root_manifest(ByteView message, const std::vector<Anchor>& roots) {
  VARKO_TRY(auto parsed, parse(message));
  auto root = std::find_if(roots.begin(), roots.end(), [&](const Anchor& a) { return a.kid == parsed.kid; });
  if (root == roots.end()) return err(TokenError::unknown_key(parsed.kid));
  VARKO_TRY_VOID(verify(parsed, root->key));
  VARKO_TRY(auto manifest, claims<KeyManifest>(parsed));
  if (manifest.v != kClaimsVersion) return err(TokenError::of(TokenError::Kind::Version));
  return manifest;
}

// Every entry of a manifest that the ring would take must hold a 32-byte key;
// the manifest is checked whole before the ring changes at all.
template <class Pred>
Result<void, TokenError> check_keys(const KeyManifest& manifest, Pred&& taken) {
  for (const auto& entry : manifest.keys) {
    if (taken(entry) && entry.pub.size() != kEd25519KeySize) return err(TokenError::wrap(cose::Error::Payload));
  }
  return {};
}

TrustedKey trusted_key(const KeyEntry& entry, bool revoked) {
  TrustedKey k;
  k.kid = entry.kid;
  k.purpose = entry.purpose;
  std::copy(entry.pub.begin(), entry.pub.end(), k.key.begin());
  k.nbf = entry.nbf;
  k.exp = entry.exp;
  k.revoked = revoked;
  return k;
}

// True when a revocation list that the ring holds, or the one the caller
// names, revokes this kid.
bool revoked_by_list(const KeyRing& ring, std::string_view kid, const CrlClaims* current = nullptr) {
  return (current != nullptr && current->revokes(kid)) || (ring.crl() && ring.crl()->revokes(kid));
}

// The steps every record signed by a "sig" key shares: parse, refuse a kid
// the held list revokes, find the key, verify, decode.
template <class T>
Result<T, TokenError> signed_by_sig_key(ByteView message, const KeyRing& ring, std::uint64_t now,
                                        const CrlClaims* current = nullptr) {
  VARKO_TRY(auto parsed, parse(message));
  if (revoked_by_list(ring, parsed.kid, current)) return err(TokenError::revoked_key(parsed.kid));
  VARKO_TRY(auto key, ring.key(parsed.kid, kPurposeSig, now));
  VARKO_TRY_VOID(verify(parsed, key));
  VARKO_TRY(T value, claims<T>(parsed));
  if constexpr (requires { value.v; }) {
    if (value.v != kClaimsVersion) return err(TokenError::of(TokenError::Kind::Version));
  }
  if (value.kid != parsed.kid) return err(TokenError::of(TokenError::Kind::KidMismatch));
  return value;
}

}  // namespace

std::string text(const TokenError& e) {
  switch (e.kind) {
    case TokenError::Kind::Proto: return std::string(cose::text(e.proto));
    case TokenError::Kind::UnknownKey: return "clave desconocida o revocada: " + e.kid;
    case TokenError::Kind::StaleManifest: return "el manifiesto de claves caducó o es anterior al conocido";
    case TokenError::Kind::Version: return "versión de claims no soportada";
    case TokenError::Kind::KidMismatch: return "kid inconsistente";
    case TokenError::Kind::StaleCrl: return "la CRL es anterior a la conocida";
    case TokenError::Kind::RevokedKey: return "clave revocada por la CRL: " + e.kid;
  }
  return "kid inconsistente";
}

KeyRing::KeyRing(std::vector<Anchor> roots) : roots_(std::move(roots)) {}

KeyRing KeyRing::with_sig(const std::vector<Anchor>& anchors) && {
  for (const auto& a : anchors) {
    TrustedKey k;
    k.kid = a.kid;
    k.purpose = std::string(kPurposeSig);
    k.key = a.key;
    keys_.push_back(std::move(k));
  }
  return std::move(*this);
}

Result<std::span<const std::uint8_t, kEd25519KeySize>, TokenError> KeyRing::key(std::string_view kid,
                                                                                  std::string_view purpose,
                                                                                  std::uint64_t now) const {
  for (const auto& k : keys_) {
    if (k.kid == kid && k.purpose == purpose && !k.revoked && k.nbf <= now && now <= k.exp) {
      return std::span<const std::uint8_t, kEd25519KeySize>(k.key);
    }
  }
  return err(TokenError::unknown_key(kid));
}

Result<void, TokenError> KeyRing::apply_manifest(ByteView message, std::uint64_t now) {
  VARKO_TRY(auto manifest, root_manifest(message, roots_));
  if (now > manifest.exp || manifest.iat < manifest_iat_) return err(TokenError::of(TokenError::Kind::StaleManifest));
  VARKO_TRY_VOID(check_keys(manifest, [](const KeyEntry&) { return true; }));
  for (const auto& entry : manifest.keys) {
    auto same = std::find_if(keys_.begin(), keys_.end(), [&](const TrustedKey& k) { return k.kid == entry.kid; });
    if (same == keys_.end()) {
      keys_.push_back(trusted_key(entry, entry.revoked()));
    } else {
      *same = trusted_key(entry, same->revoked || entry.revoked());
    }
  }
  manifest_iat_ = manifest.iat;
  return {};
}

Result<void, TokenError> KeyRing::apply_revocations(ByteView message) {
  VARKO_TRY(auto manifest, root_manifest(message, roots_));
  VARKO_TRY_VOID(check_keys(manifest, [](const KeyEntry& e) { return e.revoked(); }));
  for (const auto& entry : manifest.keys) {
    if (!entry.revoked()) continue;
    auto same = std::find_if(keys_.begin(), keys_.end(), [&](const TrustedKey& k) { return k.kid == entry.kid; });
    if (same == keys_.end()) {
      keys_.push_back(trusted_key(entry, true));
    } else {
      same->revoked = true;
    }
  }
  manifest_iat_ = std::max(manifest_iat_, manifest.iat);
  return {};
}

Result<void, TokenError> KeyRing::apply_crl(ByteView message, std::uint64_t now) {
  VARKO_TRY(auto list, verify_crl(message, *this, now, crl_ ? &*crl_ : nullptr));
  crl_ = std::move(list);
  return {};
}

Result<Lease, TokenError> verify_lease(ByteView message, const KeyRing& ring, std::uint64_t now) {
  return signed_by_sig_key<Lease>(message, ring, now);
}

Result<std::uint64_t, TokenError> verify_time(ByteView message, const KeyRing& ring, std::uint64_t now) {
  VARKO_TRY(auto time, signed_by_sig_key<TimeClaims>(message, ring, now));
  return time.sts;
}

Result<CrlClaims, TokenError> verify_crl(ByteView message, const KeyRing& ring, std::uint64_t now,
                                         const CrlClaims* current) {
  VARKO_TRY(auto list, signed_by_sig_key<CrlClaims>(message, ring, now, current));
  if (current != nullptr && list.iat < current->iat) return err(TokenError::of(TokenError::Kind::StaleCrl));
  return list;
}

}  // namespace varko::proto
