#include "varko/signal/error.hpp"

#include <array>
#include <utility>

namespace varko::signal {
namespace {

using K = ErrorCode::Kind;

struct CodeRow {
  K kind;
  std::string_view text;
};
constexpr std::array<CodeRow, 10> kCodes{{
    {K::BadRequest, "BAD_REQUEST"},
    {K::HelloRequired, "HELLO_REQUIRED"},
    {K::UseNonce, "USE_NONCE"},
    {K::PopInvalid, "POP_INVALID"},
    {K::Unavailable, "UNAVAILABLE"},
    {K::RateLimited, "RATE_LIMITED"},
    {K::NotAuthorized, "NOT_AUTHORIZED"},
    {K::TargetNotFound, "TARGET_NOT_FOUND"},
    {K::TargetOffline, "TARGET_OFFLINE"},
    {K::SessionNotFound, "SESSION_NOT_FOUND"},
}};

}  // namespace

ErrorCode ErrorCode::parse(std::string_view code) {
  for (const auto& row : kCodes) {
    if (row.text == code) return ErrorCode::of(row.kind);
  }
  return ErrorCode{K::Other, std::string(code)};
}

std::string_view ErrorCode::as_str() const {
  for (const auto& row : kCodes) {
    if (row.kind == kind) return row.text;
  }
  return other;
}

std::string text(const Error& e) {
  using EK = Error::Kind;
  switch (e.kind) {
    case EK::NotConnected: return "sin conexión con signaling";
    case EK::ConnectionLost: return "la conexión se perdió antes de la respuesta";
    case EK::Timeout: return "signaling no respondió a tiempo";
    case EK::ClientStopped: return "el cliente de signaling se detuvo";
    case EK::Server: return "signaling respondió " + std::string(e.server.code.as_str());
    case EK::Unexpected: return "respuesta inesperada: " + e.detail;
    case EK::Codec: return std::string(proto::cose::text(e.codec));
    case EK::Lease: return text(e.lease);
    case EK::Device: return text(e.device);
    case EK::BadUrl: return "URL de signaling no válida";
    case EK::InsecureUrl:
      return "ws:// sin TLS sólo se permite en compilaciones con la feature insecure-dev";
    case EK::Transport: return "transporte: " + e.detail;
    case EK::Pin: return e.detail;
    case EK::BadTarget: return "destino no válido: se espera display_id de 9 dígitos, dev_id o código de 6";
  }
  return "error de signaling";
}

Result<ServerFrame, Error> decode_server(proto::ByteView message) {
  auto frame = proto::read_service_frame(message);
  if (!frame) {
    const auto& e = frame.error();
    if (e.kind == proto::FrameError::Kind::UnknownType) return err(Error::with_text(Error::Kind::Unexpected, e.type));
    return err(Error::from_codec(proto::cose::Error::Payload));
  }
  return std::move(*frame);
}

}  // namespace varko::signal
