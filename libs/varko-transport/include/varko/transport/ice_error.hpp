// The error of the ICE half of the transport: signalling messages, the ICE
// agent, TURN over TCP and the ICE set-up.
//
// Its kinds are the transport error's variants that this half can raise, with
// the same texts, so that the session layer maps each one onto its own error
// without changing what the user reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varko/base/error.hpp"

namespace varko::transport::ice {

struct Error {
  enum class Kind : std::uint8_t {
    InvalidParams,         // "parámetros de sesión inválidos: {}"
    RelayOnlyWithoutTurn,  // fixed text
    Ice,                   // "ICE: {}" (the agent's own text)
    Signaling,             // "señalización: {}" (the relay's text)
    BadSignal,             // "mensaje de señalización inválido: {}"
    Violation,             // "el par violó el protocolo: {}"
    Timeout,               // "tiempo agotado: {}"
    Io,                    // "E/S: {}" (the system's text)
    Closed,                // "sesión cerrada"
  };
  Kind kind = Kind::Ice;
  std::string detail;

  static Error invalid_params(std::string_view d) { return {Kind::InvalidParams, std::string(d)}; }
  static Error relay_only_without_turn() { return {Kind::RelayOnlyWithoutTurn, {}}; }
  static Error agent(std::string_view d) { return {Kind::Ice, std::string(d)}; }
  static Error signaling(std::string_view d) { return {Kind::Signaling, std::string(d)}; }
  static Error bad_signal(std::string_view d) { return {Kind::BadSignal, std::string(d)}; }
  static Error violation(std::string_view d) { return {Kind::Violation, std::string(d)}; }
  static Error timeout(std::string_view d) { return {Kind::Timeout, std::string(d)}; }
  static Error io(std::string_view d) { return {Kind::Io, std::string(d)}; }
  static Error closed() { return {Kind::Closed, {}}; }

  friend bool operator==(const Error&, const Error&) = default;
};

std::string text(const Error& e);
VARKO_ERROR_STREAM(Error)

}  // namespace varko::transport::ice
