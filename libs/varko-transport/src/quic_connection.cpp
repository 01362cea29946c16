#include "quic_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace varko::transport {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCidLength = 18;
constexpr std::uint64_t kStreamWindow = 4 * 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
// Packets one round writes at most, whatever the pacing allows.
constexpr std::size_t kMaxPacketsPerRound = 512;
// A pacing wait shorter than this does not arm the timer.
constexpr auto kShortestPacingWait = std::chrono::microseconds(100);
// Buffers of sent datagrams kept for reuse.
constexpr std::size_t kSpareDatagrams = 64;
constexpr std::uint64_t kMaxDatagramFrame = 65535;
// Unread stream bytes the connection keeps at most: flow control keeps a
// peer within its windows (which ngtcp2 may grow up to twice the initial
// ones), so this only stops a fault of our own from growing memory.
constexpr std::size_t kReceiveCap = 2 * kConnectionWindow;

// Placeholder addresses: this side is always 192.0.2.2 port 1, the peer
// 192.0.2.1 with the port of the socket's path epoch.
sockaddr_in placeholder(std::uint8_t last, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl((192u << 24) | (0u << 16) | (2u << 8) | last);
  return a;
}

struct Path {
  sockaddr_in local;
  sockaddr_in remote;
  ngtcp2_path path;
  explicit Path(std::uint16_t remote_port) : local(placeholder(2, 1)), remote(placeholder(1, remote_port)) {
    path.local = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof(local)};
    path.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof(remote)};
    path.user_data = nullptr;
  }
  Path(const Path&) = delete;
};

bool is_remote_bidi(bool server, std::int64_t id) {
  // Bit 0: initiator (0 client, 1 server); bit 1: 0 bidirectional.
  return (id & 0x2) == 0 && ((id & 0x1) == 0) == server;
}

TransportError conn_error(std::string_view text) { return TransportError::of(TransportError::Kind::Connection, text); }

}  // namespace

QuicConnection::QuicConnection(rt::Executor ex, std::shared_ptr<DatagramSocket> socket, Options options)
    : ex_(ex),
      socket_(std::move(socket)),
      sealer_(std::make_shared<PacketSealer>(rt::pool_of(ex), socket_)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : rt::system_clock()),
      timer_(clock_->timer(ex)),
      packet_buf_(kReceiveBufferSize),
      tasks_(ex) {
  binding_.conn_ref.get_conn = &QuicConnection::get_conn;
  binding_.conn_ref.user_data = this;
  binding_.pinned = options_.pinned;
}

QuicConnection::~QuicConnection() {
  tasks_.cancel();
  // The connection goes before the TLS session it was given.
  conn_.reset();
  tls_.reset();
}

Result<std::shared_ptr<QuicConnection>, TransportError> QuicConnection::create(rt::Executor ex,
                                                                               std::shared_ptr<DatagramSocket> socket,
                                                                               Options options) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(ex, std::move(socket), std::move(options)));
  if (!c->options_.server) {
    std::lock_guard lock(c->mu_);
    VARKO_TRY_VOID(c->start_client());
    c->write_pending();
  }
  // Each task holds the connection from its creation on: a task may first
  // run after its owner has let the connection go (shutdown() cancels it).
  c->tasks_.spawn(c->receive_loop(c));
  c->tasks_.spawn(c->timer_loop(c));
  return c;
}

void QuicConnection::shutdown() { tasks_.cancel(); }

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn_.get();
}

std::uint64_t QuicConnection::now_ns() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count());
}

ngtcp2_callbacks QuicConnection::callbacks() const {
  ngtcp2_callbacks cb{};
  if (options_.server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = &PacketSealer::encrypt;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = &PacketSealer::hp_mask;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = &QuicConnection::on_delete_aead_ctx;
  cb.delete_crypto_cipher_ctx = &QuicConnection::on_delete_cipher_ctx;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &QuicConnection::on_rand;
  cb.get_new_connection_id = &QuicConnection::on_new_connection_id;
  cb.handshake_completed = &QuicConnection::on_handshake_completed;
  cb.recv_stream_data = &QuicConnection::on_recv_stream_data;
  cb.acked_stream_data_offset = &QuicConnection::on_acked_stream_data;
  cb.stream_open = &QuicConnection::on_stream_open;
  cb.stream_close = &QuicConnection::on_stream_close;
  cb.stream_reset = &QuicConnection::on_stream_reset;
  cb.extend_max_local_streams_bidi = &QuicConnection::on_extend_max_streams;
  cb.extend_max_stream_data = &QuicConnection::on_extend_max_stream_data;
  cb.recv_datagram = &QuicConnection::on_recv_datagram;
  return cb;
}

void QuicConnection::settings_and_params(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.max_window = kConnectionWindow * 2;
  settings.max_stream_window = kStreamWindow * 2;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = options_.transport.max_bidi_streams;
  params.initial_max_streams_uni = options_.transport.max_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(options_.transport.idle_timeout.count());
  params.max_datagram_frame_size = kMaxDatagramFrame;
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int QuicConnection::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = len;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// A cipher context goes once the packets noted for sealing, which may use it,
// are sealed.
void QuicConnection::on_delete_aead_ctx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* user) {
  static_cast<QuicConnection*>(user)->sealer_->seal_before_key_goes();
  ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, ctx, user);
}

