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
#include "varko/base/error.hpp"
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

// A relay send that failed, with the relay's own text; the transport shows it
// as its Signaling error, "señalización: {}".
struct SignalingError {
  std::string detail;

  friend bool operator==(const SignalingError&, const SignalingError&) = default;
};

inline std::string text(const SignalingError& e) { return "señalización: " + e.detail; }
VARKO_ERROR_STREAM(SignalingError)

class Signaling {
 public:
  virtual ~Signaling() = default;

  // Completes once the relay accepted the payload. Safe to call from several
  // tasks at once.
  virtual boost::asio::awaitable<Result<void, SignalingError>> send(SignalKind kind, Bytes payload) = 0;

  // The next payload from the peer, in arrival order; empty once no more will
  // come. Called by one task only.
  virtual boost::asio::awaitable<std::optional<SignalPayload>> recv() = 0;
};

using SignalingHandle = std::shared_ptr<Signaling>;

}  // namespace varko::transport
