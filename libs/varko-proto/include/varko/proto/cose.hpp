// Signed records: COSE_Sign1 messages (RFC 9052) in one fixed byte layout, and
// the device identifier derived from a device's public key.
//
// A message is tag 18 around [protected header, {}, payload, signature]:
//   D2 84 <bstr: {1: alg, 4: kid}> A0 <bstr: canonical claims> 58 40 <64 bytes>
// The protected header holds exactly the algorithm and a non-empty UTF-8 kid,
// in that order. The service signs with Ed25519 (alg -8), devices with ECDSA
// P-256 over SHA-256 (alg -7, r || s). A reader accepts only the one encoding
// that the writer produces.
//
// Order for a received record: Parsed::parse, look up the key by kid, verify,
// and only then read the claims.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

#include "varko/base/result.hpp"
#include "varko/proto/canonical.hpp"

namespace varko::proto::cose {

inline constexpr std::int64_t kAlgEs256 = -7;    // ECDSA P-256 with SHA-256
inline constexpr std::int64_t kAlgEd25519 = -8;  // EdDSA with Ed25519
inline constexpr std::uint64_t kTagSign1 = 18;
inline constexpr std::size_t kSignatureSize = 64;

using Signature = std::array<std::uint8_t, kSignatureSize>;

// The encoded protected header {1: alg, 4: kid}, entries in that order.
Bytes protected_header(std::int64_t alg, ByteView kid);

// The data that is signed: ["Signature1", protected, h'', payload].
Bytes sig_structure(ByteView protected_bytes, ByteView payload);

// The whole message: 18([protected, {}, payload, signature]).
Bytes envelope(ByteView protected_bytes, ByteView payload, ByteView signature);

// Builds and signs a message over the canonical encoding of `claims`.
//
// `sign` receives the signed data and returns the signature or a failure: any
// value that tests false on failure and whose operator* gives the 64 bytes
// (a Result<Signature, E> or a std::optional<Signature>, for example). A
// signer that wants to report its own failure keeps it for its caller; seal
// reports only Signature (also for a signature that is not 64 bytes long).
template <class T, class Sign>
Result<Bytes, Error> seal(std::int64_t alg, ByteView kid, const T& claims, Sign&& sign) {
  auto payload = to_canonical(claims);
  if (!payload) return err(Error::Payload);
  Bytes header = protected_header(alg, kid);
  Bytes data = sig_structure(header, *payload);
  auto signed_ = sign(ByteView(data));
  if (!signed_) return err(Error::Signature);
  const auto& sig = *signed_;
  ByteView sig_bytes(sig);
  if (sig_bytes.size() != kSignatureSize) return err(Error::Signature);
  return envelope(header, *payload, sig_bytes);
}

// A message that passed every format check. It owns its parts.
struct Parsed {
  std::string kid;        // key identifier, non-empty UTF-8
  Bytes protected_bytes;  // the protected header exactly as received
  Bytes payload;          // canonical CBOR of the claims, not yet trusted
  Signature signature{};

  // Checks the layout and the protected header; `expected_alg` is the only
  // algorithm accepted. Format for any layout fault, Alg for another algorithm.
  static Result<Parsed, Error> parse(ByteView message, std::int64_t expected_alg);

  // ECDSA P-256 / SHA-256 over the signed data. The key is either the
  // uncompressed point (65 bytes, 04 || X || Y) or its DER
  // SubjectPublicKeyInfo (91 bytes). Signature on any failure.
  Result<void, Error> verify_es256(ByteView public_key) const;

  // Strict Ed25519 (RFC 8032) with a 32-byte public key: S below the group
  // order, neither the key nor R of small order, the key in canonical form.
  Result<void, Error> verify_ed25519(ByteView public_key) const;

  // The claims, decoded strictly from the payload. Call only after verifying.
  template <class T>
  Result<T, Error> claims() const {
    return from_canonical<T>(payload);
  }

  // The signed data rebuilt from the protected header and the payload.
  Bytes signed_data() const { return sig_structure(protected_bytes, payload); }
};

// The device identifier of a DER SubjectPublicKeyInfo: "dv_" and the first 26
// characters of the lower-case unpadded base32 of its SHA-256.
std::string dev_id(ByteView spki_der);

}  // namespace varko::proto::cose
