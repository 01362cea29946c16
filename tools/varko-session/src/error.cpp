#include "varko/sidecar/error.hpp"

#include <fmt/format.h>

#include "varko/signal/error.hpp"

namespace varko::sidecar {

namespace {

// The service's code as the wire carries it ("TARGET_OFFLINE"), from the
// printable name the engine keeps ("TargetOffline"; one it does not know as
// `Other("...")`, whose text is the wire's own).
std::string wire_code(const core::LimitNotice& notice) {
  const std::string_view reason = notice.reason;
  constexpr std::string_view kOther = "Other(\"";
  if (reason.starts_with(kOther) && reason.ends_with("\")")) {
    return std::string(reason.substr(kOther.size(), reason.size() - kOther.size() - 2));
  }
  std::string wire;
  for (char c : reason) {
    if (c >= 'A' && c <= 'Z') {
      if (!wire.empty()) wire += '_';
      wire += c;
    } else {
      wire += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  }
  if (signal::ErrorCode::parse(wire).kind == signal::ErrorCode::Kind::Other) return std::string(reason);
  return wire;
}

}  // namespace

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
  if (kind == Kind::Core && core) {
    // The engine's conditions the app decides on by their codes: a login
    // it needs, and the service's refusals with their retry hint.
    if (core->kind == core::CoreError::Kind::LoginRequired) {
      return Event::coded(std::move(session), "login_required", text(*this));
    }
    if (core->kind == core::CoreError::Kind::Server) {
      Event e = Event::coded(std::move(session), wire_code(core->notice), text(*this));
      if (core->notice.retry_after_s != 0) std::get<ev::Error>(e.body).retry_after_s = core->notice.retry_after_s;
      return e;
    }
  }
  return Event::coded(std::move(session), std::nullopt, text(*this));
}

}  // namespace varko::sidecar
