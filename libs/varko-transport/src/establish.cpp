// GCC 12 at -O2 reports Asio's coroutine frame delete as mismatched with its
// allocation once a coroutine is inlined into another; both sides are Asio's
// own frame allocator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varko/transport/ice_connection.hpp"
#include "varko/transport/establish.hpp"

namespace varko::transport {

namespace asio = boost::asio;
using K = TransportError::Kind;

Result<EstablishParams, TransportError> params_from_lease(const proto::Lease& lease, bool is_host,
                                                          const Fingerprint& own, std::vector<IceServer> ice) {
  const Bytes& own_field = is_host ? lease.hfp : lease.vfp;
  const Bytes& peer_field = is_host ? lease.vfp : lease.hfp;
  if (own_field.size() != 32) return err(TransportError::of(K::InvalidParams, "fingerprint de longitud distinta de 32"));
  if (!std::equal(own_field.begin(), own_field.end(), own.bytes.begin()))
    return err(TransportError::of(K::NotForThisDevice));
  if (lease.sid.empty()) return err(TransportError::of(K::InvalidParams, "sid vacío"));
  if (peer_field.size() != 32) return err(TransportError::of(K::InvalidParams, "fingerprint de longitud distinta de 32"));
  EstablishParams p;
  p.session.sid = lease.sid;
  std::copy(peer_field.begin(), peer_field.end(), p.session.peer_fp.bytes.begin());
  p.session.is_host = is_host;
  p.session.relay_only = lease.relay_only;
  p.ice = std::move(ice);
  return p;
}

namespace detail {
struct SessionTimes {
  static void set(Session& s, rt::Duration ice_time, rt::Duration total_time) {
    s.ice_time_ = ice_time;
    s.total_time_ = total_time;
  }
};
}  // namespace detail

namespace {

// The session's datagrams over its ICE connection; it owns the connection,
// so the path ends with the session that holds it.
class IceDatagramPath final : public DatagramPath {
 public:
  IceDatagramPath(std::unique_ptr<IceConnection> conn, std::shared_ptr<PathEpoch> epoch)
      : conn_(std::move(conn)), epoch_(std::move(epoch)) {}

  Result<void, TransportError> send(ByteView datagram) override {
    auto r = conn_->send(datagram);
    if (!r) return err(std::move(r).error());
    return {};
  }

  std::size_t send_batch(std::span<const ByteView> datagrams) override { return conn_->send_batch(datagrams); }

  std::optional<Bytes> try_take(std::size_t limit) override {
    auto d = conn_->incoming().try_receive();
    if (d && d->size() > limit) d->resize(limit);
    return d;
  }

  asio::awaitable<Result<std::size_t, TransportError>> receive(std::span<std::uint8_t> buffer) override {
    auto d = co_await conn_->incoming().receive();
    if (!d) co_return err(TransportError::of(K::Closed));
    const std::size_t n = std::min(buffer.size(), d->size());
    std::memcpy(buffer.data(), d->data(), n);
    co_return n;
  }

  // Ends everything ICE of the session: the agent and its thread, the
  // signalling loop, the monitor and the bridges.
  void close() override { conn_->close(); }
  std::shared_ptr<PathEpoch> epoch() const override { return epoch_; }

  std::optional<PathKinds> selected() const override {
    auto p = conn_->selected_pair();
    if (!p) return std::nullopt;
    return PathKinds{static_cast<std::uint8_t>(p->local_type), static_cast<std::uint8_t>(p->remote_type)};
  }

  IceConnection& connection() { return *conn_; }

 private:
  std::unique_ptr<IceConnection> conn_;
  std::shared_ptr<PathEpoch> epoch_;
};

rt::Task<Result<SessionHandle, TransportError>> establish_on(rt::Executor strand, EstablishParams params,
                                                             LocalIdentityHandle identity, SignalingHandle signaling,
                                                             TransportTuning tuning, rt::ClockHandle clock,
                                                             IceTimings timings) {
  const rt::Instant start = clock->now();
  const auto& sp = params.session;
  if (sp.sid.empty()) co_return err(TransportError::of(K::InvalidParams, "sid vacío"));
  if (sp.peer_fp == identity->fingerprint())
    co_return err(TransportError::of(K::InvalidParams, "el par no puede ser este mismo dispositivo"));

  auto epoch = std::make_shared<PathEpoch>();
  IceParams ice_params{sp.is_host, sp.relay_only, std::move(params.ice), [epoch] { epoch->changed(); }};
  auto opened =
      co_await IceConnection::open(strand, std::move(ice_params), std::move(signaling), tuning, timings, clock);
  if (!opened) co_return err(std::move(opened).error());
  auto path = std::make_shared<IceDatagramPath>(std::move(*opened), epoch);

  const rt::Duration limit = tuning.ice_failed_timeout;
  const auto deadline = clock->now() + limit;
  if (auto r = co_await path->connection().connect(limit); !r) co_return err(std::move(r).error());
  const rt::Duration ice_time = clock->now() - start;

  const auto left = std::max(rt::Duration::zero(), rt::Duration(deadline - clock->now()));
  auto session = co_await rt::with_timeout(
      *clock, left,
      Session::connect(strand, path, identity, params.session,
                       QuicTuning{tuning.quic_keepalive, tuning.quic_idle_timeout}, clock));
  if (!session) co_return err(TransportError::of(K::Timeout, "establecer la sesión"));
  if (!*session) co_return err(std::move(*session).error());
  path->connection().start_monitor();
  SessionHandle handle = std::move(**session);
  detail::SessionTimes::set(*handle, ice_time, clock->now() - start);
  co_return handle;
}

}  // namespace

rt::Task<Result<SessionHandle, TransportError>> establish(rt::Executor ex, EstablishParams params,
                                                          LocalIdentityHandle identity, SignalingHandle signaling,
                                                          TransportTuning tuning, rt::ClockHandle clock,
                                                          IceTimings timings) {
  // Everything of one session runs on one strand: the ICE tasks, the queues'
  // consumers and the QUIC driver.
  auto strand = rt::make_strand_of(ex);
  auto op = rt::run_on(strand, establish_on(strand, std::move(params), std::move(identity), std::move(signaling),
                                             std::move(tuning), std::move(clock), timings));
  co_return co_await std::move(op);
}

}  // namespace varko::transport