void QuicConnection::on_delete_cipher_ctx(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx, void* user) {
  static_cast<QuicConnection*>(user)->sealer_->seal_before_key_goes();
  ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, ctx, user);
}

Result<void, TransportError> QuicConnection::start_client() {
  VARKO_TRY(TlsSession tls, make_tls_session(*options_.identity, false, &binding_));
  tls_ = std::move(tls);
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = scid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLength);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLength);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  settings_and_params(settings, params);
  const ngtcp2_callbacks cb = callbacks();
  Path p(1);
  ngtcp2_conn* raw = nullptr;
  const int rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &p.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                        nullptr, this);
  if (rv != 0) return err(TransportError::of(TransportError::Kind::Connect, ngtcp2_strerror(rv)));
  conn_.reset(raw);
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());
  ngtcp2_conn_set_keep_alive_timeout(conn_.get(), static_cast<ngtcp2_duration>(options_.transport.keepalive.count()));
  return {};
}

Result<void, TransportError> QuicConnection::start_server(const ReceivedDatagram& first) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, first.data.data(), first.data.size()) != 0) {
    return err(conn_error("paquete inicial no aceptable"));
  }
  VARKO_TRY(TlsSession tls, make_tls_session(*options_.identity, true, &binding_));
  tls_ = std::move(tls);
  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLength);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  settings_and_params(settings, params);
  params.original_dcid = hd.dcid;
  const ngtcp2_callbacks cb = callbacks();
  Path p(first.source_port);
  ngtcp2_conn* raw = nullptr;
  const int rv = ngtcp2_conn_server_new(&raw, &hd.scid, &scid, &p.path, hd.version, &cb, &settings, &params,
                                        nullptr, this);
  if (rv != 0) return err(conn_error(ngtcp2_strerror(rv)));
  conn_.reset(raw);
  ngtcp2_conn_set_tls_native_handle(conn_.get(), tls_.get());
  ngtcp2_conn_set_keep_alive_timeout(conn_.get(), static_cast<ngtcp2_duration>(options_.transport.keepalive.count()));
  return {};
}

// --- input ---

rt::Task<void> QuicConnection::receive_loop(std::shared_ptr<QuicConnection> self) {
  (void)self;
  while (auto d = co_await socket_->receive()) {
    std::lock_guard lock(mu_);
    // One reading of the clock for the whole batch: they arrived together.
    const std::uint64_t ts = now_ns();
    on_packet(*d, ts);
    socket_->recycle(std::move(d->data));
    for (std::size_t i = 0; i < 64; ++i) {
      auto more = socket_->try_receive();
      if (!more) break;
      on_packet(*more, ts);
      socket_->recycle(std::move(more->data));
    }
    write_pending();
  }
  std::lock_guard lock(mu_);
  if (!closed_) enter_closed(CloseInfo{CloseInfo::By::Other, false, 0, "la ruta de datagramas se cerró"}, false);
}

void QuicConnection::on_packet(const ReceivedDatagram& d, std::uint64_t ts) {
  udp_bytes_received_ += d.data.size();
  if (closed_) {
    // While closing, answer the peer's packets with the close again.
    if (period_end_ && !close_packet_.empty()) send_packet(close_packet_.data(), close_packet_.size());
    return;
  }
  if (!conn_) {
    if (!options_.server || !accepting_) return;
    if (auto started = start_server(d); !started) {
      if (conn_) {
        enter_closed(CloseInfo{CloseInfo::By::Other, false, 0, text(started.error())}, false);
      }
      return;  // not a usable first packet: wait for another
    }
  }
  Path p(d.source_port);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_.get(), &p.path, &pi, d.data.data(), d.data.size(), ts);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr{};
    ngtcp2_conn_get_connection_close_error(conn_.get(), &ccerr);
    const std::string_view reason =
        ccerr.reason ? std::string_view(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen) : std::string_view();
    enter_closed(quic::peer_close(ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, ccerr.error_code,
                                  reason),
                 true);
    return;
  }
  if (rv == NGTCP2_ERR_DISCARD_PKT) return;
  if (rv == NGTCP2_ERR_DROP_CONN) {
    enter_closed(CloseInfo{CloseInfo::By::Other, false, 0, ngtcp2_strerror(rv)}, false);
    return;
  }
  fail(rv);
}

