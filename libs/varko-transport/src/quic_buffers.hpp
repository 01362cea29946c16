// What a QUIC connection keeps for its streams and datagrams, without I/O:
// the bytes a stream wrote until the peer acknowledges them, the bytes
// received until the application reads them, each stream's state from open
// to release, the datagram queues with their byte bounds, and the sums the
// driver makes of ngtcp2's figures (send limit, pacing wait, datagram size,
// how a peer's close reads). The connection's driver owns them under its lock
// and hands their contents to ngtcp2. Stream bytes (the control stream carries
// the access password) are wiped before their memory is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varko/base/encoding.hpp"

namespace varko::transport::quic {

// Received stream data is kept in chunks of at least this many bytes: the
// frames of many packets share one chunk, a larger frame gets its own. A
// chunk per packet cost an allocation per packet whenever a reader emptied
// the buffer and its spare chunks went down to the idle bound.
inline constexpr std::size_t kReceiveChunk = 64 << 10;
// Released chunks a buffer keeps for its next bytes, so that a steady stream
// allocates nothing per packet or write (a receive chunk is wiped when it is
// released; a send chunk keeps its old bytes until new ones cover them or it
// is freed, and is wiped then): receive chunks of the
// standard size up to a stream's receive window (4 MiB), and send chunks up
// to this many bytes of room in all (what a stream may hold unacknowledged
// at most). Once a buffer holds nothing (everything sent acknowledged, or
// everything received read), it keeps kIdleSpareBytes at most.
inline constexpr std::size_t kSpareReceiveChunks = (4 << 20) / kReceiveChunk;
inline constexpr std::size_t kSpareSendBytes = 8 << 20;
inline constexpr std::size_t kIdleSpareBytes = 256 << 10;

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
  // are released.
  void acknowledge_to(std::uint64_t end);

  std::uint64_t sent() const { return sent_; }
  std::uint64_t queued() const { return queued_; }
  std::uint64_t unacknowledged() const { return queued_ - acked_; }
  bool has_unsent() const { return sent_ < queued_; }
  std::size_t chunks() const { return chunks_.size(); }
  std::size_t spare_chunks() const { return spare_.size(); }

 private:
  // A chunk holding `data`: a spare one when one fits.
  Bytes chunk_of(ByteView data);
  void release(Bytes chunk);

  std::deque<Bytes> chunks_;  // from offset acked_ on
  std::vector<Bytes> spare_;  // for the next appends, old bytes still in them
  std::size_t spare_bytes_ = 0;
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
  std::size_t spare_chunks() const { return spare_.size(); }

 private:
  void release(Bytes chunk);

  std::deque<Bytes> chunks_;
  std::vector<Bytes> spare_;  // wiped, empty chunks of kReceiveChunk bytes
  std::size_t front_offset_ = 0;  // bytes of chunks_.front() already read
  std::size_t size_ = 0;          // unread bytes
};

// One stream's state, from the moment it is known until the connection
// lets it go.
struct StreamState {
  SendBuffer send;
  bool fin_queued = false;
  bool fin_sent = false;
  bool write_closed = false;     // reset, stop-sending or stream closed
  std::uint64_t write_error = 0;
  ReceiveBuffer received;
  bool fin_received = false;
  bool read_closed = false;      // peer reset or stream closed with an error
  std::uint64_t read_error = 0;
  bool closed = false;           // ngtcp2 closed the stream
  bool forgotten = false;        // the application holds neither half
  // Peer-opened streams: the peer gets its stream back (one more stream
  // it may open) only once the application accepted this one and it has
  // closed, so that streams nobody accepted bound what the peer can open.
  bool remote = false;
  bool accepted = false;
  bool credited = false;

  // Something to write: unsent bytes or the end of the stream.
  bool wants_to_send() const {
    return !write_closed && !closed && (send.has_unsent() || (fin_queued && !fin_sent));
  }
  // `n` more bytes went out (with the end, once nothing is left unsent).
  void sent(std::uint64_t n);
  // The stream closed; `code` is the application's when `with_code`. A
  // direction that had not ended cleanly fails with it.
  void on_closed(bool with_code, std::uint64_t code);
  void on_reset(std::uint64_t code) {
    read_closed = true;
    read_error = code;
  }
  // Sending ended early: the peer asked it stopped (`code` unknown then),
  // or the application reset the stream.
  void on_write_stopped(std::uint64_t code) {
    write_closed = true;
    write_error = code;
  }
  // A read can complete: data, the end, or a failure.
  bool readable() const { return !received.empty() || fin_received || read_closed; }
  // The peer is owed its stream back (and it has not had it yet).
  bool owes_credit() const { return remote && accepted && closed && !credited; }
  // Nothing more can happen to the stream: the application let it go, and
  // it has closed (a peer's stream once the peer got it back), or the whole
  // connection has.
  bool releasable(bool connection_closed) const {
    return forgotten && (closed || connection_closed) && (!remote || credited || connection_closed);
  }
};

// How long the next paced round waits: `bytes` at the congestion control's
// pacing rate (bytes per nanosecond), or without one at 1.25 windows per
// round trip (per millisecond before the first round-trip sample), as
// ngtcp2 paces.
std::chrono::nanoseconds pacing_wait(std::size_t bytes, double pacing_rate, std::uint64_t cwnd,
                                     std::uint64_t smoothed_rtt_ns, bool have_rtt_sample);

// The largest datagram payload: what fits in a short-header packet of the
// path's UDP payload (1 + connection id + 4-byte packet number, the AEAD tag,
// the frame type and its length) and in the peer's largest DATAGRAM frame.
std::size_t datagram_payload_limit(std::size_t udp_payload, std::size_t dcid_length, std::uint64_t max_frame);

// How the connection ended, as the session reports it.
struct CloseInfo {
  enum class By : std::uint8_t { Peer, Local, Other };
  By by = By::Other;
  bool application = false;  // Peer: an application close (else a transport close)
  std::uint64_t code = 0;
  std::string text;          // Other: what ended it
};

// The peer's CONNECTION_CLOSE as the session reports it.
CloseInfo peer_close(bool application, std::uint64_t code, std::string_view reason);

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
