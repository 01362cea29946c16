// One QUIC connection over a DatagramSocket, driven with ngtcp2: packet input and
// output, the loss and idle timers, stream buffers with their flow-control
// credit, unreliable datagrams, and the closing and draining periods.
//
// The connection's state sits behind one mutex, held while ngtcp2 runs on it.
// A write round leaves the encryption of its packets and their hand-over to
// the socket to a PacketSealer, which does them off that lock: on a worker
// while the round goes on, or with the lock let go at the round's end. Tasks
// wait outside the lock on the connection's wait queues.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "packet_sealer.hpp"
#include "quic_buffers.hpp"
#include "tls.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/rt/wait_queue.hpp"
#include "varko/transport/datagram_socket.hpp"
#include "varko/transport/quic.hpp"

namespace varko::transport {

using CloseInfo = quic::CloseInfo;

struct QuicConnDeleter {
  void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
};
// The ngtcp2 connection, deleted with its owner.
using QuicConn = std::unique_ptr<ngtcp2_conn, QuicConnDeleter>;

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  struct Options {
    bool server = false;
    LocalIdentityHandle identity;
    std::shared_ptr<PinnedPeer> pinned;
    QuicTransportConfig transport;
    rt::ClockHandle clock;
  };

  static Result<std::shared_ptr<QuicConnection>, TransportError> create(rt::Executor ex,
                                                                        std::shared_ptr<DatagramSocket> socket,
                                                                        Options options);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Waits until the handshake completed; PeerFingerprint when the pinned peer
  // refused the other side's certificate, Connection for any other failure.
  rt::Task<Result<void, TransportError>> handshake();
  // The server accepts no further client once this is called.
  void stop_accepting();

  Result<ExporterValue, TransportError> exporter(std::string_view context);
  Result<Bytes, TransportError> peer_spki(const Fingerprint& expected);

  rt::Task<Result<std::int64_t, TransportError>> open_bidi();
  rt::Task<Result<std::int64_t, TransportError>> accept_bidi();
  // The application took (or refused) a stream that accept_bidi gave: from
  // when it has also closed, the peer may open one more.
  void mark_accepted(std::int64_t id);
  // Queues the bytes (and the end of the stream when `fin`); waits while the
  // stream's unacknowledged data is above its limit, which follows the
  // congestion window (quic::stream_send_limit).
  rt::Task<Result<void, TransportError>> write(std::int64_t id, ByteView data, bool fin);
  // Up to out.size() bytes; 0 at the end of the stream.
  rt::Task<Result<std::size_t, TransportError>> read(std::int64_t id, std::span<std::uint8_t> out);
  // Ends both directions of a stream abruptly.
  void reset_stream(std::int64_t id, std::uint64_t code);
  // Releases the stream's buffers once the application holds neither half.
  void forget_stream(std::int64_t id);

  // Hands one datagram (`head` then `body`) to the connection now; Datagram
  // when it cannot take it. The bytes are copied into a buffer the connection
  // reuses. A write round on the connection's executor sends it, together
  // with whatever the application queued meanwhile: a sender of many
  // datagrams does not wait for each one's encryption and system call.
  Result<void, TransportError> send_datagram(ByteView head, ByteView body);
  Result<void, TransportError> send_datagram(ByteView datagram) { return send_datagram(datagram, {}); }
  // Cancels the driver tasks; the owner calls it when it lets the connection go.
  void shutdown();
  rt::Task<Result<Bytes, TransportError>> recv_datagram();
  // The largest datagram the connection currently accepts; none when the peer
  // takes no datagrams.
  std::optional<std::size_t> max_datagram_size();
  std::optional<std::size_t> max_datagram_size_locked();
  std::chrono::nanoseconds rtt();
  ConnectionStats stats();

  // Application close with a code and a reason; does nothing once closed.
  void close(std::uint64_t code, std::string_view reason);
  bool is_closed();
  // Waits until the connection has ended; then returns how.
  rt::Task<CloseInfo> closed();
  // Waits until the closing or draining period is over (or the connection is
  // gone), so that a close has reached the peer.
  rt::Task<void> idle();

 private:
  using Stream = quic::StreamState;

  QuicConnection(rt::Executor ex, std::shared_ptr<DatagramSocket> socket, Options options);
  Result<void, TransportError> start_client();
  Result<void, TransportError> start_server(const ReceivedDatagram& first);
  ngtcp2_callbacks callbacks() const;
  void settings_and_params(ngtcp2_settings& settings, ngtcp2_transport_params& params);

  // `self` keeps the connection alive while the task runs.
  rt::Task<void> receive_loop(std::shared_ptr<QuicConnection> self);
  rt::Task<void> timer_loop(std::shared_ptr<QuicConnection> self);

