// What the transport carries for a session, as this library sees it.
//
// Streams: the control channel is the session's first bidirectional QUIC
// stream, one ordered byte stream each way for the whole session. Once the
// transport has finished its own proof exchange on it, every further byte in
// either direction is framed control messages. Every other stream is opened by
// the viewer, which writes the channel number as one label byte before
// anything else; the receiver reads that label before it hands the remaining
// bytes to a StreamDecoder of the channel's family. A session has at most one
// input stream and one clipboard stream, and one file stream per transfer; the
// host never opens input or clipboard streams.
//
// Datagrams: one QUIC datagram is one kind byte followed by one message,
// nothing else. The transport writes the kind byte on send and takes it off on
// receive; it refuses an empty datagram ("datagrama vacío") and any kind other
// than the three below ("canal desconocido 0x<kind>"). Only video is sent;
// 17 and 18 are accepted and ignored.
#pragma once

#include <cstdint>
#include <optional>

namespace varko::peer {

enum class StreamChannel : std::uint8_t {
  Control = 0,
  Input = 1,
  Clipboard = 2,
  File = 3,
};

// The label byte of a non-control stream; none for an unknown byte. The
// control stream is never labelled.
constexpr std::optional<StreamChannel> stream_channel_from_label(std::uint8_t b) {
  if (b >= 1 && b <= 3) return static_cast<StreamChannel>(b);
  return std::nullopt;
}

enum class DatagramChannel : std::uint8_t {
  Video = 16,
  Reserved17 = 17,
  Reserved18 = 18,
};

constexpr std::optional<DatagramChannel> datagram_channel_from_byte(std::uint8_t b) {
  if (b >= 16 && b <= 18) return static_cast<DatagramChannel>(b);
  return std::nullopt;
}

}  // namespace varko::peer
