#include "varko/link/frame.hpp"

#include <algorithm>
#include <cerrno>

#include "varko/capture/record.hpp"

namespace varko::link {
namespace {

// Fills `buf` completely. `got` is how much of it was filled when the input
// ended or failed.
Result<void, IoError> fill(ByteReader& in, std::span<std::uint8_t> buf, std::size_t& got) {
  got = 0;
  while (got < buf.size()) {
    auto n = in.read(buf.subspan(got));
    if (!n) return err(std::move(n).error());
    if (*n == 0) return err(IoError::eof());
    got += *n;
  }
  return {};
}

}  // namespace

Result<ReadResult, IoError> read_msg(ByteReader& in) {
  std::array<std::uint8_t, kHeaderSize> head{};
  std::size_t got = 0;
  if (auto r = fill(in, head, got); !r) {
    const IoError& e = r.error();
    const bool before_first = got == 0;
    if (before_first && (e.kind == IoError::Kind::UnexpectedEof ||
                         (e.kind == IoError::Kind::Os && e.code == EPIPE))) {
      return ReadResult{LinkEnd{}};
    }
    return err(std::move(r).error());
  }
  const std::uint32_t length = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                               static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
  if (length > kMaxPayload) return err(IoError::invalid_data(kTooLarge));
  Frame f;
  f.kind = head[4];
  if (length > 0) {
    f.payload.resize(length);
    if (auto r = fill(in, f.payload, got); !r) return err(std::move(r).error());
  }
  return ReadResult{std::move(f)};
}

Result<void, IoError> write_frame(ByteWriter& out, std::uint8_t kind, std::span<const std::uint8_t> head,
                                  std::span<const std::uint8_t> body) {
  if (head.size() > kMaxPayload || body.size() > kMaxPayload - head.size()) {
    return err(IoError::invalid_input(kTooLarge));
  }
  const auto length = static_cast<std::uint32_t>(head.size() + body.size());
  const std::array<std::uint8_t, kHeaderSize> h{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                                static_cast<std::uint8_t>(length >> 16),
                                                static_cast<std::uint8_t>(length >> 24), kind};
  const std::array<std::span<const std::uint8_t>, 3> parts{std::span<const std::uint8_t>(h), head, body};
  return out.write_parts(parts);
}

std::array<std::uint8_t, kVideoHead> video_head(std::uint32_t stream, bool key, std::uint64_t pts_us) {
  // The capture unit record's head, with the stream id where it has the length.
  return capture::record::encode(capture::record::Header{stream, key, pts_us});
}

Result<VideoFrame, IoError> decode_video(std::span<const std::uint8_t> payload) {
  if (payload.size() < kVideoHead) return err(IoError::invalid_data("fotograma corto"));
  const auto h = capture::record::decode(payload.first<kVideoHead>());
  VideoFrame v;
  v.stream = h.length;
  v.frame.key = h.key;
  v.frame.pts_us = h.pts_us;
  v.frame.data.assign(payload.begin() + kVideoHead, payload.end());
  return v;
}

Result<void, IoError> write_video(ByteWriter& out, std::uint32_t stream, const core::EncodedFrame& frame) {
  if (frame.data.size() > kMaxVideoData) return err(IoError::invalid_input(kTooLarge));
  const auto head = video_head(stream, frame.key, frame.pts_us);
  return write_frame(out, kVideo, head, frame.data);
}

FrameReader::FrameReader(ByteReader& in, std::size_t buffer) : in_(in), buf_(std::max(buffer, kHeaderSize + kVideoHead)) {}

Result<void, IoError> FrameReader::want(std::size_t n, bool* clean) {
  if (buffered() >= n) return {};
  // What is left of the buffer is less than a header and a head: it moves to
  // the front, and one read takes in as much as has arrived.
  std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
            buf_.begin());
  end_ = buffered();
  begin_ = 0;
  while (end_ < n) {
    auto got = in_.read(std::span(buf_).subspan(end_));
    if (!got) {
      if (clean != nullptr && end_ == 0 && got.error().kind == IoError::Kind::Os && got.error().code == EPIPE) {
        *clean = true;
      }
      return err(std::move(got).error());
    }
    if (*got == 0) {
      if (clean != nullptr && end_ == 0) *clean = true;
      return err(IoError::eof());
    }
    end_ += *got;
  }
  return {};
}

Result<void, IoError> FrameReader::take(std::span<std::uint8_t> dst) {
  const std::size_t from_buffer = std::min(dst.size(), buffered());
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), from_buffer, dst.begin());
  begin_ += from_buffer;
  std::size_t got = 0;
  return fill(in_, dst.subspan(from_buffer), got);
}

Result<FrameReader::Item, IoError> FrameReader::next() {
  bool clean = false;
  if (auto r = want(kHeaderSize, &clean); !r) {
    if (clean) return Item{LinkEnd{}};
    return err(std::move(r).error());
  }
  const std::uint8_t* h = buf_.data() + begin_;
  const std::uint32_t length = static_cast<std::uint32_t>(h[0]) | static_cast<std::uint32_t>(h[1]) << 8 |
                               static_cast<std::uint32_t>(h[2]) << 16 | static_cast<std::uint32_t>(h[3]) << 24;
  const std::uint8_t kind = h[4];
  if (length > kMaxPayload) return err(IoError::invalid_data(kTooLarge));
  begin_ += kHeaderSize;
  if (kind == kVideo && length >= kVideoHead) {
    VARKO_TRY_VOID(want(kVideoHead));
    const auto head = capture::record::decode(std::span<const std::uint8_t, kVideoHead>(buf_.data() + begin_, kVideoHead));
    begin_ += kVideoHead;
    VideoFrame v;
    v.stream = head.length;
    v.frame.key = head.key;
    v.frame.pts_us = head.pts_us;
    v.frame.data.resize(length - kVideoHead);
    VARKO_TRY_VOID(take(v.frame.data));
    return Item{std::move(v)};
  }
  Frame f;
  f.kind = kind;
  f.payload.resize(length);
  VARKO_TRY_VOID(take(f.payload));
  if (kind == kVideo) return err(IoError::invalid_data("fotograma corto"));
  return Item{std::move(f)};
}

}  // namespace varko::link
