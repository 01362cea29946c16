// Stream framing: every message on a stream is a 4-byte big-endian payload
// length N (1..the family's frame limit) followed by N bytes of canonical
// CBOR. Non-control streams start with the transport's one-byte channel
// label, which the transport takes off before any byte reaches a
// StreamDecoder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"
#include "varko/peer/msg.hpp"

namespace varko::peer {

inline constexpr std::size_t kFrameHeader = 4;

namespace detail {

inline std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace detail

// Validates and frames one outgoing message: the whole frame, length prefix
// included, in one allocation of exactly N + 4 bytes. Nothing is framed when
// the message is invalid or its encoding exceeds the family's limit. For a
// family that holds secrets the caller wipes the frame once it is written.
template <class F>
Result<Bytes, WireError> encode_frame(const F& msg) {
  VARKO_TRY_VOID(validate(msg));
  // Encoded once into a per-thread scratch buffer, then copied into a frame
  // of exactly the right size.
  thread_local Bytes scratch;
  scratch.clear();
  // A message with a secret must not leave a copy in a buffer freed as the
  // scratch grows: its room is made before encoding starts, and a message
  // that passes validate encodes within the family's limit.
  if constexpr (MessageFamily<F>::kHoldsSecrets) scratch.reserve(kFrameLimit<F>);
  proto::cbor::Writer w(scratch);
  proto::Codec<F>::encode(w, msg);
  const std::size_t n = scratch.size();
  Result<Bytes, WireError> out = err(WireError::too_large(n, kFrameLimit<F>));
  if (n <= kFrameLimit<F>) {
    Bytes frame(kFrameHeader + n);
    detail::write_be32(frame.data(), static_cast<std::uint32_t>(n));
    std::memcpy(frame.data() + kFrameHeader, scratch.data(), n);
    out = std::move(frame);
  }
  if constexpr (MessageFamily<F>::kHoldsSecrets) wipe(scratch.data(), scratch.size());
  detail::trim_scratch(scratch);
  return out;
}

// Incremental reader of one stream's frames, owned by the task that reads
// the stream. After every read: push() the bytes, then call next_msg() until
// it answers "no message" or an error. The first error is final: the buffer
// is released, push() ignores further bytes and next_msg() repeats the error.
//
// The length prefix is judged as soon as its 4 bytes are there, so an empty
// or oversized frame is refused without buffering its payload; a healthy
// decoder holds at most the family's limit + 4 bytes + one read. Decoded
// frames are consumed by advancing an offset; the unread tail is moved to the
// front only when the decoder runs out of whole frames, so reading many small
// frames from one large push costs linear time.
template <class F>
class StreamDecoder {
 public:
  StreamDecoder() = default;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;
  StreamDecoder(StreamDecoder&&) noexcept = default;
  StreamDecoder& operator=(StreamDecoder&&) noexcept = default;
  ~StreamDecoder() { release(); }

  void push(ByteView bytes) {
    if (failed_) return;
    if constexpr (MessageFamily<F>::kHoldsSecrets) {
      // Grown by hand, so that the buffer given back is wiped first.
      if (bytes.size() > buf_.capacity() - buf_.size()) {
        Bytes grown;
        grown.reserve(std::max(2 * buf_.capacity(), buffered() + bytes.size()));
        grown.insert(grown.end(), buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.end());
        release();
        buf_ = std::move(grown);
      }
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }

  // A message, none yet (more bytes needed), or the decoder's error.
  Result<std::optional<F>, WireError> next_msg() {
    if (failed_) return err(*failed_);
    const std::size_t avail = buf_.size() - start_;
    if (avail < kFrameHeader) return need_more();
    const std::uint32_t n = detail::read_be32(buf_.data() + start_);
    if (n == 0) return fail(WireError::empty());
    if (n > kFrameLimit<F>) return fail(WireError::too_large(n, kFrameLimit<F>));
    if (avail - kFrameHeader < n) return need_more();
    const ByteView payload(buf_.data() + start_ + kFrameHeader, n);
    auto msg = detail::strict_decode<F>(payload);
    if (!msg) return fail(msg.error());
    if (auto ok = validate(*msg); !ok) return fail(ok.error());
    if constexpr (MessageFamily<F>::kHoldsSecrets) wipe(buf_.data() + start_, kFrameHeader + n);
    start_ += kFrameHeader + n;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    return std::optional<F>(std::move(*msg));
  }

  bool failed() const { return failed_.has_value(); }
  // Bytes held and not yet consumed.
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  Result<std::optional<F>, WireError> need_more() {
    if (start_ != 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    return std::optional<F>();
  }

  Result<std::optional<F>, WireError> fail(WireError e) {
    release();
    failed_ = e;
    return err(e);
  }

  void release() {
    if constexpr (MessageFamily<F>::kHoldsSecrets) {
      buf_.resize(buf_.capacity());
      wipe(buf_.data(), buf_.size());
    }
    Bytes().swap(buf_);
    start_ = 0;
  }

  Bytes buf_;
  std::size_t start_ = 0;
  std::optional<WireError> failed_;
};

}  // namespace varko::peer