void QuicConnection::fail(int liberr) {
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_default(&ccerr);
  std::string why = ngtcp2_strerror(liberr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_.get());
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    why = fmt::format("TLS: {}", gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))
                                     ? gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))
                                     : "alerta");
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  const bool sent = send_connection_close(ccerr);
  enter_closed(CloseInfo{CloseInfo::By::Other, false, 0, std::move(why)}, sent);
}

bool QuicConnection::send_connection_close(const ngtcp2_connection_close_error& ccerr) {
  // Sealed here and now: the packets queued before it first, which frees
  // the cipher for this thread.
  sealer_->queue(false);
  sealer_->seal(true);
  Path p(1);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_.get(), &p.path, &pi, packet_buf_.data(), packet_buf_.size(),
                                                    &ccerr, now_ns());
  if (n <= 0) return false;
  // Kept: the same packet answers whatever the peer sends while we close.
  close_packet_.assign(packet_buf_.begin(), packet_buf_.begin() + n);
  send_packet(close_packet_.data(), close_packet_.size());
  return true;
}

void QuicConnection::enter_closed(CloseInfo info, bool with_period) {
  if (closed_) return;
  closed_ = std::move(info);
  if (with_period && conn_) {
    period_end_ = clock_->now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_.get()));
  }
  wake_all();
}

void QuicConnection::wake_all() {
  state_changed_.notify_all();
  incoming_changed_.notify_all();
  datagram_arrived_.notify_all();
  for (auto& [id, w] : waits_) {
    w->readable.notify_all();
    w->writable.notify_all();
  }
  flush_wakes();
  rearm();
}

std::shared_ptr<QuicConnection::StreamWaits> QuicConnection::waits_for(std::int64_t id) {
  // A stream that is gone needs no queue: its waiter finds it gone at once.
  if (!find(id)) return std::make_shared<StreamWaits>();
  auto& w = waits_[id];
  if (!w) w = std::make_shared<StreamWaits>();
  return w;
}

void QuicConnection::mark_readable(std::int64_t id) {
  auto it = waits_.find(id);
  if (it == waits_.end()) return;
  StreamWaits& w = *it->second;
  // Nobody waiting now: a later reader checks the stream before it waits.
  if (w.read_marked || w.readable.waiting() == 0) return;
  w.read_marked = true;
  if (!w.write_marked) marked_.push_back(it->second);
}

bool QuicConnection::has_room(const Stream& s, std::uint64_t wanted) {
  const std::uint64_t limit = send_limit();
  return s.send.unacknowledged() + std::clamp<std::uint64_t>(wanted, 1, limit / 4) <= limit;
}

void QuicConnection::mark_writable(std::int64_t id, bool any_change) {
  auto it = waits_.find(id);
  if (it == waits_.end()) return;
  StreamWaits& w = *it->second;
  if (w.write_marked || w.writable.waiting() == 0) return;
  if (!any_change) {
    // Acknowledged bytes: only once the waiting writer's bytes fit.
    const Stream* s = find(id);
    if (s && !s->write_closed && !s->closed && !has_room(*s, w.write_wanted)) return;
  }
  w.write_marked = true;
  if (!w.read_marked) marked_.push_back(it->second);
}

void QuicConnection::flush_wakes() {
  for (auto& w : marked_) {
    if (w->read_marked) w->readable.notify_all();
    if (w->write_marked) w->writable.notify_all();
    w->read_marked = w->write_marked = false;
  }
  marked_.clear();
  if (datagram_marked_) {
    datagram_marked_ = false;
    datagram_arrived_.notify_all();
  }
}

std::optional<rt::Instant> QuicConnection::next_deadline() {
  if (closed_) return period_end_;
  if (!conn_) return std::nullopt;
  std::optional<rt::Instant> next;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  if (expiry != UINT64_MAX) next = rt::Instant(std::chrono::nanoseconds(expiry));
  // A round is coming (posted, or after the received packets waiting): it
  // runs what is due first and looks again after it, so a deadline that
  // close (ngtcp2's own pacing time, a short ACK delay) needs no timer.
  if (next && (write_scheduled_ || socket_->input_waiting()) && *next < clock_->now() + kShortestPacingWait) {
    next.reset();
  }
  if (pacing_due_ && (!next || *pacing_due_ < *next)) next = pacing_due_;
  return next;
}

void QuicConnection::retime() {
  const std::optional<rt::Instant> next = next_deadline();
  // A later deadline than the one the loop sleeps until needs no new wait:
  // the loop wakes early, finds nothing due and looks again then.
  if (!next || (timer_deadline_ && *timer_deadline_ <= *next)) return;
  timer_deadline_ = next;
  timer_->set(next);
}

