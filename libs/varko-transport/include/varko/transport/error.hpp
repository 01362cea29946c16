// The one error of the transport and the application close codes it uses on
// QUIC connections.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varko/base/error.hpp"
#include "varko/device/device_key.hpp"

namespace varko::transport {

// Application error codes of a QUIC connection close, with their reasons.
inline constexpr std::uint64_t kCloseNormal = 0;     // empty reason: graceful close
inline constexpr std::uint64_t kCloseViolation = 1;  // the violation text, "establish", "control", "ack"
inline constexpr std::uint64_t kCloseProof = 2;      // "proof"

struct TransportError {
  enum class Kind : std::uint8_t {
    InvalidParams,         // "parámetros de sesión inválidos: {}"
    NotForThisDevice,      // fixed text
    RelayOnlyWithoutTurn,  // fixed text
    Device,                // the device error's own text
    DeviceKey,             // "clave de dispositivo no válida: {}"
    Certificate,           // "certificado: {}"
    Ice,                   // "ICE: {}"
    Signaling,             // "señalización: {}"
    BadSignal,             // "mensaje de señalización inválido: {}"
    Tls,                   // "TLS: {}"
    QuicConfig,            // "configuración QUIC: {}"
    Connect,               // "conexión QUIC: {}"
    Connection,            // "conexión QUIC: {}"
    Write,                 // "escritura QUIC: {}"
    Read,                  // "lectura QUIC: {}"
    Datagram,              // "datagrama: {}"
    PeerFingerprint,       // fixed text
    BadProof,              // fixed text
    Violation,             // "el par violó el protocolo: {}"
    UnknownChannel,        // "canal desconocido 0x{:02x}"
    Timeout,               // "tiempo agotado: {}"
    Io,                    // "E/S: {}"
    Closed,                // "sesión cerrada"
  };
  Kind kind = Kind::Closed;
  std::string detail;     // the text that fills the template, or the wrapped error's text
  std::uint8_t byte = 0;  // UnknownChannel
  device::Error device;   // Device

  static TransportError of(Kind k, std::string_view d = {}) {
    TransportError e;
    e.kind = k;
    e.detail = std::string(d);
    return e;
  }
  static TransportError from_device(device::Error inner) {
    TransportError e = of(Kind::Device);
    e.device = std::move(inner);
    return e;
  }
  static TransportError unknown_channel(std::uint8_t b) {
    TransportError e = of(Kind::UnknownChannel);
    e.byte = b;
    return e;
  }
  static TransportError invalid_params(std::string_view d) { return of(Kind::InvalidParams, d); }
  static TransportError relay_only_without_turn() { return of(Kind::RelayOnlyWithoutTurn); }
  static TransportError agent(std::string_view d) { return of(Kind::Ice, d); }
  static TransportError signaling(std::string_view d) { return of(Kind::Signaling, d); }
  static TransportError bad_signal(std::string_view d) { return of(Kind::BadSignal, d); }
  static TransportError violation(std::string_view d) { return of(Kind::Violation, d); }
  static TransportError timeout(std::string_view d) { return of(Kind::Timeout, d); }
  static TransportError io(std::string_view d) { return of(Kind::Io, d); }
  static TransportError closed() { return of(Kind::Closed); }

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

std::string text(const TransportError& e);
VARKO_ERROR_STREAM(TransportError)

}  // namespace varko::transport
