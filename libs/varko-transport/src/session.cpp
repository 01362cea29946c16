#include "varko/transport/session.hpp"

#include <array>

#include <fmt/format.h>

#include "quic_connection.hpp"

namespace varko::transport {

using K = TransportError::Kind;

namespace {
constexpr auto kLabelWait = std::chrono::seconds(10);
constexpr auto kCloseWait = std::chrono::seconds(1);
constexpr std::size_t kReadyStreams = 256;  // above any stream limit of the peer
}  // namespace

namespace detail {
struct StreamRef {
  std::shared_ptr<QuicConnection> conn;
  std::int64_t id = -1;
  ~StreamRef() {
    if (conn) conn->forget_stream(id);
  }
};
}  // namespace detail

rt::Task<Result<void, TransportError>> SendHalf::write(ByteView data) {
  if (!ref_) co_return err(TransportError::of(K::Write, "stream sin abrir"));
  auto ref = ref_;
  co_return co_await ref->conn->write(ref->id, data, false);
}

rt::Task<Result<void, TransportError>> SendHalf::finish() {
  if (!ref_) co_return err(TransportError::of(K::Write, "stream sin abrir"));
  auto ref = ref_;
  co_return co_await ref->conn->write(ref->id, {}, true);
}

void SendHalf::reset(std::uint64_t code) {
  if (ref_) ref_->conn->reset_stream(ref_->id, code);
}

rt::Task<Result<std::size_t, TransportError>> RecvHalf::read(std::span<std::uint8_t> out) {
  if (!ref_) co_return err(TransportError::of(K::Read, "stream sin abrir"));
  auto ref = ref_;
  co_return co_await ref->conn->read(ref->id, out);
}

rt::Task<Result<void, TransportError>> RecvHalf::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await read(out.subspan(done));
    if (!n) co_return err(std::move(n).error());
    if (*n == 0) co_return err(TransportError::of(K::Read, "el stream terminó antes de tiempo"));
    done += *n;
  }
  co_return Result<void, TransportError>{};
}

// What a set-up hands to its session: the proved connection with the socket and
// path under it, and the control stream.
struct Session::Established {
  rt::Executor ex;
  std::shared_ptr<QuicConnection> conn;
  std::shared_ptr<DatagramSocket> socket;
  DatagramPathHandle path;
  rt::ClockHandle clock;
  bool is_host = false;
  rt::Duration quic_time{};
  std::optional<ChannelStream> control;
};

using Accepted = std::pair<StreamChannel, ChannelStream>;
// A stream whose label was read (or that failed), with its QUIC id.
struct LabelledStream {
  std::int64_t id = -1;
  Result<Accepted, TransportError> result;
};

struct Session::Channels {
  bool is_host = false;
  std::mutex mu;  // over `opened`, held for one lookup and insert
  std::set<StreamChannel> opened;
};

struct Session::Acceptor {
  Acceptor(rt::Executor ex, std::shared_ptr<QuicConnection> c, std::shared_ptr<Channels> ch, rt::ClockHandle cl)
      : conn(std::move(c)), channels(std::move(ch)), clock(std::move(cl)), ready(rt::bounded<LabelledStream>(kReadyStreams)),
        tasks(std::move(ex)) {}
  std::shared_ptr<QuicConnection> conn;
  std::shared_ptr<Channels> channels;
  rt::ClockHandle clock;
  // Streams whose label was read, and failures; the peer's stream limit
  // bounds them, since it gets a stream back only once accept() took one.
  rt::Channel<LabelledStream> ready;
  rt::TaskGroup tasks;
};

Session::Session(Established est)
    : conn_(std::move(est.conn)),
      socket_(std::move(est.socket)),
      path_(std::move(est.path)),
      clock_(std::move(est.clock)),
      is_host_(est.is_host),
      quic_time_(est.quic_time),
      total_time_(est.quic_time),
      control_(std::move(est.control)),
      channels_(std::make_shared<Channels>()),
      ex_(std::move(est.ex)) {
  channels_->is_host = is_host_;
}

Session::~Session() {
  // The last holder let go: the connection closes (code 0, unless it has
  // already ended), its tasks and the acceptor's stop, and the socket sends
  // that close before it ends the path under it.
  if (acceptor_) acceptor_->tasks.cancel();
  control_.reset();
  conn_->close(kCloseNormal, "");
  conn_->shutdown();
  socket_->close();
}

