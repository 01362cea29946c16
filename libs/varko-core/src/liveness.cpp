#include "varko/core/liveness.hpp"

namespace varko::core {

namespace {
constexpr std::uint8_t kRelayCandidate = 3;
}

PathKind path_of(transport::Session& session) {
  auto kinds = session.path();
  if (!kinds) return PathKind::Unknown;
  if (kinds->local == kRelayCandidate || kinds->remote == kRelayCandidate) return PathKind::Relay;
  return PathKind::Direct;
}

LinkBytes link_bytes(transport::Session& session) {
  const auto stats = session.stats();
  return LinkBytes{stats.udp_bytes_received, stats.udp_bytes_sent};
}

void alive(SessionServices* services, const std::string& sid, transport::Session& session) {
  if (!services) return;
  const auto bytes = link_bytes(session);
  services->alive(sid, path_of(session), bytes.rx + bytes.tx);
}

}  // namespace varko::core