void QuicConnection::rearm() {
  timer_deadline_ = next_deadline();
  timer_->set(timer_deadline_);
}

// --- output ---

void QuicConnection::send_packet(const std::uint8_t* data, std::size_t size) {
  sealer_->queue(false);
  udp_bytes_sent_ += size;
  sealer_->send_after_queued(ByteView(data, size));
}

bool QuicConnection::queue_packet(std::size_t size) {
  udp_bytes_sent_ += size;
  if (!sealer_->commit(size)) return true;
  return flush_packets(true);
}

bool QuicConnection::flush_packets(bool round_goes_on) {
  if (sealer_->empty()) return true;
  const bool next_ready = sealer_->queue(round_goes_on);
  if (next_ready && round_goes_on) return true;
  // The caller's guard holds mu_, and has it back before it lets it go.
  // Only a round writes into the sealer's batches, and one round runs at a
  // time (round_active_). With no batch free, this waits for one.
  mu_.unlock();
  sealer_->seal(!next_ready);
  mu_.lock();
  return !closed_;
}

void QuicConnection::note_congestion() {
  if (!conn_) return;
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  if (stat.congestion_recovery_start_ts != UINT64_MAX && stat.congestion_recovery_start_ts != last_recovery_start_) {
    ++congestion_events_;
  }
  last_recovery_start_ = stat.congestion_recovery_start_ts;
}

void QuicConnection::pop_datagram_out() {
  Bytes done = datagrams_out_.pop();
  if (spare_datagrams_.size() < kSpareDatagrams) {
    done.clear();
    spare_datagrams_.push_back(std::move(done));
  }
}

std::uint64_t QuicConnection::send_limit() {
  if (!conn_) return quic::kMinStreamSendLimit;
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  return quic::stream_send_limit(stat.cwnd, 2 * kStreamWindow);
}

void QuicConnection::run_due_timers(std::uint64_t now) {
  if (!conn_ || closed_) return;
  if (ngtcp2_conn_get_expiry(conn_.get()) > now) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_.get(), now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    enter_closed(CloseInfo{CloseInfo::By::Other, false, 0, "tiempo de inactividad agotado"}, false);
  } else if (rv != 0) {
    fail(rv);
  }
}

void QuicConnection::write_pending() {
  // One round at a time. A round lets the lock go while it sends, and a
  // caller that comes meanwhile waits for it to end: its own round then
  // writes what it queued before it goes on (a reset after the bytes). The
  // clock is read after the wait, so that ngtcp2 never sees time go back.
  round_done_.wait(mu_, [this] { return !round_active_; });
  const std::uint64_t ts = now_ns();
  run_due_timers(ts);
  write_round(ts);
  flush_wakes();
}

void QuicConnection::schedule_write() {
  // Received packets waiting: the receive loop writes a round after them.
  if (write_scheduled_ || socket_->input_waiting()) return;
  write_scheduled_ = true;
  asio::post(ex_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    self->write_scheduled_ = false;
    self->write_pending();
  });
}

