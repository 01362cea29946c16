// The sidecar's one error type, with the texts the app and the user see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "varko/base/error.hpp"
#include "varko/core/error.hpp"
#include "varko/sidecar/event.hpp"

namespace varko::sidecar {

// Bounds of the app's secret in TCP mode (VK_SESSION_TOKEN). The upper bound
// is the longest secret line a connection can present.
inline constexpr std::size_t kMinSecretBytes = 32;
inline constexpr std::size_t kMaxSecretBytes = 256;

struct SessionError {
  enum class Kind : std::uint8_t {
    Usage,          // "uso: varko-session --data DIR --api URL --signal URL --root KID:CLAVE --socket RUTA"
    Missing,        // "falta {option}"
    NoValue,        // "{option} sin valor"
    Unexpected,     // "argumento inesperado: {argument}"
    Trust,          // the trust anchor's own error text
    TlsPins,        // "VK_TLS_PINS: {reason}"
    FilesDir,       // "--files-dir debe ser una ruta absoluta"
    Socket,         // "socket {name}: {error}"
    TcpOnly,        // "en este sistema la app habla con el sidecar por --tcp, no por --socket"
    TcpSecret,      // "--tcp necesita el secreto de la app en VK_SESSION_TOKEN (32 caracteres o más)"
    Io,             // "entrada/salida del socket: {error}"
    Core,           // the engine error's own text
    Coded,          // {message}, with a machine code for the app
    TcpSecretLong,  // "el secreto de la app en VK_SESSION_TOKEN debe tener de 32 a 256 bytes"
    HostFile,       // "no se pudo guardar host.json: {error}"
  };
  Kind kind = Kind::Usage;
  std::string what;     // option, argument, reason, socket name, message
  std::string detail;   // the system error's text; the code of Coded
  std::optional<core::CoreError> core;

  static SessionError usage() { return {Kind::Usage, {}, {}, {}}; }
  static SessionError missing(std::string option) { return {Kind::Missing, std::move(option), {}, {}}; }
  static SessionError no_value(std::string option) { return {Kind::NoValue, std::move(option), {}, {}}; }
  static SessionError unexpected(std::string arg) { return {Kind::Unexpected, std::move(arg), {}, {}}; }
  static SessionError trust(std::string text) { return {Kind::Trust, std::move(text), {}, {}}; }
  static SessionError tls_pins(std::string reason) { return {Kind::TlsPins, std::move(reason), {}, {}}; }
  static SessionError files_dir() { return {Kind::FilesDir, {}, {}, {}}; }
  static SessionError socket(std::string name, std::string error) {
    return {Kind::Socket, std::move(name), std::move(error), {}};
  }
  static SessionError tcp_only() { return {Kind::TcpOnly, {}, {}, {}}; }
  static SessionError tcp_secret() { return {Kind::TcpSecret, {}, {}, {}}; }
  static SessionError tcp_secret_long() { return {Kind::TcpSecretLong, {}, {}, {}}; }
  static SessionError io(std::string error) { return {Kind::Io, {}, std::move(error), {}}; }
  static SessionError of_core(core::CoreError e) { return {Kind::Core, {}, {}, std::move(e)}; }
  static SessionError coded(std::string code, std::string message) {
    return {Kind::Coded, std::move(message), std::move(code), {}};
  }
  static SessionError host_file(std::string error) { return {Kind::HostFile, {}, std::move(error), {}}; }

  // The error event for the app, naming the app session id when there is one.
  Event to_event(std::optional<std::string> session) const;

  friend bool operator==(const SessionError&, const SessionError&) = default;
};

std::string text(const SessionError& e);
VARKO_ERROR_STREAM(SessionError)

// Codes and messages of the sidecar's own refusals.
namespace codes {
inline constexpr const char* kBadCommand = "bad_command";
inline constexpr const char* kBadCommandMessage = "orden ilegible";
inline constexpr const char* kNotLoggedIn = "not_logged_in";
inline constexpr const char* kNotLoggedInMessage = "falta iniciar sesión";
inline constexpr const char* kNoSession = "no_session";
inline constexpr const char* kNoSessionMessage = "no hay una sesión con ese id";
inline constexpr const char* kBadSessionId = "bad_session_id";
inline constexpr const char* kBadSessionIdMessage = "id de sesión no válido";
inline constexpr const char* kSessionExists = "session_exists";
inline constexpr const char* kSessionExistsMessage = "ya hay una sesión con ese id";
inline constexpr const char* kNoTransfer = "no_transfer";
inline constexpr const char* kNoTransferMessage = "no hay un envío con ese id";
inline constexpr const char* kAlreadyLoggedIn = "already_logged_in";
inline constexpr const char* kAlreadyLoggedInMessage = "ya hay sesión iniciada";
}  // namespace codes

}  // namespace varko::sidecar
