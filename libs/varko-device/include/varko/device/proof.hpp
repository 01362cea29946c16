// Proofs that this device holds its key: a proof of possession for every API
// request and every signed signalling frame, a local grant towards an
// organisation, and the registration proof over a service nonce.
//
// The first three are COSE_Sign1 records signed with ES256 under the device's
// dev_id; the registration proof is a bare signature. Each carries a service
// nonce that the caller obtained from the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/device/device_key.hpp"

namespace varko::device::proof {

inline constexpr std::size_t kMaxNonce = 512;

// A service nonce: 1 to 512 bytes, each 0x21..0x7E. InvalidNonce otherwise.
Result<void, Error> check_nonce(std::string_view nonce);
// The nonce of a proof of possession: the same, but it may be empty.
Result<void, Error> check_pop_nonce(std::string_view nonce);

// The proof of one HTTPS request, as base64url without padding. `htu` is the
// request path without its query; `token` the bearer token (empty without
// one); `iat` the caller's estimate of the service's time.
Result<std::string, Error> pop_http(const DeviceKey& key, std::string_view htm, std::string_view htu, ByteView body,
                                    ByteView token, std::string_view nonce, std::uint64_t iat);

// The proof of one signalling frame (method "WS", `htu` the frame's type,
// `body` its payload bytes), as the COSE_Sign1 bytes themselves.
Result<Bytes, Error> pop_ws(const DeviceKey& key, std::string_view htu, ByteView body, ByteView token,
                            std::string_view nonce, std::uint64_t iat);

// This device's consent for `org` against a service nonce, as base64url.
Result<std::string, Error> local_grant(const DeviceKey& key, std::string_view org, std::string_view nonce,
                                       std::uint64_t ts);

// The signature over the nonce followed by the key's SubjectPublicKeyInfo, as
// base64url (86 characters).
Result<std::string, Error> registration_proof(const DeviceKey& key, std::string_view nonce);

}  // namespace varko::device::proof