void QuicConnection::write_round(std::uint64_t ts) {
  if (!conn_ || closed_) return;
  round_active_ = true;
  struct RoundEnd {
    QuicConnection& c;
    ~RoundEnd() {
      c.round_active_ = false;
      c.round_done_.notify_all();
    }
  } round_end{*this};
  credit_since_round_ = 0;
  Path p(1);
  ngtcp2_pkt_info pi{};
  // Pacing: one round sends at most a send quantum; the rest waits for the
  // pacing time, which the timer loop honours.
  const std::size_t max_udp = std::max<std::size_t>(1, ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get()));
  const std::size_t max_packets =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_.get()) / max_udp, 1, kMaxPacketsPerRound);
  pacing_due_.reset();
  std::set<std::int64_t> blocked;
  std::size_t packets = 0;
  std::size_t round_bytes = 0;
  auto next_stream = [&]() -> std::pair<std::int64_t, Stream*> {
    for (auto& [id, s] : streams_) {
      if (!blocked.count(id) && s.wants_to_send()) return {id, &s};
    }
    return {-1, nullptr};
  };
  // Stream data and datagrams take turns packet by packet while both wait,
  // so that a control or input message never waits behind queued video.
  bool datagram_turn = false;
  while (packets < max_packets) {
    ngtcp2_ssize n = 0;
    auto [id, s] = next_stream();
    if (!datagrams_out_.empty() && (s == nullptr || datagram_turn)) {
      int accepted = 0;
      ngtcp2_vec v{const_cast<std::uint8_t*>(datagrams_out_.front().data()), datagrams_out_.front().size()};
      {
        PacketSealer::Deferring deferring(*sealer_);
        n = ngtcp2_conn_writev_datagram(conn_.get(), &p.path, &pi, sealer_->slot(), kReceiveBufferSize, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, v.len == 0 ? 0 : 1, ts);
      }
      if (accepted) pop_datagram_out();
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == 0) sealer_->discard_uncommitted();
      if (n < 0) {
        if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
          pop_datagram_out();  // the peer cannot take it: lost like any datagram
          continue;
        }
        fail(static_cast<int>(n));
        return;
      }
      if (n == 0) break;
    } else {
      std::array<ngtcp2_vec, 16> vecs{};
      std::size_t count = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s) {
        std::array<ByteView, 16> pieces{};
        count = s->send.unsent(pieces);
        for (std::size_t i = 0; i < count; ++i) {
          vecs[i] = ngtcp2_vec{const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
        }
        if (s->fin_queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize written = -1;
      {
        PacketSealer::Deferring deferring(*sealer_);
        n = ngtcp2_conn_writev_stream(conn_.get(), &p.path, &pi, sealer_->slot(), kReceiveBufferSize, &written, flags,
                                      id, vecs.data(), count, ts);
      }
      if (s && written >= 0) s->sent(static_cast<std::uint64_t>(written));
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == 0) sealer_->discard_uncommitted();
      if (n < 0) {
        if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                  n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->write_closed) {
            // The peer's STOP_SENDING: ngtcp2 has reset the stream, and its
            // writers learn it here (the code only comes with the close).
            s->on_write_stopped(0);
            mark_writable(id);
          }
          blocked.insert(id);
          continue;
        }
        fail(static_cast<int>(n));
        return;
      }
      if (n == 0) {
        if (s && written < 0) {
          // Nothing of this stream fitted (flow control or congestion): try
          // the others, then stop.
          blocked.insert(id);
          continue;
        }
        break;
      }
    }
    if (!queue_packet(static_cast<std::size_t>(n))) return;  // closed while the batch went out
    // A batch was handed over, maybe with the lock let go: the peer's
    // packets read meanwhile carry a later time than the round's start.
    if (sealer_->empty()) ts = now_ns();
    ++packets;
    round_bytes += static_cast<std::size_t>(n);
    datagram_turn = !datagram_turn;
  }
  if (!flush_packets(false)) return;
  ts = now_ns();
  // ngtcp2's own pacing starts once the handshake is done: paced during the
  // handshake, its last flights waited for the peer's delayed ACK (a whole
  // set-up took 25 ms instead of 3).
  if (handshake_done_) ngtcp2_conn_update_pkt_tx_time(conn_.get(), ts);
  if (packets == max_packets) {
    // Stopped by the quantum, not for want of data: go on when the bytes of
    // this round have gone out at the pacing rate.
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
    const auto wait = quic::pacing_wait(round_bytes, stat.pacing_rate, stat.cwnd, stat.smoothed_rtt,
                                        stat.first_rtt_sample_ts != UINT64_MAX);
    if (wait < kShortestPacingWait) {
      // Shorter than a timer's own round trip: the next round goes after
      // what is already queued on the executor (received ACKs first).
      schedule_write();
    } else {
      pacing_due_ = clock_->now() + wait;
    }
  }
  note_congestion();
  retime();
}

rt::Task<void> QuicConnection::timer_loop(std::shared_ptr<QuicConnection> self) {
  (void)self;
  {
    std::lock_guard lock(mu_);
    rearm();
  }
  for (;;) {
    // Moved sooner meanwhile, the timer wakes then; moved later, it wakes
    // early and is set again below.
    co_await timer_->wait();
    std::lock_guard lock(mu_);
    const rt::Instant now = clock_->now();
    if (closed_) {
      if (period_end_ && now >= *period_end_) {
        period_end_.reset();
        close_packet_.clear();
        wake_all();
      }
    } else if (conn_) {
      // Runs what is due (nothing when only the pacing time has come), then
      // a round.
      write_pending();
    }
    rearm();
  }
}

// --- callbacks ---

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  self->handshake_done_ = true;
  // The transcript was only needed to sign this side's CertificateVerify.
  self->binding_.handshake_done = true;
  Bytes().swap(self->binding_.transcript);
  self->state_changed_.notify_all();
  return 0;
}

QuicConnection::Stream* QuicConnection::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  Stream& s = self->streams_[id];
  if (s.forgotten) {
    // Nobody reads this stream any more: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(self->conn_.get(), id, len);
    ngtcp2_conn_extend_max_offset(self->conn_.get(), len);
  } else if (len > 0) {
    if (self->received_bytes_ + len > kReceiveCap) return NGTCP2_ERR_CALLBACK_FAILURE;
    s.received.push(ByteView(data, len));
    self->received_bytes_ += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  self->mark_readable(id);
  return 0;
}

