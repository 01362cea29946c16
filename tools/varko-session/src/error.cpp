#include "varko/sidecar/error.hpp"

#include <fmt/format.h>

namespace varko::sidecar {

std::string text(const SessionError& e) {
  using K = SessionError::Kind;
  switch (e.kind) {
    case K::Usage:
      return "uso: varko-session --data DIR --api URL --signal URL --root KID:CLAVE --socket RUTA";
    case K::Missing:
      return fmt::format("falta {}", e.what);
    case K::NoValue:
      return fmt::format("{} sin valor", e.what);
    case K::Unexpected:
      return fmt::format("argumento inesperado: {}", e.what);
    case K::Trust:
      return e.what;
    case K::TlsPins:
      return fmt::format("VK_TLS_PINS: {}", e.what);
    case K::FilesDir:
      return "--files-dir debe ser una ruta absoluta";
    case K::Socket:
      return fmt::format("socket {}: {}", e.what, e.detail);
    case K::TcpOnly:
      return "en este sistema la app habla con el sidecar por --tcp, no por --socket";
    case K::TcpSecret:
      return "--tcp necesita el secreto de la app en VK_SESSION_TOKEN (32 caracteres o más)";
    case K::Io:
      return fmt::format("entrada/salida del socket: {}", e.detail);
    case K::Core:
      return e.core ? core::text(*e.core) : std::string("error del núcleo");
    case K::Coded:
      return e.what;
    case K::TcpSecretLong:
      return fmt::format("el secreto de la app en VK_SESSION_TOKEN debe tener de {} a {} bytes", kMinSecretBytes,
                         kMaxSecretBytes);
    case K::HostFile:
      return fmt::format("no se pudo guardar host.json: {}", e.detail);
  }
  return "error del sidecar";
}

Event SessionError::to_event(std::optional<std::string> session) const {
  if (kind == Kind::Coded) return Event::coded(std::move(session), detail, what);
  return Event::coded(std::move(session), std::nullopt, text(*this));
}

}  // namespace varko::sidecar
