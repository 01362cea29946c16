// Frames of the link: a 5-byte header (payload length, u32 little-endian, at
// most 16 MiB; then the kind byte) and the payload. Kind 0 carries one JSON
// message, kind 1 (helper to agent only) one video frame record: the 13-byte
// head of a capture unit record with the stream id in place of the length,
// then the access unit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/core/video.hpp"
#include "varko/link/error.hpp"
#include "varko/link/stream.hpp"

namespace varko::link {

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kMaxPayload = std::size_t{1} << 24;  // 16,777,216
inline constexpr std::size_t kVideoHead = 13;
inline constexpr std::size_t kMaxVideoData = kMaxPayload - kVideoHead;
inline constexpr std::uint8_t kJson = 0;
inline constexpr std::uint8_t kVideo = 1;

struct Frame {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The normal end of a link: the input ended (or the pipe broke) exactly
// between two frames.
struct LinkEnd {
  friend bool operator==(LinkEnd, LinkEnd) = default;
};

using ReadResult = std::variant<LinkEnd, Frame>;

// One frame. A length above 16 MiB fails with "mensaje demasiado grande"
// before any payload byte is read. The kind is not checked here.
Result<ReadResult, IoError> read_msg(ByteReader& in);

// Writes header, head and body in one gathered write (the writer's
// write_parts), without joining them in memory; head plus body above 16 MiB
// fail with "mensaje demasiado grande" and nothing is written.
Result<void, IoError> write_frame(ByteWriter& out, std::uint8_t kind, std::span<const std::uint8_t> head,
                                  std::span<const std::uint8_t> body);

struct VideoFrame {
  std::uint32_t stream = 0;
  core::EncodedFrame frame;
};

std::array<std::uint8_t, kVideoHead> video_head(std::uint32_t stream, bool key, std::uint64_t pts_us);
// A kind-1 payload: under 13 bytes fails with "fotograma corto"; the data is
// copied once into the frame's own buffer.
Result<VideoFrame, IoError> decode_video(std::span<const std::uint8_t> payload);
// One kind-1 frame: a data part above 16,777,203 bytes fails with "mensaje
// demasiado grande" and nothing is written.
Result<void, IoError> write_video(ByteWriter& out, std::uint32_t stream, const core::EncodedFrame& frame);

// Frames through a buffer of its own, for the agent's end of a link that
// carries video: one read takes in every small frame that has arrived, and a
// video frame's data is copied once, from that buffer and then straight from
// the pipe, into the frame's own buffer. Ends and errors are those of
// read_msg (then decode_video for kind 1), but it may read past the frame it
// returns.
class FrameReader {
 public:
  static constexpr std::size_t kBuffer = 8 * 1024;
  explicit FrameReader(ByteReader& in, std::size_t buffer = kBuffer);

  // Kind-1 frames come decoded; every other kind as a Frame.
  using Item = std::variant<LinkEnd, Frame, VideoFrame>;
  Result<Item, IoError> next();

 private:
  std::size_t buffered() const { return end_ - begin_; }
  // Until `n` bytes are buffered. `clean` is set when the input ended (or
  // the pipe broke) with nothing buffered.
  Result<void, IoError> want(std::size_t n, bool* clean = nullptr);
  // Fills `dst` from the buffer, then from the input directly.
  Result<void, IoError> take(std::span<std::uint8_t> dst);

  ByteReader& in_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace varko::link