int QuicConnection::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                         void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  Stream* s = self->find(id);
  if (!s) return 0;
  s->send.acknowledge_to(offset + len);
  self->mark_writable(id, false);
  return 0;
}

int QuicConnection::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  if (!is_remote_bidi(self->options_.server, id)) return 0;
  self->streams_[id].remote = true;
  self->incoming_.push_back(id);
  self->incoming_changed_.notify_all();
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                                    void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  self->lost_closed_streams_ += ngtcp2_conn_get_stream_loss_count(self->conn_.get(), id);
  if (Stream* s = self->find(id)) s->on_closed(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET, code);
  self->mark_stream(id);
  self->return_stream_credit(id);
  self->maybe_erase(id);
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                                    void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (Stream* s = self->find(id)) s->on_reset(code);
  self->mark_readable(id);
  return 0;
}

int QuicConnection::on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<QuicConnection*>(user)->state_changed_.notify_all();
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int QuicConnection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                                     void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  // Datagrams beyond the receive buffer are dropped, as the network would.
  if (len > self->datagrams_in_.free()) return 0;
  self->datagrams_in_.push(Bytes(data, data + len));
  if (self->datagram_arrived_.waiting() > 0) self->datagram_marked_ = true;
  return 0;
}

// --- operations ---

TransportError QuicConnection::connection_error() const {
  return conn_error(closed_ ? closed_->text : "conexión cerrada");
}

rt::Task<Result<void, TransportError>> QuicConnection::handshake() {
  auto self = shared_from_this();
  co_await state_changed_.until(mu_, [this] { return handshake_done_ || closed_.has_value(); });
  std::lock_guard lock(mu_);
  if (handshake_done_ && !closed_) co_return Result<void, TransportError>{};
  if (options_.pinned && options_.pinned->rejected_fingerprint()) {
    co_return err(TransportError::of(TransportError::Kind::PeerFingerprint));
  }
  co_return err(connection_error());
}

void QuicConnection::stop_accepting() {
  std::lock_guard lock(mu_);
  accepting_ = false;
}

Result<ExporterValue, TransportError> QuicConnection::exporter(std::string_view context) {
  std::lock_guard lock(mu_);
  if (!tls_) return err(TransportError::of(TransportError::Kind::Violation, "exporter TLS no disponible"));
  return transport::exporter(tls_.get(), context);
}

Result<Bytes, TransportError> QuicConnection::peer_spki(const Fingerprint& expected) {
  std::lock_guard lock(mu_);
  if (!tls_) return err(TransportError::of(TransportError::Kind::Violation, "el par no presentó certificado"));
  return transport::peer_spki(tls_.get(), expected);
}

rt::Task<Result<std::int64_t, TransportError>> QuicConnection::open_bidi() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !conn_) co_return err(connection_error());
      std::int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
      if (rv == 0) {
        streams_[id];
        co_return id;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return err(conn_error(ngtcp2_strerror(rv)));
    }
    // Wait for the peer to raise its stream limit.
    co_await state_changed_.until(mu_, [this] {
      return closed_.has_value() || (conn_ && ngtcp2_conn_get_streams_bidi_left(conn_.get()) > 0);
    });
  }
}

rt::Task<Result<std::int64_t, TransportError>> QuicConnection::accept_bidi() {
  auto self = shared_from_this();
  co_await incoming_changed_.until(mu_, [this] { return closed_.has_value() || !incoming_.empty(); });
  std::lock_guard lock(mu_);
  if (!incoming_.empty()) {
    const std::int64_t id = incoming_.front();
    incoming_.pop_front();
    co_return id;
  }
  co_return err(connection_error());
}

rt::Task<Result<void, TransportError>> QuicConnection::write(std::int64_t id, ByteView data, bool fin) {
  auto self = shared_from_this();
  using K = TransportError::Kind;
  std::size_t done = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return err(TransportError::of(K::Write, closed_->text));
      Stream* s = find(id);
      if (!s || s->write_closed || s->closed) {
        co_return err(TransportError::of(
            K::Write, s ? fmt::format("el par detuvo el stream (código {})", s->write_error) : "stream desconocido"));
      }
      if (s->fin_queued) co_return err(TransportError::of(K::Write, "stream ya terminado"));
      const std::uint64_t limit = send_limit();
      if (s->send.unacknowledged() < limit) {
        done += s->send.append(data.subspan(done), limit);
        if (done == data.size()) {
          if (fin) s->fin_queued = true;
          schedule_write();
          co_return Result<void, TransportError>{};
        }
        schedule_write();
      }
    }
    // The writer waits until the rest of its bytes fit (up to a quarter of
    // the limit), not for every acknowledgement that frees a packet's room.
    const std::uint64_t wanted = data.size() - done;
    std::shared_ptr<StreamWaits> waits;
    {
      std::lock_guard lock(mu_);
      waits = waits_for(id);
      waits->write_wanted = waits->writable.waiting() == 0 ? wanted : std::min(waits->write_wanted, wanted);
    }
    co_await waits->writable.until(mu_, [this, id, wanted] {
      if (closed_) return true;
      Stream* s = find(id);
      return !s || s->write_closed || s->closed || has_room(*s, wanted);
    });
  }
}

