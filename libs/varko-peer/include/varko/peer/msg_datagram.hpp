// Datagram messages: one message per QUIC datagram, after the transport's
// kind byte. Video fragments are the only ones sent; cursor positions are
// decoded and dropped.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "varko/base/result.hpp"
#include "varko/peer/message.hpp"

namespace varko::peer {

inline constexpr std::size_t kMaxDatagramMessage = 1472;
inline constexpr std::size_t kMaxFragmentData = 1400;
inline constexpr std::uint16_t kMaxFragments = 1024;

// One fragment of one encoded video frame (an H.264 access unit cut in order).
struct Video {
  static constexpr std::string_view wire_name = "video";
  std::uint32_t mon = 0;
  std::uint64_t frame = 0;  // per monitor, from 0
  std::uint16_t frag = 0;   // < nfrag
  std::uint16_t nfrag = 0;  // 1..1024
  bool key = false;         // the same in every fragment of a frame
  std::uint64_t pts_us = 0;
  Bytes data;  // 1..1400 bytes
  static constexpr auto fields() {
    return std::tuple{proto::field("mon", &Video::mon),     proto::field("frame", &Video::frame),
                      proto::field("frag", &Video::frag),   proto::field("nfrag", &Video::nfrag),
                      proto::field("key", &Video::key),     proto::field("pts_us", &Video::pts_us),
                      proto::field("data", &Video::data)};
  }
  friend bool operator==(const Video&, const Video&) = default;
};

struct Cursor {
  static constexpr std::string_view wire_name = "cursor";
  std::uint32_t mon = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t shape = 0;
  bool visible = false;
  static constexpr auto fields() {
    return std::tuple{proto::field("mon", &Cursor::mon), proto::field("x", &Cursor::x), proto::field("y", &Cursor::y),
                      proto::field("shape", &Cursor::shape), proto::field("visible", &Cursor::visible)};
  }
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

using Datagram = std::variant<Video, Cursor>;

template <>
struct MessageFamily<Datagram> {
  static constexpr std::size_t kFrameLimit = kMaxDatagramMessage;
  static constexpr bool kHoldsSecrets = false;
};

Result<void, WireError> validate(const Datagram& m);

}  // namespace varko::peer
