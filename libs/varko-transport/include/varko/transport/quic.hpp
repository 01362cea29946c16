// The QUIC settings of a peer connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "varko/base/result.hpp"
#include "varko/transport/error.hpp"

namespace varko::transport {

// The session's time-outs that QUIC uses.
struct QuicTuning {
  std::chrono::milliseconds keepalive{2000};
  std::chrono::milliseconds idle_timeout{30000};
};

// The transport configuration shared by a session's QUIC connection.
struct QuicTransportConfig {
  std::chrono::nanoseconds idle_timeout{};
  std::chrono::nanoseconds keepalive{};
  std::uint64_t max_bidi_streams = 64;      // concurrent streams the peer may open
  std::uint64_t max_uni_streams = 0;
  std::size_t datagram_receive_buffer = 1048576;
  std::size_t datagram_send_buffer = 1048576;
};

// A connection's figures, read at one moment. The byte counters count every
// UDP payload the connection handed to its datagram path or took from it,
// handshake and close packets included.
struct ConnectionStats {
  std::chrono::nanoseconds rtt{};            // smoothed round-trip time
  std::uint64_t cwnd = 0;                    // congestion window in bytes
  std::uint64_t bytes_in_flight = 0;
  std::uint64_t congestion_events = 0;       // times the sender entered recovery
  std::uint64_t lost_packets = 0;            // packets with stream data declared lost
  std::uint64_t udp_bytes_sent = 0;
  std::uint64_t udp_bytes_received = 0;
  std::size_t datagram_send_free = 0;        // free bytes of the datagram send buffer
};

// Builds the configuration; InvalidParams "quic_idle_timeout fuera de rango"
// when the idle time-out does not fit QUIC's encoding.
Result<QuicTransportConfig, TransportError> quic_transport(const QuicTuning& tuning);

// The time limit of a whole set-up, from the first ICE step to the proof.
inline constexpr std::chrono::seconds kEstablishLimit{20};

// The largest payload of a session datagram for a connection maximum (one
// byte goes to the kind); none when the peer takes no datagrams.
inline std::optional<std::size_t> datagram_payload_limit(std::optional<std::size_t> max_datagram) {
  if (!max_datagram) return std::nullopt;
  return *max_datagram == 0 ? 0 : *max_datagram - 1;
}

}  // namespace varko::transport
