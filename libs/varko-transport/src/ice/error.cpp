#include "varko/transport/error.hpp"

#include <fmt/format.h>

namespace varko::transport {

std::string text(const TransportError& e) {
  using K = TransportError::Kind;
  switch (e.kind) {
    case K::InvalidParams: return fmt::format("parámetros de sesión inválidos: {}", e.detail);
    case K::NotForThisDevice:
      return "el lease no corresponde a este dispositivo: su fingerprint no coincide con el propio";
    case K::RelayOnlyWithoutTurn:
      return "relay_only exige un servidor TURN utilizable y la lista ice no trae ninguno";
    case K::Device: return device::text(e.device);
    case K::DeviceKey: return fmt::format("clave de dispositivo no válida: {}", e.detail);
    case K::Certificate: return fmt::format("certificado: {}", e.detail);
    case K::Ice: return fmt::format("ICE: {}", e.detail);
    case K::Signaling: return fmt::format("señalización: {}", e.detail);
    case K::BadSignal: return fmt::format("mensaje de señalización inválido: {}", e.detail);
    case K::Tls: return fmt::format("TLS: {}", e.detail);
    case K::QuicConfig: return fmt::format("configuración QUIC: {}", e.detail);
    case K::Connect:
    case K::Connection: return fmt::format("conexión QUIC: {}", e.detail);
    case K::Write: return fmt::format("escritura QUIC: {}", e.detail);
    case K::Read: return fmt::format("lectura QUIC: {}", e.detail);
    case K::Datagram: return fmt::format("datagrama: {}", e.detail);
    case K::PeerFingerprint: return "el certificado del par no tiene el fingerprint que fija el lease";
    case K::BadProof: return "la firma del par sobre el exporter TLS es inválida";
    case K::Violation: return fmt::format("el par violó el protocolo: {}", e.detail);
    case K::UnknownChannel: return fmt::format("canal desconocido 0x{:02x}", e.byte);
    case K::Timeout: return fmt::format("tiempo agotado: {}", e.detail);
    case K::Io: return fmt::format("E/S: {}", e.detail);
    case K::Closed: return "sesión cerrada";
  }
  return "error de transporte";
}

}  // namespace varko::transport
