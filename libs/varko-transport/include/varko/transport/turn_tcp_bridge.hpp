// Carries an ICE agent's TURN-over-UDP traffic over one TCP connection to a
// TURN server: a loopback UDP socket on one side, the TURN TCP framing (STUN
// messages back to back, ChannelData padded to four bytes) on the other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/transport/error.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::transport {

namespace turn {

// One message at the front of the TCP byte stream: its length there
// (padding included) and the length of the datagram it becomes.
struct Frame {
  std::size_t wire = 0;
  std::size_t datagram = 0;
};

// The first whole message of `stream`, or nothing while it is incomplete.
std::optional<Frame> next_frame(ByteView stream) noexcept;

// How many zero bytes follow a datagram on the TCP stream: ChannelData is
// padded to a multiple of four, STUN never.
std::size_t padding_for(ByteView datagram) noexcept;

}  // namespace turn

class TurnTcpBridge {
 public:
  using tcp = boost::asio::ip::tcp;
  using udp = boost::asio::ip::udp;

  // Connects to the TURN server (each resolved address in turn, each within
  // `connect_timeout`), binds the loopback UDP socket and starts carrying.
  static boost::asio::awaitable<Result<std::unique_ptr<TurnTcpBridge>, TransportError>> open(
      std::string host, std::uint16_t port, std::chrono::milliseconds connect_timeout, bool ipv6);

  // Starts carrying between an already connected TCP stream and a bound UDP
  // socket.
  static std::unique_ptr<TurnTcpBridge> start(tcp::socket tcp_stream, udp::socket udp_socket);

  ~TurnTcpBridge();
  TurnTcpBridge(const TurnTcpBridge&) = delete;
  TurnTcpBridge& operator=(const TurnTcpBridge&) = delete;

  udp::endpoint local_address() const { return local_; }

  // The addresses of the ICE agent's own sockets. Only these may speak to
  // the bridge; the first of them that does becomes its one peer for good.
  // Until this is called every datagram is dropped (the agent retransmits).
  void allow(std::vector<udp::endpoint> agent_sockets);

  std::optional<udp::endpoint> peer() const;

  // What the bridge has read from the server, and what it dropped: server
  // messages while it had no peer and datagrams from other senders.
  struct Counters {
    std::uint64_t server_bytes = 0;
    std::uint64_t dropped = 0;
  };
  Counters counters() const;

  struct Shared;  // the sockets and the peer slot, shared by the two pumps

 private:
  explicit TurnTcpBridge(rt::Executor ex) : pumps_(std::move(ex)) {}

  std::shared_ptr<Shared> shared_;
  udp::endpoint local_;
  rt::TaskGroup pumps_;  // the two pumps; they hold the sockets, which close with them
};

}  // namespace varko::transport
