// The error of the API client: one value per way a request to the service can
// fail, each with its fixed Spanish text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "varko/base/error.hpp"
#include "varko/base/json.hpp"
#include "varko/device/device_key.hpp"
#include "varko/tls/pinned.hpp"

namespace varko::api {

// Why the service refused to switch unattended access.
enum class UnattendedRejection : std::uint8_t {
  RoleForbidden,
  DeviceInOtherOrg,
  LocalGrantRejected,
  NotInOrg,
  SessionNotBound,
  NotRegistered,
};
std::string_view text(UnattendedRejection r);
std::string_view service_code(UnattendedRejection r);
std::optional<UnattendedRejection> unattended_rejection_of(std::string_view code);

// Why the service refused an enrolment. The last two come from pairing by
// code, not from a service answer.
enum class EnrollRejection : std::uint8_t {
  TokenInvalid,
  TokenExpired,
  TokenRevoked,
  TokenExhausted,
  OtherOrg,
  CreatorForbidden,
  LocalGrantRejected,
  CodeNotClaimed,
  OrgChanged,
};
std::string_view text(EnrollRejection r);
// The refusal's answer code, lower-case snake_case ("enroll_token_invalid",
// …, "pairing_not_claimed", "pairing_changed").
std::string_view code(EnrollRejection r);
std::optional<EnrollRejection> enroll_rejection_of(std::string_view code);

// The HTTP layer's error, in layers (connection, TLS, deadline, body).
using HttpError = std::shared_ptr<const tls::ChainedError>;

struct ApiError {
  enum class Kind : std::uint8_t {
    Unattended,     // "acceso sin aprobación rechazado: {}"
    Enroll,         // "enrolamiento rechazado: {}"
    Network,        // "red: {}"
    Pin,            // the pin failure's text
    InsecureUrl,    // "http:// sin TLS sólo se permite hacia loopback y con la feature insecure-dev"
    Tls,            // the TLS error's text
    ServerStatus,   // "el servidor respondió {}: {}"
    Unavailable,    // "servicio no disponible; reintentar en {} s"
    NonceRejected,  // "el servidor rechazó el nonce dos veces"
    BadResponse,    // "respuesta del servidor no válida: {}"
    DevIdMismatch,  // "el servidor devolvió otro dev_id: {}"
    Device,         // the device error's text
  };
  Kind kind = Kind::BadResponse;
  UnattendedRejection unattended = UnattendedRejection::RoleForbidden;
  EnrollRejection enroll = EnrollRejection::TokenInvalid;
  HttpError network;
  tls::PinMismatch pin;
  tls::TlsError tls;
  std::uint16_t status = 0;       // ServerStatus
  json::Value body;               // ServerStatus: the decoded error body (null when not JSON)
  std::string code;               // ServerStatus: its "error" member, or ""
  std::optional<std::uint64_t> retry_after;  // Unavailable
  std::string detail;             // BadResponse: the text; DevIdMismatch: the identifier received
  device::Error device;

  static ApiError of(Kind k) {
    ApiError e;
    e.kind = k;
    return e;
  }
  static ApiError bad_response(std::string text) {
    ApiError e = of(Kind::BadResponse);
    e.detail = std::move(text);
    return e;
  }
  static ApiError dev_id_mismatch(std::string id) {
    ApiError e = of(Kind::DevIdMismatch);
    e.detail = std::move(id);
    return e;
  }
  static ApiError from_device(device::Error d) {
    ApiError e = of(Kind::Device);
    e.device = std::move(d);
    return e;
  }
  static ApiError rejected(UnattendedRejection r) {
    ApiError e = of(Kind::Unattended);
    e.unattended = r;
    return e;
  }
  static ApiError rejected(EnrollRejection r) {
    ApiError e = of(Kind::Enroll);
    e.enroll = r;
    return e;
  }
};

std::string text(const ApiError& e);
VARKO_ERROR_STREAM(ApiError)

// An error of the HTTP layer as the API reports it: Pin when a pin failure
// sits anywhere in it, otherwise Network.
ApiError from_http_error(HttpError e);

}  // namespace varko::api
