// The per-session relay of ICE payloads between the two devices.
//
// The engine's router implements Signaling over the signalling connection; the
// transport sees only the kind and the bytes of each payload, never the
// envelope that carries them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"

namespace varko::transport {

// The kind of a relayed payload, one byte on the relay.
enum class SignalKind : std::uint8_t {
  Offer = 0,      // credentials that open an exchange
  Answer = 1,     // credentials sent in reply
  Candidate = 2,  // one trickled candidate
};

struct SignalPayload {
  SignalKind kind = SignalKind::Candidate;
  Bytes bytes;
};

class Signaling {
 public:
  virtual ~Signaling() = default;

  // Completes once the relay accepted the payload; the error is its display
  // text. Safe to call from several tasks at once.
  virtual boost::asio::awaitable<Result<void, std::string>> send(SignalKind kind, Bytes payload) = 0;

  // The next payload from the peer, in arrival order; empty once no more will
  // come. Called by one task only.
  virtual boost::asio::awaitable<std::optional<SignalPayload>> recv() = 0;
};

using SignalingHandle = std::shared_ptr<Signaling>;

}  // namespace varko::transport
