#include "varko/transport/ice_error.hpp"

#include <fmt/format.h>

namespace varko::transport::ice {

std::string text(const Error& e) {
  using K = Error::Kind;
  switch (e.kind) {
    case K::InvalidParams: return fmt::format("parámetros de sesión inválidos: {}", e.detail);
    case K::RelayOnlyWithoutTurn:
      return "relay_only exige un servidor TURN utilizable y la lista ice no trae ninguno";
    case K::Ice: return fmt::format("ICE: {}", e.detail);
    case K::Signaling: return fmt::format("señalización: {}", e.detail);
    case K::BadSignal: return fmt::format("mensaje de señalización inválido: {}", e.detail);
    case K::Violation: return fmt::format("el par violó el protocolo: {}", e.detail);
    case K::Timeout: return fmt::format("tiempo agotado: {}", e.detail);
    case K::Io: return fmt::format("E/S: {}", e.detail);
    case K::Closed: return "sesión cerrada";
  }
  return "error desconocido";
}

}  // namespace varko::transport::ice
