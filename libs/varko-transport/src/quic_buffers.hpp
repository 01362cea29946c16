// What a QUIC connection keeps for its streams and datagrams, without I/O:
// the bytes a stream wrote until the peer acknowledges them, the bytes
// received until the application reads them, and the datagram queues with
// their byte bounds. The connection's driver owns them under its lock and
// hands their contents to ngtcp2. Stream bytes (the control stream carries
// the access password) are wiped before their memory is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "varko/base/encoding.hpp"

namespace varko::transport::quic {

// Received stream data is kept in chunks of at least this many bytes (about
// one packet): small frames share one chunk, large ones get their own.
inline constexpr std::size_t kReceiveChunk = 2048;

// How many unacknowledged bytes one stream may hold: twice the congestion
// window (about twice the bandwidth-delay product, so that the window never
// waits for the application), at least 1 MiB and at most what the peer's
// stream flow control can ever let out.
inline constexpr std::uint64_t kMinStreamSendLimit = 1 << 20;
std::uint64_t stream_send_limit(std::uint64_t cwnd, std::uint64_t max_stream_window);

// A stream's outgoing bytes from the first unacknowledged one on. Offsets
// count from the start of the stream.
class SendBuffer {
 public:
  SendBuffer() = default;
  SendBuffer(SendBuffer&&) = default;
  SendBuffer& operator=(SendBuffer&&) = default;
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  ~SendBuffer();

  // Copies as much of `data` as keeps the unacknowledged bytes within
  // `limit`; returns how many bytes it took.
  std::size_t append(ByteView data, std::uint64_t limit);
  // The unsent bytes from `sent()` on, as up to out.size() pieces; returns
  // how many pieces it filled.
  std::size_t unsent(std::span<ByteView> out) const;
  // `n` more bytes went out once.
  void mark_sent(std::uint64_t n) { sent_ += n; }
  // The peer acknowledged everything before `end`: whole chunks before it
  // are wiped and released.
  void acknowledge_to(std::uint64_t end);

  std::uint64_t sent() const { return sent_; }
  std::uint64_t queued() const { return queued_; }
  std::uint64_t unacknowledged() const { return queued_ - acked_; }
  bool has_unsent() const { return sent_ < queued_; }
  std::size_t chunks() const { return chunks_.size(); }

 private:
  std::deque<Bytes> chunks_;  // from offset acked_ on
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t queued_ = 0;
};

// A stream's received bytes until the application reads them. Memory follows
// the bytes received, not the number of frames that carried them.
class ReceiveBuffer {
 public:
  ReceiveBuffer() = default;
  ReceiveBuffer(ReceiveBuffer&&) = default;
  ReceiveBuffer& operator=(ReceiveBuffer&&) = default;
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
  ~ReceiveBuffer() { clear(); }

  void push(ByteView data);
  // Moves up to out.size() bytes out; returns how many. Chunks read to the
  // end are wiped and released.
  std::size_t read(std::span<std::uint8_t> out);
  // Wipes and releases everything.
  void clear();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t chunks() const { return chunks_.size(); }

 private:
  std::deque<Bytes> chunks_;
  std::size_t front_offset_ = 0;  // bytes of chunks_.front() already read
  std::size_t size_ = 0;          // unread bytes
};

// Whole datagrams in arrival order within a byte capacity.
class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t capacity) : capacity_(capacity) {}

  // False, and nothing queued, when the datagram does not fit.
  bool push(Bytes datagram);
  const Bytes& front() const { return items_.front(); }
  Bytes pop();

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t free() const { return capacity_ - bytes_; }

 private:
  std::deque<Bytes> items_;
  std::size_t bytes_ = 0;
  std::size_t capacity_;
};

}  // namespace varko::transport::quic