rt::Task<Result<std::size_t, TransportError>> QuicConnection::read(std::int64_t id, std::span<std::uint8_t> out) {
  auto self = shared_from_this();
  using K = TransportError::Kind;
  for (;;) {
    std::shared_ptr<StreamWaits> waits;
    {
      // Bytes already there are taken under one lock, without a wait.
      std::lock_guard lock(mu_);
      Stream* s = find(id);
      if (!s) co_return err(TransportError::of(K::Read, "stream desconocido"));
      if (s->readable() || closed_) {
        if (s->read_closed) {
          co_return err(TransportError::of(K::Read, fmt::format("el par reinició el stream (código {})", s->read_error)));
        }
        const std::size_t n = s->received.read(out);
        received_bytes_ -= n;
        if (n > 0) {
          if (conn_ && !closed_) {
            ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, n);
            ngtcp2_conn_extend_max_offset(conn_.get(), n);
            // A peer that ran out of credit sends nothing more that an ACK
            // could carry the new credit on: a round of its own sends it.
            // ngtcp2 announces credit once half a window of it is due, and
            // windows only grow from kStreamWindow: a round is needed once
            // that much was read since the last one, not after every read.
            credit_since_round_ += n;
            if (credit_since_round_ >= kStreamWindow / 2) schedule_write();
          }
          co_return n;
        }
        if (s->fin_received) co_return std::size_t{0};
        co_return err(TransportError::of(K::Read, closed_ ? closed_->text : "conexión cerrada"));
      }
      waits = waits_for(id);
    }
    co_await waits->readable.until(mu_, [this, id] {
      Stream* s = find(id);
      return closed_.has_value() || !s || s->readable();
    });
  }
}

void QuicConnection::reset_stream(std::int64_t id, std::uint64_t code) {
  std::lock_guard lock(mu_);
  if (!conn_ || closed_) return;
  // What the stream's writes queued goes out first, as it would have had
  // the round that sends it come before the reset.
  write_pending();
  ngtcp2_conn_shutdown_stream(conn_.get(), id, code);
  if (Stream* s = find(id); s && !s->write_closed) s->on_write_stopped(code);
  mark_writable(id);
  write_pending();
}

void QuicConnection::forget_stream(std::int64_t id) {
  std::lock_guard lock(mu_);
  Stream* s = find(id);
  if (!s) return;
  s->forgotten = true;
  if (conn_ && !closed_ && !s->closed) {
    // A half dropped without an explicit end finishes the stream gracefully
    // and stops the peer's sending.
    if (!s->fin_queued && !s->write_closed) s->fin_queued = true;
    // A peer that stopped our sending gets the reset it asked for, so that
    // the stream can close.
    if (s->write_closed) ngtcp2_conn_shutdown_stream_write(conn_.get(), id, s->write_error);
    if (!s->fin_received && !s->read_closed) ngtcp2_conn_shutdown_stream_read(conn_.get(), id, 0);
    received_bytes_ -= s->received.size();
    s->received.clear();
    write_pending();
  }
  maybe_erase(id);
  flush_wakes();
}

void QuicConnection::mark_accepted(std::int64_t id) {
  std::lock_guard lock(mu_);
  if (Stream* s = find(id)) s->accepted = true;
  return_stream_credit(id);
  maybe_erase(id);
  write_pending();
}

void QuicConnection::return_stream_credit(std::int64_t id) {
  Stream* s = find(id);
  if (!s || !s->owes_credit()) return;
  s->credited = true;
  if (conn_ && !closed_) ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
}

void QuicConnection::maybe_erase(std::int64_t id) {
  Stream* s = find(id);
  // A peer's stream stays until the peer got it back (see mark_accepted).
  if (s && s->releasable(closed_.has_value())) {
    received_bytes_ -= s->received.size();
    streams_.erase(id);
    if (auto it = waits_.find(id); it != waits_.end()) {
      it->second->readable.notify_all();
      it->second->writable.notify_all();
      waits_.erase(it);
    }
  }
}

