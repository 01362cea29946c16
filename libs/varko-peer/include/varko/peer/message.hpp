// What every peer message family shares: the one-entry map {variant: record}
// written as canonical CBOR (the variant codec of varko/proto/canonical.hpp),
// strict decoding, a frame limit per family, and `decode`, which checks the
// size, decodes strictly and then runs the family's `validate`.
//
// A family is a std::variant of records that declare their wire name; each
// family specialises MessageFamily with its limit and provides
//   Result<void, WireError> validate(const Family&);
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"
#include "varko/peer/wire_error.hpp"
#include "varko/proto/canonical.hpp"

namespace varko::proto {

// A byte string of exactly N bytes (transfer ids, SHA-256 digests); any other
// length fails to decode.
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static void encode(cbor::Writer& w, const std::array<std::uint8_t, N>& v) { w.bytes(v); }
  static bool decode(cbor::Reader& r, std::array<std::uint8_t, N>& v) {
    cbor::ByteView b;
    if (!r.bytes_view(b) || b.size() != N) return false;
    std::copy(b.begin(), b.end(), v.begin());
    return true;
  }
};

}  // namespace varko::proto

namespace varko::peer {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Specialised by each family:
//   static constexpr std::size_t kFrameLimit;   most payload bytes of one message
//   static constexpr bool kHoldsSecrets;        scratch copies get wiped
template <class F>
struct MessageFamily;

template <class F>
inline constexpr std::size_t kFrameLimit = MessageFamily<F>::kFrameLimit;

namespace detail {

// Per-thread scratch buffers keep at most this much capacity between uses,
// so one large clipboard message does not pin a megabyte per thread.
inline constexpr std::size_t kScratchKeep = 256 * 1024;

inline void trim_scratch(Bytes& scratch) {
  if (scratch.capacity() > kScratchKeep) Bytes().swap(scratch);
}

// Strict canonical decoding: the bytes must be exactly the canonical encoding
// of the value they decode to. The re-encoded copy is wiped for families that
// carry secrets (the access password).
template <class F>
Result<F, WireError> strict_decode(ByteView in) {
  proto::cbor::Reader r(in);
  F value{};
  if (!proto::Codec<F>::decode(r, value) || !r.at_end()) return err(WireError::encoding());
  // The re-encoding goes to a per-thread scratch buffer, so that decoding a
  // stream of messages allocates nothing for it.
  thread_local Bytes again;
  again.clear();
  // Room made first for a secret, so that no growth frees an unwiped copy:
  // a canonical encoding is never longer than another encoding of the same
  // value.
  if constexpr (MessageFamily<F>::kHoldsSecrets) again.reserve(std::max(in.size(), MessageFamily<F>::kFrameLimit));
  proto::cbor::Writer w(again);
  proto::Codec<F>::encode(w, value);
  const bool same = again.size() == in.size() && std::equal(again.begin(), again.end(), in.begin());
  if constexpr (MessageFamily<F>::kHoldsSecrets) wipe(again.data(), again.size());
  trim_scratch(again);
  if (!same) return err(WireError::encoding());
  return value;
}

}  // namespace detail

// One message without framing: size check against the family's limit, empty
// check, strict decode, validate.
template <class F>
Result<F, WireError> decode(ByteView in) {
  if (in.size() > kFrameLimit<F>) return err(WireError::too_large(in.size(), kFrameLimit<F>));
  if (in.empty()) return err(WireError::empty());
  VARKO_TRY(F msg, detail::strict_decode<F>(in));
  VARKO_TRY_VOID(validate(msg));
  return msg;
}

// The canonical bytes of a message (no validation, no frame).
template <class F>
Bytes encode(const F& msg) {
  return proto::cose::encode(msg);
}

}  // namespace varko::peer