namespace {

// Ends a set-up that did not get its session, whichever way it ended: the
// exchange failed, the caller cancelled it, or its time limit passed. The
// connection closes with code 1 "establish" (unless it has already ended with
// its own code), its tasks stop, and the socket sends the close before it ends
// the path; nothing of it waits.
struct SetupGuard {
  std::shared_ptr<QuicConnection> conn;
  std::shared_ptr<DatagramSocket> socket;
  bool done = false;
  explicit SetupGuard(std::shared_ptr<DatagramSocket> s) : socket(std::move(s)) {}
  SetupGuard(const SetupGuard&) = delete;
  SetupGuard& operator=(const SetupGuard&) = delete;
  ~SetupGuard() {
    if (done) return;
    if (conn) {
      conn->close(kCloseViolation, "establish");
      conn->shutdown();
    }
    if (socket) socket->close();
  }
};

ChannelStream make_stream(const std::shared_ptr<QuicConnection>& conn, std::int64_t id) {
  auto ref = std::make_shared<detail::StreamRef>();
  ref->conn = conn;
  ref->id = id;
  return ChannelStream{SendHalf(ref), RecvHalf(ref)};
}

// Runs the proof exchange on the first stream; on success returns it as the
// control stream.
rt::Task<Result<ChannelStream, TransportError>> prove(const std::shared_ptr<QuicConnection>& conn,
                                                       const LocalIdentity& identity, const SessionParams& params) {
  VARKO_CO_TRY(ExporterValue exporter, conn->exporter(params.sid));
  VARKO_CO_TRY(Bytes peer, conn->peer_spki(params.peer_fp));
  if (!params.is_host) {
    auto id = co_await conn->open_bidi();
    if (!id) co_return err(std::move(id).error());
    ChannelStream stream = make_stream(conn, *id);
    VARKO_CO_TRY(device::Signature proof, sign_proof(identity, kRoleViewer, exporter));
    std::array<std::uint8_t, 65> first{};
    first[0] = static_cast<std::uint8_t>(StreamChannel::Control);
    std::copy(proof.begin(), proof.end(), first.begin() + 1);
    if (auto w = co_await stream.send.write(first); !w) co_return err(std::move(w).error());
    std::array<std::uint8_t, 64> host_proof{};
    if (auto r = co_await stream.recv.read_exact(host_proof); !r) co_return err(std::move(r).error());
    if (auto ok = verify_proof(peer, kRoleHost, exporter, host_proof); !ok) {
      conn->close(kCloseProof, "proof");
      co_return err(std::move(ok).error());
    }
    const std::array<std::uint8_t, 1> ack{0x01};
    if (auto w = co_await stream.send.write(ack); !w) co_return err(std::move(w).error());
    co_return stream;
  }
  auto id = co_await conn->accept_bidi();
  if (!id) co_return err(std::move(id).error());
  conn->mark_accepted(*id);
  ChannelStream stream = make_stream(conn, *id);
  std::array<std::uint8_t, 65> first{};
  if (auto r = co_await stream.recv.read_exact(first); !r) co_return err(std::move(r).error());
  if (first[0] != static_cast<std::uint8_t>(StreamChannel::Control)) {
    conn->close(kCloseViolation, "control");
    co_return err(TransportError::of(K::Violation, "el primer stream no es el de control"));
  }
  if (auto ok = verify_proof(peer, kRoleViewer, exporter, ByteView(first).subspan(1)); !ok) {
    conn->close(kCloseProof, "proof");
    co_return err(std::move(ok).error());
  }
  VARKO_CO_TRY(device::Signature proof, sign_proof(identity, kRoleHost, exporter));
  if (auto w = co_await stream.send.write(proof); !w) co_return err(std::move(w).error());
  std::array<std::uint8_t, 1> ack{};
  if (auto r = co_await stream.recv.read_exact(ack); !r) co_return err(std::move(r).error());
  if (ack[0] != 0x01) {
    conn->close(kCloseViolation, "ack");
    co_return err(TransportError::of(K::Violation, "confirmación de la prueba inválida"));
  }
  co_return stream;
}

}  // namespace

