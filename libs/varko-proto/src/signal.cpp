#include "varko/proto/signal.hpp"

#include <array>
#include <utility>

namespace varko::proto {
namespace {

struct TypeRow {
  ServiceType type;
  std::string_view name;
};

constexpr std::array<TypeRow, 12> kServiceTypes{{
    {ServiceType::HelloOk, msg::kHelloOk},
    {ServiceType::Pong, msg::kPong},
    {ServiceType::Ack, msg::kAck},
    {ServiceType::Error, msg::kError},
    {ServiceType::ConnectPending, msg::kConnectPending},
    {ServiceType::Incoming, msg::kIncoming},
    {ServiceType::LeaseRenew, msg::kLeaseRenew},
    {ServiceType::SessionWarn, msg::kSessionWarn},
    {ServiceType::SessionEnd, msg::kSessionEnd},
    {ServiceType::Offer, msg::kOffer},
    {ServiceType::Answer, msg::kAnswer},
    {ServiceType::Candidate, msg::kCandidate},
}};

template <class T>
Result<ServicePayload, FrameError> payload_as(ByteView p) {
  auto decoded = cose::from_canonical<T>(p);
  if (!decoded) return err(FrameError{FrameError::Kind::Payload, {}});
  return ServicePayload(std::in_place_type<T>, std::move(*decoded));
}

Result<ServicePayload, FrameError> decode_payload(ServiceType type, ByteView p) {
  switch (type) {
    case ServiceType::HelloOk: return payload_as<SigHelloOk>(p);
    case ServiceType::Pong: return payload_as<SigPong>(p);
    case ServiceType::Ack: return payload_as<SigEmpty>(p);
    case ServiceType::Error: return payload_as<SigError>(p);
    case ServiceType::ConnectPending:
    case ServiceType::Incoming: return payload_as<SigPending>(p);
    case ServiceType::LeaseRenew: return payload_as<SigLease>(p);
    case ServiceType::SessionWarn: return payload_as<SigWarn>(p);
    case ServiceType::SessionEnd: return payload_as<SigEnd>(p);
    case ServiceType::Offer:
    case ServiceType::Answer:
    case ServiceType::Candidate: return payload_as<SigRelay>(p);
  }
  return err(FrameError{FrameError::Kind::Payload, {}});
}

}  // namespace

std::string_view type_name(ServiceType type) {
  for (const auto& row : kServiceTypes) {
    if (row.type == type) return row.name;
  }
  return {};
}

std::optional<ServiceType> service_type(std::string_view t) {
  for (const auto& row : kServiceTypes) {
    if (row.name == t) return row.type;
  }
  return std::nullopt;
}

std::string text(const FrameError& e) {
  switch (e.kind) {
    case FrameError::Kind::Payload: return std::string(cose::text(cose::Error::Payload));
    case FrameError::Kind::UnknownType: return "tipo de mensaje desconocido: " + e.type;
  }
  return std::string(cose::text(cose::Error::Payload));
}

Result<ServiceFrame, FrameError> read_service_frame(ByteView message) {
  auto frame = cose::from_canonical<Frame>(message);
  if (!frame) return err(FrameError{FrameError::Kind::Payload, {}});
  auto type = service_type(frame->t);
  if (!type) return err(FrameError{FrameError::Kind::UnknownType, std::move(frame->t)});
  VARKO_TRY(auto payload, decode_payload(*type, frame->p));
  return ServiceFrame{*type, frame->id, std::move(frame->n), std::move(payload)};
}

std::optional<std::uint64_t> nonce_time(std::string_view nonce) {
  auto dot = nonce.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == nonce.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : nonce.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace varko::proto
