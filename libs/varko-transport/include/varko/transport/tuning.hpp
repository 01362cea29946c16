// The transport's timings and address choices for one session: the ICE
// agent's waits and keep-alives, the TURN-over-TCP connect limit, QUIC's
// keep-alive and idle limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace varko::transport {

using namespace std::chrono_literals;

struct TransportTuning {
  std::chrono::milliseconds srflx_wait = 200ms;
  std::chrono::milliseconds prflx_wait = 500ms;
  std::chrono::milliseconds relay_wait = 1000ms;
  std::chrono::milliseconds ice_keepalive = 500ms;
  std::chrono::milliseconds ice_disconnected_timeout = 1500ms;
  std::chrono::milliseconds ice_failed_timeout = 20000ms;
  std::chrono::milliseconds turn_tcp_connect_timeout = 3000ms;
  std::chrono::milliseconds quic_keepalive = 2000ms;
  std::chrono::milliseconds quic_idle_timeout = 30000ms;
  bool include_loopback = false;
  bool ipv6 = false;
  // When not empty, the only local addresses the agent uses (tests keep every
  // candidate on loopback with {"127.0.0.1"}).
  std::vector<std::string> local_addresses;
};

}  // namespace varko::transport