rt::Task<Result<std::shared_ptr<Session>, TransportError>> Session::connect(rt::Executor ex, DatagramPathHandle path,
                                                                           LocalIdentityHandle identity,
                                                                           SessionParams params, QuicTuning tuning,
                                                                           rt::ClockHandle clock) {
  const rt::Instant start = clock->now();
  if (params.sid.empty()) co_return err(TransportError::of(K::InvalidParams, "sid vacío"));
  if (params.peer_fp == identity->fingerprint()) {
    co_return err(TransportError::of(K::InvalidParams, "el par no puede ser este mismo dispositivo"));
  }
  VARKO_CO_TRY(QuicTransportConfig config, quic_transport(tuning));
  auto pinned = std::make_shared<PinnedPeer>(params.peer_fp);
  // The connection's data path (its driver, timers and the socket's pumps)
  // runs on one serial executor: a packet's hand-offs between them stay on
  // the thread that runs it instead of waking another runtime thread each.
  ex = rt::serial_executor(ex);
  auto socket = DatagramSocket::create(ex, path, params.is_host ? path->epoch() : nullptr, clock);
  QuicConnection::Options options{params.is_host, identity, pinned, config, clock};
  SetupGuard guard(socket);
  auto created = QuicConnection::create(ex, socket, std::move(options));
  if (!created) co_return err(std::move(created).error());
  std::shared_ptr<QuicConnection> conn = *created;
  guard.conn = conn;

  auto result = co_await [&]() -> rt::Task<Result<ChannelStream, TransportError>> {
    if (auto hs = co_await conn->handshake(); !hs) co_return err(std::move(hs).error());
    if (params.is_host) {
      path->epoch()->arm();
      conn->stop_accepting();
    }
    co_return co_await prove(conn, *identity, params);
  }();
  if (!result) co_return err(std::move(result).error());
  guard.done = true;
  Established est;
  est.ex = ex;
  est.conn = conn;
  est.socket = socket;
  est.path = path;
  est.clock = clock;
  est.is_host = params.is_host;
  est.quic_time = clock->now() - start;
  est.control = std::move(*result);
  co_return std::make_shared<Session>(std::move(est));
}

std::optional<ChannelStream> Session::take_control() {
  std::lock_guard lock(mu_);
  return std::exchange(control_, std::nullopt);
}

rt::Task<Result<ChannelStream, TransportError>> Session::open(StreamChannel channel) {
  if (channel == StreamChannel::Control ||
      (is_host_ && (channel == StreamChannel::Input || channel == StreamChannel::Clipboard))) {
    co_return err(TransportError::of(K::InvalidParams, "este papel no abre ese canal"));
  }
  if (channel != StreamChannel::File) {
    std::lock_guard lock(channels_->mu);
    if (!channels_->opened.insert(channel).second) co_return err(TransportError::of(K::InvalidParams, "canal ya abierto"));
  }
  auto conn = conn_;
  auto id = co_await conn->open_bidi();
  if (!id) co_return err(std::move(id).error());
  ChannelStream stream = make_stream(conn, *id);
  const std::array<std::uint8_t, 1> label{static_cast<std::uint8_t>(channel)};
  if (auto w = co_await stream.send.write(label); !w) co_return err(std::move(w).error());
  co_return stream;
}

namespace {

// One accepted stream: its label, read within 10 s, and the checks of the
// channel it names. A violation closes the connection with code 1.
rt::Task<void> read_label(std::shared_ptr<Session::Acceptor> a, std::int64_t id, ChannelStream stream);

}  // namespace

rt::Task<Result<std::pair<StreamChannel, ChannelStream>, TransportError>> Session::accept() {
  // The peer's streams are accepted by one task and each label is read by a
  // task of its own, so that one silent stream holds up no other; accept()
  // takes them in the order their labels arrived.
  std::shared_ptr<Acceptor> a;
  {
    std::lock_guard lock(mu_);
    if (!acceptor_) {
      acceptor_ = std::make_shared<Acceptor>(ex_, conn_, channels_, clock_);
      acceptor_->tasks.spawn([](std::shared_ptr<Acceptor> acc) -> rt::Task<void> {
        for (;;) {
          auto id = co_await acc->conn->accept_bidi();
          if (!id) {
            LabelledStream failed{-1, err(std::move(id).error())};
            co_await acc->ready.tx.send(std::move(failed));
            acc->ready.tx.close();
            co_return;
          }
          acc->tasks.spawn(read_label(acc, *id, make_stream(acc->conn, *id)));
        }
      }(acceptor_));
    }
    a = acceptor_;
  }
  auto next = co_await a->ready.rx.receive();
  if (!next) co_return err(TransportError::of(K::Connection, "conexión cerrada"));
  // Taken or refused here: the peer may open another stream once it closes.
  if (next->id >= 0) a->conn->mark_accepted(next->id);
  co_return std::move(next->result);
}

