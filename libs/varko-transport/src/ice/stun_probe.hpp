// Which STUN server to give the agent: the agent takes a single one, so the
// ICE set-up asks the servers of the list in order and keeps the first that
// answers a binding request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "varko/base/encoding.hpp"
#include "varko/rt/clock.hpp"

namespace varko::transport::ice {

using StunTransaction = std::array<std::uint8_t, 12>;

// A binding request (RFC 8489) without attributes.
std::array<std::uint8_t, 20> stun_binding_request(const StunTransaction& id);

// Whether `datagram` answers that request: a binding success or error
// response with its transaction id. Either shows the server is there.
bool answers_stun_request(ByteView datagram, const StunTransaction& id);

// Each server in turn is asked up to kStunProbeTries times, kStunProbeWait
// apart, and given up at once when the system reports it unreachable; the
// index of the first that answers, none when none does.
inline constexpr int kStunProbeTries = 3;
inline constexpr auto kStunProbeWait = std::chrono::milliseconds(250);
boost::asio::awaitable<std::optional<std::size_t>> first_answering(std::vector<boost::asio::ip::udp::endpoint> servers,
                                                                   rt::ClockHandle clock);

}  // namespace varko::transport::ice