std::optional<std::size_t> QuicConnection::max_datagram_size_locked() {
  if (!conn_ || !handshake_done_ || closed_) return std::nullopt;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_.get());
  if (!remote || remote->max_datagram_frame_size == 0) return std::nullopt;
  return quic::datagram_payload_limit(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get()),
                                     ngtcp2_conn_get_dcid(conn_.get())->datalen, remote->max_datagram_frame_size);
}

std::optional<std::size_t> QuicConnection::max_datagram_size() {
  std::lock_guard lock(mu_);
  return max_datagram_size_locked();
}

Result<void, TransportError> QuicConnection::send_datagram(ByteView head, ByteView body) {
  using K = TransportError::Kind;
  const std::size_t size = head.size() + body.size();
  std::lock_guard lock(mu_);
  if (closed_) return err(TransportError::of(K::Datagram, closed_->text));
  const auto max = max_datagram_size_locked();
  if (!max) return err(TransportError::of(K::Datagram, "el par no acepta datagramas"));
  if (size > *max) {
    return err(TransportError::of(K::Datagram, fmt::format("datagrama de {} bytes, máximo {}", size, *max)));
  }
  if (size > datagrams_out_.free()) {
    return err(TransportError::of(K::Datagram, "búfer de envío de datagramas lleno"));
  }
  Bytes datagram;
  if (!spare_datagrams_.empty()) {
    datagram = std::move(spare_datagrams_.back());
    spare_datagrams_.pop_back();
  }
  datagram.insert(datagram.end(), head.begin(), head.end());
  datagram.insert(datagram.end(), body.begin(), body.end());
  (void)datagrams_out_.push(std::move(datagram));
  schedule_write();
  return {};
}

rt::Task<Result<Bytes, TransportError>> QuicConnection::recv_datagram() {
  auto self = shared_from_this();
  co_await datagram_arrived_.until(mu_, [this] { return closed_.has_value() || !datagrams_in_.empty(); });
  std::lock_guard lock(mu_);
  if (!datagrams_in_.empty()) co_return datagrams_in_.pop();
  co_return err(connection_error());
}

std::chrono::nanoseconds QuicConnection::rtt() {
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  return std::chrono::nanoseconds(stat.smoothed_rtt);
}

ConnectionStats QuicConnection::stats() {
  std::lock_guard lock(mu_);
  ConnectionStats out;
  out.udp_bytes_sent = udp_bytes_sent_;
  out.udp_bytes_received = udp_bytes_received_;
  out.congestion_events = congestion_events_;
  out.lost_packets = lost_closed_streams_;
  out.datagram_send_free = datagrams_out_.free();
  if (!conn_) return out;
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_.get(), &stat);
  out.rtt = std::chrono::nanoseconds(stat.smoothed_rtt);
  out.cwnd = stat.cwnd;
  out.bytes_in_flight = stat.bytes_in_flight;
  if (!closed_) {
    for (const auto& [id, st] : streams_) {
      if (!st.closed) out.lost_packets += ngtcp2_conn_get_stream_loss_count(conn_.get(), id);
    }
  }
  return out;
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!conn_) {
    enter_closed(CloseInfo{CloseInfo::By::Local, true, code, "cerrada localmente"}, false);
    return;
  }
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  const bool sent = send_connection_close(ccerr);
  enter_closed(CloseInfo{CloseInfo::By::Local, true, code, "cerrada localmente"}, sent);
}

bool QuicConnection::is_closed() {
  std::lock_guard lock(mu_);
  return closed_.has_value();
}

rt::Task<CloseInfo> QuicConnection::closed() {
  auto self = shared_from_this();
  co_await state_changed_.until(mu_, [this] { return closed_.has_value(); });
  std::lock_guard lock(mu_);
  co_return *closed_;
}

rt::Task<void> QuicConnection::idle() {
  auto self = shared_from_this();
  co_await state_changed_.until(mu_, [this] { return closed_.has_value() && !period_end_.has_value(); });
}

Result<QuicTransportConfig, TransportError> quic_transport(const QuicTuning& tuning) {
  // The idle time-out travels in milliseconds as a QUIC variable-length
  // integer (at most 2^62 - 1).
  const auto ms = tuning.idle_timeout.count();
  if (ms < 0 || static_cast<std::uint64_t>(ms) > (std::uint64_t{1} << 62) - 1 ||
      static_cast<std::uint64_t>(ms) > UINT64_MAX / 1000000) {
    return err(TransportError::of(TransportError::Kind::InvalidParams, "quic_idle_timeout fuera de rango"));
  }
  QuicTransportConfig config;
  config.idle_timeout = tuning.idle_timeout;
  config.keepalive = tuning.keepalive;
  return config;
}

}  // namespace varko::transport
