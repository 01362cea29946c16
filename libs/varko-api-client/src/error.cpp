#include "varko/api/error.hpp"

#include <array>

namespace varko::api {
namespace {

struct UnattendedRow {
  UnattendedRejection r;
  std::string_view code;
  std::string_view text;
};
constexpr std::array<UnattendedRow, 6> kUnattended{{
    {UnattendedRejection::RoleForbidden, "role_forbidden",
     "tu rol en la organización no permite cambiar el acceso sin aprobación"},
    {UnattendedRejection::DeviceInOtherOrg, "device_in_other_org", "este equipo pertenece a otra organización"},
    {UnattendedRejection::LocalGrantRejected, "invalid_local_grant",
     "el servidor rechazó la prueba de control local del equipo"},
    {UnattendedRejection::NotInOrg, "org_not_found", "el usuario no pertenece a esa organización"},
    {UnattendedRejection::SessionNotBound, "session_not_bound", "la sesión no está ligada a este equipo"},
    {UnattendedRejection::NotRegistered, "device_not_registered", "este equipo no está registrado"},
}};

struct EnrollRow {
  EnrollRejection r;
  std::string_view code;  // empty: not a service code
  std::string_view text;
  std::string_view answer;  // the code the agent answers with
};
constexpr std::array<EnrollRow, 9> kEnroll{{
    {EnrollRejection::TokenInvalid, "enroll_token_invalid", "el token de enrolamiento no es válido",
     "enroll_token_invalid"},
    {EnrollRejection::TokenExpired, "enroll_token_expired", "el token de enrolamiento caducó",
     "enroll_token_expired"},
    {EnrollRejection::TokenRevoked, "enroll_token_revoked", "el token de enrolamiento fue revocado",
     "enroll_token_revoked"},
    {EnrollRejection::TokenExhausted, "enroll_token_exhausted", "el token de enrolamiento ya agotó sus usos",
     "enroll_token_exhausted"},
    {EnrollRejection::OtherOrg, "device_in_other_org", "el equipo ya pertenece a otra organización",
     "device_in_other_org"},
    {EnrollRejection::CreatorForbidden, "role_forbidden",
     "quien creó el token ya no puede enrolar equipos en la organización", "role_forbidden"},
    {EnrollRejection::LocalGrantRejected, "invalid_local_grant",
     "el servidor rechazó la prueba de control local del equipo", "invalid_local_grant"},
    {EnrollRejection::CodeNotClaimed, "", "el código de este equipo ya no está vigente o nadie lo ha usado",
     "pairing_not_claimed"},
    {EnrollRejection::OrgChanged, "", "la organización que pide agregar este equipo cambió", "pairing_changed"},
}};

}  // namespace

std::string_view text(UnattendedRejection r) { return kUnattended[static_cast<std::size_t>(r)].text; }
std::string_view service_code(UnattendedRejection r) { return kUnattended[static_cast<std::size_t>(r)].code; }

std::optional<UnattendedRejection> unattended_rejection_of(std::string_view code) {
  for (const auto& row : kUnattended) {
    if (row.code == code) return row.r;
  }
  return std::nullopt;
}

std::string_view text(EnrollRejection r) { return kEnroll[static_cast<std::size_t>(r)].text; }
std::string_view code(EnrollRejection r) { return kEnroll[static_cast<std::size_t>(r)].answer; }

std::optional<EnrollRejection> enroll_rejection_of(std::string_view code) {
  if (code.empty()) return std::nullopt;
  for (const auto& row : kEnroll) {
    if (row.code == code) return row.r;
  }
  return std::nullopt;
}

std::string text(const ApiError& e) {
  using K = ApiError::Kind;
  switch (e.kind) {
    case K::Unattended: return "acceso sin aprobación rechazado: " + std::string(text(e.unattended));
    case K::Enroll: return "enrolamiento rechazado: " + std::string(text(e.enroll));
    case K::Network: return "red: " + (e.network ? tls::text(*e.network) : std::string());
    case K::Pin: return tls::text(e.pin);
    case K::InsecureUrl: return "http:// sin TLS sólo se permite hacia loopback y con la feature insecure-dev";
    case K::Tls: return tls::text(e.tls);
    case K::ServerStatus: return "el servidor respondió " + std::to_string(e.status) + ": " + e.code;
    case K::Unavailable:
      if (e.retry_after) return "servicio no disponible; reintentar en " + std::to_string(*e.retry_after) + " s";
      return "servicio no disponible; reintentar más tarde";
    case K::NonceRejected: return "el servidor rechazó el nonce dos veces";
    case K::BadResponse: return "respuesta del servidor no válida: " + e.detail;
    case K::DevIdMismatch: return "el servidor devolvió otro dev_id: " + e.detail;
    case K::Device: return device::text(e.device);
  }
  return {};
}

ApiError from_http_error(HttpError e) {
  if (e) {
    if (auto pin = tls::find_pin_mismatch(*e)) {
      ApiError out = ApiError::of(ApiError::Kind::Pin);
      out.pin = std::move(*pin);
      return out;
    }
  }
  ApiError out = ApiError::of(ApiError::Kind::Network);
  out.network = std::move(e);
  return out;
}

}  // namespace varko::api