  // With mu_ held.
  std::uint64_t now_ns() const;
  // `ts`: when the packet arrived (its batch, as the driver reads them).
  void on_packet(const ReceivedDatagram& d, std::uint64_t ts);
  void write_pending();
  std::uint64_t send_limit();
  // Sends one packet now, after those of the round so far.
  void send_packet(const std::uint8_t* data, std::size_t size);
  // The round's packet of `size` bytes is complete in the sealer's slot;
  // flush_packets() hands the batch over: to the sealer's worker while the
  // round goes on (`round_goes_on`), else sealed here with the connection's
  // lock let go, so that the application's calls do not wait behind the
  // cipher and the system calls. False when the connection closed meanwhile.
  bool queue_packet(std::size_t size);
  bool flush_packets(bool round_goes_on);
  // Writes and sends a CONNECTION_CLOSE; false when none could be written.
  bool send_connection_close(const ngtcp2_connection_close_error& ccerr);
  void fail(int liberr);
  void enter_closed(CloseInfo info, bool closing_period);
  void wake_all();
  // Waiters of what changed since the last call: each stream's readers and
  // writers, and datagram readers, once per batch of packets.
  void flush_wakes();
  void mark_readable(std::int64_t id);
  // `any_change`: the stream closed or stopped; else acknowledged bytes.
  void mark_writable(std::int64_t id, bool any_change = true);
  void mark_stream(std::int64_t id) {
    mark_readable(id);
    mark_writable(id);
  }
  // The rest of a write of `wanted` bytes (up to a quarter of the limit)
  // fits within the stream's send limit.
  bool has_room(const Stream& s, std::uint64_t wanted);
  // When the timer loop must run next: ngtcp2's expiry or the paced round,
  // whichever comes first; the end of the closing period once closed.
  std::optional<rt::Instant> next_deadline();
  // The deadline the timer loop waits for moved: earlier than the one it
  // sleeps until (or it has none), so it must look again.
  void retime();
  // Sets the timer to the next deadline, whichever way it moved.
  void rearm();
  // Runs ngtcp2's timers that are due at `now`.
  void run_due_timers(std::uint64_t now);
  // With no other round under way (write_pending waits for it).
  void write_round(std::uint64_t ts);
  // A write round on the connection's own executor, soon (one at a time):
  // the application's tasks queue stream bytes and return, and the packets
  // are written where the connection's input is read.
  void schedule_write();
  void note_congestion();
  void pop_datagram_out();
  Stream* find(std::int64_t id);
  TransportError connection_error() const;
  void maybe_erase(std::int64_t id);
  void return_stream_credit(std::int64_t id);

  // ngtcp2 callbacks.
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* user, void*);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                                  void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                             void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code, void* user,
                             void*);
  static int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data, std::size_t len,
                              void* user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*);
  static void on_delete_aead_ctx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* user);
  static void on_delete_cipher_ctx(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx, void* user);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  rt::Executor ex_;
  std::shared_ptr<DatagramSocket> socket_;
  std::shared_ptr<PacketSealer> sealer_;
  Options options_;
  rt::ClockHandle clock_;

  std::mutex mu_;
  QuicConn conn_;
  TlsBinding binding_;
  TlsSession tls_;
  bool accepting_ = true;
  bool handshake_done_ = false;
  std::optional<CloseInfo> closed_;
  std::optional<rt::Instant> period_end_;  // end of the closing or draining period
  Bytes close_packet_;                      // resent while closing
  std::map<std::int64_t, Stream> streams_;
  std::deque<std::int64_t> incoming_;       // peer-opened streams not accepted yet
  std::size_t received_bytes_ = 0;           // unread stream bytes of all streams
  quic::DatagramQueue datagrams_in_{options_.transport.datagram_receive_buffer};
  quic::DatagramQueue datagrams_out_{options_.transport.datagram_send_buffer};
  std::vector<Bytes> spare_datagrams_;  // buffers of datagrams sent, for the next ones
  rt::WaitQueue state_changed_;  // handshake, stream limit, close
  // One stream's readers and writers: a reader waits for its own stream,
  // not for every packet of the connection. Waiters hold a reference, so
  // a stream released meanwhile leaves them a queue to finish on.
  struct StreamWaits {
    rt::WaitQueue readable;
    rt::WaitQueue writable;
    bool read_marked = false;
    bool write_marked = false;
    std::uint64_t write_wanted = 0;  // the least any waiting writer needs
  };
  std::shared_ptr<StreamWaits> waits_for(std::int64_t id);
  std::map<std::int64_t, std::shared_ptr<StreamWaits>> waits_;
  std::vector<std::shared_ptr<StreamWaits>> marked_;  // to wake at the next flush
  rt::WaitQueue datagram_arrived_;
  bool datagram_marked_ = false;
  // Peer-opened streams and close only: a waiting accept wakes for these, not
  // for every packet.
  rt::WaitQueue incoming_changed_;
  // The timer loop's one timer, moved as deadlines change.
  std::unique_ptr<rt::Timer> timer_;
  std::optional<rt::Instant> timer_deadline_;  // what the timer is set to
  std::optional<rt::Instant> pacing_due_;  // when the next paced round may go
  bool write_scheduled_ = false;
  bool round_active_ = false;  // a round runs (maybe sending, with mu_ let go)
  std::condition_variable_any round_done_;
  // Stream bytes the application read since the last round: flow-control
  // credit that ngtcp2 has not had a chance to announce yet.
  std::uint64_t credit_since_round_ = 0;
  Bytes packet_buf_;
  // Statistics.
  std::uint64_t udp_bytes_sent_ = 0;
  std::uint64_t udp_bytes_received_ = 0;
  std::uint64_t congestion_events_ = 0;
  ngtcp2_tstamp last_recovery_start_ = UINT64_MAX;
  std::uint64_t lost_closed_streams_ = 0;   // losses of streams already gone
  rt::TaskGroup tasks_;
};

}  // namespace varko::transport
