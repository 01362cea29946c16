// From the ICE server list of a session to an agent: server URLs,
// TURN-over-TCP bridges and the agent's configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "varko/base/result.hpp"
#include "varko/transport/ice_agent.hpp"
#include "varko/transport/error.hpp"
#include "varko/transport/tuning.hpp"
#include "varko/transport/turn_tcp_bridge.hpp"

namespace varko::transport {

// One server of the list the signalling service sends with a session.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "stuns:", "turns:".
// A URL that does not parse gives InvalidParams with what is wrong in it.
Result<ice::AgentUrl, TransportError> parse_agent_url(std::string_view text);

struct IceSetup {
  std::vector<ice::AgentUrl> urls;
  std::vector<std::unique_ptr<TurnTcpBridge>> bridges;
  bool has_turn = false;
};

namespace ice {

// Never fails: every unusable URL is logged and skipped. STUN and TURN/UDP
// server names are resolved here, off the runtime's threads. Arguments are
// taken by value: the coroutine may run after its caller's temporaries are gone.
boost::asio::awaitable<IceSetup> prepare(std::vector<IceServer> servers, bool relay_only,
                                         TransportTuning tuning);

// Opens a bridge to a turn URL with transport tcp and gives the loopback URL
// the agent uses in its place.
struct OpenedBridge {
  std::unique_ptr<TurnTcpBridge> bridge;
  AgentUrl url;
};
boost::asio::awaitable<Result<OpenedBridge, TransportError>> open_bridge(const AgentUrl& url,
                                                                         const TransportTuning& tuning);

AgentConfig agent_config(const std::vector<AgentUrl>& urls, bool relay_only, bool controlling,
                         const TransportTuning& tuning);

// Creates the agent from URLs whose hosts are addresses (prepare resolves
// names); it never waits on the network.
rt::Task<Result<AgentHandle, TransportError>> build_agent(std::vector<AgentUrl> urls, bool relay_only,
                                                          bool controlling, TransportTuning tuning);

}  // namespace ice
}  // namespace varko::transport
