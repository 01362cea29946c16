// ICE payloads relayed between the two devices of a session: each side's
// credentials and every trickled candidate, tagged with an ICE generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/proto/canonical.hpp"
#include "varko/transport/error.hpp"
#include "varko/transport/signaling.hpp"

namespace varko::transport {

inline constexpr std::size_t kMaxIceMessage = 1024;
// The highest generation a peer may use: a restart every second would take
// over a century to reach it, and the next generation after it never wraps.
inline constexpr std::uint64_t kMaxIceGeneration = (std::uint64_t{1} << 32) - 1;

struct IceCreds {
  std::uint64_t v = 1;
  std::uint64_t gen = 0;
  std::string ufrag;
  std::string pwd;

  static constexpr auto fields() {
    using proto::field;
    return std::tuple{field("v", &IceCreds::v), field("gen", &IceCreds::gen),
                      field("pwd", &IceCreds::pwd), field("ufrag", &IceCreds::ufrag)};
  }
  friend bool operator==(const IceCreds&, const IceCreds&) = default;
};

struct IceCandidate {
  std::uint64_t v = 1;
  std::uint64_t gen = 0;
  std::string cand;

  static constexpr auto fields() {
    using proto::field;
    return std::tuple{field("v", &IceCandidate::v), field("gen", &IceCandidate::gen),
                      field("cand", &IceCandidate::cand)};
  }
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct IceMessage {
  std::variant<IceCreds, IceCandidate> body;

  // Credentials come out as an offer, candidates as a candidate; a caller that
  // answers replaces the kind.
  static Result<std::pair<SignalKind, Bytes>, TransportError> encode(const IceMessage& m);
  // Kind 2 is a candidate, every other kind credentials. Checks run in a fixed
  // order and the first failing one is reported.
  static Result<IceMessage, TransportError> decode(SignalKind kind, ByteView bytes);
};

// Letters, digits, '+' and '/'.
bool is_ice_char(char c) noexcept;

}  // namespace varko::transport
