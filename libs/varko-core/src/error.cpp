#include "varko/core/error.hpp"

namespace varko::core {

std::string_view to_string(ReregisterCause c) {
  return c == ReregisterCause::KeyRejected ? "KeyRejected" : "IdentityConflict";
}

std::string_view to_string(PathKind k) {
  switch (k) {
    case PathKind::Direct: return "Direct";
    case PathKind::Relay: return "Relay";
    case PathKind::Unknown: break;
  }
  return "Unknown";
}

std::string_view path_text(PathKind k) {
  switch (k) {
    case PathKind::Direct: return "p2p";
    case PathKind::Relay: return "relay";
    case PathKind::Unknown: break;
  }
  return "none";
}

std::string text(const CoreError& e) {
  using K = CoreError::Kind;
  switch (e.kind) {
    case K::Reregister: return "hace falta registrar este equipo de nuevo: " + std::string(to_string(e.reregister));
    case K::Device:
    case K::Api:
    case K::Signal: return e.io;
    case K::File: return text(e.file);
    case K::Server: return "el servidor no lo admite: " + e.notice.reason;
    case K::Transport: return transport::text(e.transport);
    case K::Policy: return std::string(peer::text(e.policy));
    case K::Wire: return error_text(e.wire);
    case K::Viewer: return peer::viewer::text(e.viewer);
    case K::Sink: return peer::text(e.sink);
    case K::Video: return core::text(e.video);
    case K::Guard: return peer::text(e.guard);
    case K::LoginRequired: return "hace falta iniciar sesión";
    case K::NotHost: return "este equipo no está configurado como host";
    case K::UnknownSession: return "sesión desconocida";
    case K::SessionEnded: return "la sesión terminó: " + to_string(e.cause);
    case K::Io: return "E/S: " + e.io;
    case K::CoreStopped: return "el núcleo se detuvo";
  }
  return "el núcleo se detuvo";
}

}  // namespace varko::core