namespace {

rt::Task<void> read_label(std::shared_ptr<Session::Acceptor> a, std::int64_t id, ChannelStream stream) {
  // A violation closes the connection once its error is queued, so that
  // accept() gives that error rather than the end of the connection.
  std::optional<std::string_view> violated;
  auto violation = [&violated](std::string_view reason) {
    violated = reason;
    return TransportError::of(K::Violation, reason);
  };
  std::array<std::uint8_t, 1> label{};
  auto read = co_await rt::with_timeout(*a->clock, kLabelWait, stream.recv.read_exact(label));
  Result<Accepted, TransportError> out = err(TransportError::of(K::Timeout, "etiqueta de canal"));
  if (!read) {
    // Stays the timeout.
  } else if (!*read) {
    out = err(std::move(*read).error());
  } else if (label[0] >= 4) {
    out = err(violation("etiqueta de stream desconocida"));
  } else {
    const auto channel = static_cast<StreamChannel>(label[0]);
    const bool is_host = a->channels->is_host;
    if (channel == StreamChannel::Control ||
        (!is_host && (channel == StreamChannel::Input || channel == StreamChannel::Clipboard))) {
      out = err(violation("el par abrió un canal que no le corresponde"));
    } else {
      bool repeated = false;
      if (channel != StreamChannel::File) {
        std::lock_guard lock(a->channels->mu);
        repeated = !a->channels->opened.insert(channel).second;
      }
      if (repeated) {
        out = err(violation("canal repetido"));
      } else {
        out = Accepted{channel, std::move(stream)};
      }
    }
  }
  LabelledStream labelled{id, std::move(out)};
  co_await a->ready.tx.send(std::move(labelled));
  if (violated) a->conn->close(kCloseViolation, *violated);
}

}  // namespace

Result<void, TransportError> Session::send_datagram(DatagramChannel channel, ByteView payload) {
  const std::uint8_t kind = static_cast<std::uint8_t>(channel);
  return conn_->send_datagram(ByteView(&kind, 1), payload);
}

rt::Task<Result<SessionDatagram, TransportError>> Session::recv_datagram() {
  auto conn = conn_;
  auto d = co_await conn->recv_datagram();
  if (!d) co_return err(std::move(d).error());
  if (d->empty()) co_return err(TransportError::of(K::Violation, "datagrama vacío"));
  const std::uint8_t kind = d->front();
  if (kind < 16 || kind > 18) co_return err(TransportError::unknown_channel(kind));
  co_return SessionDatagram{static_cast<DatagramChannel>(kind), std::move(*d)};
}

std::optional<std::size_t> Session::max_datagram_payload() {
  return datagram_payload_limit(conn_->max_datagram_size());
}

std::chrono::nanoseconds Session::rtt() { return conn_->rtt(); }

ConnectionStats Session::stats() { return conn_->stats(); }

std::optional<PathKinds> Session::path() { return path_->selected(); }

TransportError Session::violation(std::string_view reason) {
  conn_->close(kCloseViolation, reason);
  return TransportError::of(K::Violation, reason);
}

namespace {
CloseReason reason_of(const CloseInfo& info) {
  switch (info.by) {
    case CloseInfo::By::Local: return CloseReason{CloseReason::Kind::Local, 0, {}};
    case CloseInfo::By::Peer:
      if (info.application) {
        return info.code == 0 ? CloseReason{CloseReason::Kind::Normal, 0, {}}
                              : CloseReason{CloseReason::Kind::Application, info.code, {}};
      }
      break;
    case CloseInfo::By::Other: break;
  }
  return CloseReason{CloseReason::Kind::Lost, 0, info.text};
}
}  // namespace

rt::Task<CloseReason> Session::closed() {
  auto conn = conn_;
  co_return reason_of(co_await conn->closed());
}

rt::Task<std::optional<CloseReason>> Session::closed_within(rt::Duration limit) {
  auto conn = conn_;
  auto info = co_await rt::with_timeout(*clock_, limit, conn->closed());
  if (!info) co_return std::nullopt;
  co_return reason_of(*info);
}

rt::Task<void> Session::close(std::shared_ptr<Session> session) {
  auto conn = session->conn_;
  conn->close(kCloseNormal, "");
  co_await rt::with_timeout(*session->clock_, kCloseWait, conn->idle());
  // Everything under the connection ends now, even while other tasks still
  // hold the session: its tasks, the socket and the path (and with an ICE
  // path the agent, its tasks and bridges).
  conn->shutdown();
  {
    std::lock_guard lock(session->mu_);
    if (session->acceptor_) session->acceptor_->tasks.cancel();
  }
  session->socket_->close();
  session->path_->close();
  session.reset();
}

}  // namespace varko::transport
