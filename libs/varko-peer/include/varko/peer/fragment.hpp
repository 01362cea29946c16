// Cutting one encoded video frame (an H.264 access unit) into `video`
// datagram messages that each fit one QUIC datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/peer/msg.hpp"

namespace varko::peer {

// What the host's video sender knows of a frame before cutting it.
struct FrameMeta {
  std::uint64_t frame = 0;  // per monitor, from 0 within a session
  std::uint64_t pts_us = 0;
  std::uint32_t mon = 0;
  bool key = false;
};

struct FragmentError {
  enum class Kind : std::uint8_t {
    Wire,              // a fragment broke a message rule; `wire` says which
    EmptyFrame,        // "fotograma vacío"
    NoRoom,            // the datagram size `size` does not fit even the header
    TooManyFragments,  // `size` bytes at `budget` per fragment need more than 1024
  };
  Kind kind = Kind::EmptyFrame;
  WireError wire;
  std::uint64_t size = 0;
  std::uint64_t budget = 0;
  friend bool operator==(const FragmentError&, const FragmentError&) = default;
};
std::string text(const FragmentError& e);
VARKO_ERROR_STREAM(FragmentError)

// Data bytes that each fragment of this frame may carry so that every
// fragment encodes to at most min(max_payload, 1472) bytes; at most 1400.
// `max_payload` is the transport's largest datagram payload without its
// kind byte.
Result<std::size_t, FragmentError> video_payload_budget(const FrameMeta& meta, std::size_t max_payload);

// The frame's fragments in order, each the canonical encoding of one
// `video` datagram message (without the kind byte). All or nothing.
Result<std::vector<Bytes>, FragmentError> fragment_video(const FrameMeta& meta, ByteView data,
                                                         std::size_t max_payload);

}  // namespace varko::peer
