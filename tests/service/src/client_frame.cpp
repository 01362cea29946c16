#include "varko/service/client_frame.hpp"

#include <array>

namespace varko::service {
namespace {

namespace msg = proto::msg;

struct Row {
  ClientType type;
  std::string_view name;
};
constexpr std::array<Row, 9> kTypes{{
    {ClientType::Hello, msg::kHello},
    {ClientType::Ping, msg::kPing},
    {ClientType::Connect, msg::kConnect},
    {ClientType::AuthzResult, msg::kAuthzResult},
    {ClientType::SessionEnd, msg::kSessionEnd},
    {ClientType::Alive, msg::kAlive},
    {ClientType::Offer, msg::kOffer},
    {ClientType::Answer, msg::kAnswer},
    {ClientType::Candidate, msg::kCandidate},
}};

template <class T>
Result<ClientPayload, std::string> as(proto::ByteView p) {
  auto decoded = proto::cose::from_canonical<T>(p);
  if (!decoded) return err(std::string("BAD_REQUEST"));
  return ClientPayload(std::in_place_type<T>, std::move(*decoded));
}

}  // namespace

bool is_signed(ClientType type) {
  switch (type) {
    case ClientType::Hello:
    case ClientType::Connect:
    case ClientType::AuthzResult:
    case ClientType::SessionEnd:
    case ClientType::Alive: return true;
    default: return false;
  }
}

Result<ClientFrame, std::string> read_client_frame(proto::ByteView message) {
  const std::string bad = "BAD_REQUEST";
  auto frame = proto::cose::from_canonical<proto::Frame>(message);
  if (!frame || frame->id == 0 || !frame->n.empty()) return err(bad);
  const Row* row = nullptr;
  for (const auto& r : kTypes) {
    if (r.name == frame->t) row = &r;
  }
  if (!row) return err(bad);
  if (is_signed(row->type) == frame->pop.empty()) return err(bad);
  Result<ClientPayload, std::string> payload = err(bad);
  switch (row->type) {
    case ClientType::Hello: payload = as<proto::SigHello>(frame->p); break;
    case ClientType::Ping: payload = as<proto::SigEmpty>(frame->p); break;
    case ClientType::Connect: payload = as<proto::SigConnect>(frame->p); break;
    case ClientType::AuthzResult: payload = as<proto::SigAuthz>(frame->p); break;
    case ClientType::SessionEnd: payload = as<proto::SigEnd>(frame->p); break;
    case ClientType::Alive: payload = as<proto::SigAlive>(frame->p); break;
    case ClientType::Offer:
    case ClientType::Answer:
    case ClientType::Candidate: payload = as<proto::SigRelay>(frame->p); break;
  }
  if (!payload) return err(std::move(payload).error());
  return ClientFrame{row->type, std::move(frame->t), frame->id, std::move(frame->p), std::move(frame->pop),
                     std::move(*payload)};
}

}  // namespace varko::service
