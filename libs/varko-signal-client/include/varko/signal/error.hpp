// What can go wrong on the signalling connection: the service's own refusal
// codes (ERROR frames) and the client's error, each with its fixed text; and
// the reading of one frame the service sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/device/device_key.hpp"
#include "varko/proto/signal.hpp"
#include "varko/signal/lease_verifier.hpp"

namespace varko::signal {

// The `code` of an ERROR frame, compared exactly (case-sensitive).
struct ErrorCode {
  enum class Kind : std::uint8_t {
    BadRequest,       // "BAD_REQUEST"
    HelloRequired,    // "HELLO_REQUIRED"
    UseNonce,         // "USE_NONCE"
    PopInvalid,       // "POP_INVALID"
    Unavailable,      // "UNAVAILABLE"
    RateLimited,      // "RATE_LIMITED"
    NotAuthorized,    // "NOT_AUTHORIZED"
    TargetNotFound,   // "TARGET_NOT_FOUND"
    TargetOffline,    // "TARGET_OFFLINE"
    SessionNotFound,  // "SESSION_NOT_FOUND"
    Other,            // any other text, kept as received
  };
  Kind kind = Kind::Other;
  std::string other;  // Other: the text as received

  static ErrorCode of(Kind k) { return ErrorCode{k, {}}; }
  // Never fails: an unknown text becomes Other.
  static ErrorCode parse(std::string_view code);
  // The wire text (for Other, its own text).
  std::string_view as_str() const;
  bool operator==(const ErrorCode&) const = default;
};
inline std::string_view text(const ErrorCode& c) { return c.as_str(); }
VARKO_ERROR_STREAM(ErrorCode)

// The service's refusal as the client hands it on. Prints as its code.
struct ServerError {
  ErrorCode code;
  std::uint64_t retry_after = 0;  // seconds

  static ServerError from(const proto::SigError& e) { return ServerError{ErrorCode::parse(e.code), e.retry_after}; }
  bool operator==(const ServerError&) const = default;
};
inline std::string_view text(const ServerError& e) { return e.code.as_str(); }
VARKO_ERROR_STREAM(ServerError)

// The signalling client's error.
struct Error {
  enum class Kind : std::uint8_t {
    NotConnected,    // "sin conexión con signaling"
    ConnectionLost,  // "la conexión se perdió antes de la respuesta"
    Timeout,         // "signaling no respondió a tiempo"
    ClientStopped,   // "el cliente de signaling se detuvo"
    Server,          // "signaling respondió {code}"
    Unexpected,      // "respuesta inesperada: {detail}"
    Codec,           // the canonical CBOR / COSE error's text
    Lease,           // the lease error's text
    Device,          // the device key error's text
    BadUrl,          // "URL de signaling no válida"
    InsecureUrl,     // "ws:// sin TLS ..."
    Transport,       // "transporte: {detail}"
    Pin,             // the pin mismatch's own text (detail)
    BadTarget,       // "destino no válido: ..."
  };
  Kind kind = Kind::NotConnected;
  std::string detail;  // Unexpected, Transport, Pin
  ServerError server{};
  proto::cose::Error codec = proto::cose::Error::Payload;
  LeaseError lease{};
  device::Error device{};

  static Error of(Kind k) { return Error{k, {}, {}, proto::cose::Error::Payload, {}, {}}; }
  static Error with_text(Kind k, std::string detail) {
    Error e = of(k);
    e.detail = std::move(detail);
    return e;
  }
  static Error from_server(ServerError s) {
    Error e = of(Kind::Server);
    e.server = std::move(s);
    return e;
  }
  static Error from_codec(proto::cose::Error c) {
    Error e = of(Kind::Codec);
    e.codec = c;
    return e;
  }
  static Error from_lease(LeaseError l) {
    Error e = of(Kind::Lease);
    e.lease = std::move(l);
    return e;
  }
  static Error from_device(device::Error d) {
    Error e = of(Kind::Device);
    e.device = std::move(d);
    return e;
  }
  bool operator==(const Error&) const = default;
};
std::string text(const Error& e);
VARKO_ERROR_STREAM(Error)

// One decoded frame of the service: its type, payload, `id` and `n`.
using ServerFrame = proto::ServiceFrame;

// Reads one binary message of the service. A frame or payload that does not
// decode strictly is Codec; a type the service does not send (also the empty
// text and the device's own types) is Unexpected with that type.
Result<ServerFrame, Error> decode_server(proto::ByteView message);

// A payload record decoded strictly; Codec otherwise.
template <class T>
Result<T, Error> body(proto::ByteView payload) {
  auto decoded = proto::cose::from_canonical<T>(payload);
  if (!decoded) return err(Error::from_codec(decoded.error()));
  return std::move(*decoded);
}

// The service time in Unix seconds that a nonce carries, if any.
inline std::optional<std::uint64_t> server_time(std::string_view nonce) { return proto::nonce_time(nonce); }

}  // namespace varko::signal
