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

// A frame's fragments in order, each the canonical encoding of one `video`
// datagram message (without the kind byte), kept back to back in one buffer
// so that cutting a frame allocates nothing per fragment. Reusing one value
// for every frame keeps its buffers between frames.
class VideoFragments {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  ByteView operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return ByteView(bytes_).subspan(begin, ends_[i] - begin);
  }
  ByteView front() const { return (*this)[0]; }
  ByteView back() const { return (*this)[size() - 1]; }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }

 private:
  friend Result<void, FragmentError> fragment_video_into(VideoFragments& out, const FrameMeta& meta, ByteView data,
                                                         std::size_t max_payload);
  Bytes bytes_;
  std::vector<std::size_t> ends_;
};

// The frame's fragments. All or nothing.
Result<VideoFragments, FragmentError> fragment_video(const FrameMeta& meta, ByteView data, std::size_t max_payload);
// The same into `out` (replacing what it held; empty on an error).
Result<void, FragmentError> fragment_video_into(VideoFragments& out, const FrameMeta& meta, ByteView data,
                                                std::size_t max_payload);

}  // namespace varko::peer
