#include "varko/transport/ice_connection.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <spdlog/spdlog.h>

namespace varko::transport {

namespace asio = boost::asio;
using ice::ConnState;

namespace {
constexpr auto kReportEvery = std::chrono::seconds(5);
}  // namespace

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  boost::system::error_code aec;
  const auto addr = asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  return asio::ip::udp::endpoint(addr, port);
}

IceConnection::IceConnection(rt::Executor ex, rt::ClockHandle clock)
    : clock_(clock ? std::move(clock) : rt::system_clock()), incoming_(nullptr), tasks_(std::move(ex)) {}

rt::Task<Result<std::unique_ptr<IceConnection>, TransportError>> IceConnection::open(
    rt::Executor ex, IceParams params, SignalingHandle signaling, TransportTuning tuning, IceTimings timings,
    rt::ClockHandle clock) {
  std::unique_ptr<IceConnection> c(new IceConnection(ex, std::move(clock)));
  c->is_host_ = params.is_host;
  c->keepalive_ = tuning.ice_keepalive;
  c->disconnected_after_ = tuning.ice_disconnected_timeout;
  c->started_ = c->clock_->now();

  auto setup = co_await ice::prepare(std::move(params.servers), params.relay_only, tuning);
  c->bridges_ = std::move(setup.bridges);
  if (params.relay_only && !setup.has_turn) co_return err(TransportError::relay_only_without_turn());

  auto agent = co_await ice::build_agent(setup.urls, params.relay_only, !params.is_host, tuning);
  if (!agent) co_return err(std::move(agent).error());
  c->agent_ = std::move(*agent);

  auto created = IceShared::create(c->agent_, std::move(signaling), params.is_host, timings, c->clock_);
  c->shared_ = std::move(created.shared);
  c->initial_creds_.emplace(std::move(created.initial_creds));
  c->states_.emplace(std::move(created.states));
  c->connect_states_.emplace(std::move(created.connect_states));
  if (params.on_selected_pair) c->agent_->on_selected_pair(std::move(params.on_selected_pair));

  auto incoming = rt::bounded<Bytes>(kIceDatagramQueue);
  c->incoming_ = std::move(incoming.rx);
  // The agent's receive handler copies each datagram, cut to the largest
  // size anyone reads, into the queue without waiting.
  struct Drops {
    std::uint64_t since_report = 0;
    rt::Instant last_report;
  };
  // Every datagram, keep-alives too, shows the path works; keep-alives go
  // no further.
  c->agent_->on_receive([q = std::move(incoming.tx), total = c->dropped_, clock = c->clock_,
                         heard = c->shared_->heard_count(),
                         drops = std::make_shared<Drops>(Drops{0, c->clock_->now()})](ByteView d) mutable {
    heard->fetch_add(1, std::memory_order_relaxed);
    if (is_ice_keepalive(d)) return;
    const std::size_t n = std::min(d.size(), kIceDatagramMax);
    if (!q.try_send(Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n)))) {
      if (q.closed()) return;
      ++drops->since_report;
      total->fetch_add(1, std::memory_order_relaxed);
    }
    if (drops->since_report != 0) {
      const rt::Instant now = clock->now();
      if (now - drops->last_report >= kReportEvery) {
        spdlog::warn("paquetes recibidos que no cupieron en la cola descartados={}", drops->since_report);
        drops->since_report = 0;
        drops->last_report = now;
      }
    }
  });

  c->tasks_.spawn([](std::shared_ptr<IceShared> s) -> rt::Task<void> { co_await s->relay_loop(); }(c->shared_));
  c->tasks_.spawn([](std::shared_ptr<IceShared> s) -> rt::Task<void> { co_await s->signal_loop(); }(c->shared_));
  c->tasks_.spawn([](std::shared_ptr<IceShared> s) -> rt::Task<void> { co_await s->candidate_loop(); }(c->shared_));
  co_return c;
}

rt::Task<Result<void, TransportError>> IceConnection::connect(rt::Duration limit) {
  const rt::Instant deadline = clock_->now() + limit;
  const auto left = [&] { return std::max(rt::Duration::zero(), rt::Duration(deadline - clock_->now())); };

  ice::Credentials own = co_await agent_->local_credentials();
  auto sent = co_await shared_->send_creds(is_host_ ? SignalKind::Answer : SignalKind::Offer,
                                           shared_->local_generation(), std::move(own));
  if (!sent) co_return sent;
  if (auto g = co_await agent_->gather(); !g) co_return g;
  // Only the agent's own sockets may speak through the bridges.
  if (!bridges_.empty()) {
    std::vector<asio::ip::udp::endpoint> sockets;
    const std::vector<std::string> addresses = co_await agent_->local_socket_addresses();
    for (const auto& text : addresses)
      if (auto ep = parse_socket_address(text)) sockets.push_back(*ep);
    for (auto& b : bridges_) b->allow(sockets);
  }

  if (!initial_creds_) co_return err(TransportError::violation("credenciales iniciales ya consumidas"));
  auto creds = std::move(*initial_creds_);
  initial_creds_.reset();
  auto peer = co_await rt::with_timeout(*clock_, left(), creds.receive());
  if (!peer) co_return err(TransportError::timeout("establecer la sesión"));
  if (!*peer) co_return err(TransportError::violation("signaling cerró sin credenciales del par"));
  if (auto r = co_await shared_->apply_initial_creds(std::move(**peer)); !r) co_return r;

  for (;;) {
    auto s = co_await rt::with_timeout(*clock_, left(), connect_states_->receive());
    if (!s) co_return err(TransportError::timeout("establecer la sesión"));
    if (!*s) co_return err(TransportError::closed());
    const ConnState state = **s;
    if (state == ConnState::Connected || state == ConnState::Completed) break;
    if (state == ConnState::Failed) co_return err(TransportError::agent("no se encontró ningún camino con el par"));
    if (state == ConnState::Closed) co_return err(TransportError::closed());
  }
  connect_states_.reset();
  ice_time_ = clock_->now() - started_;
  co_return Result<void, TransportError>{};
}

void IceConnection::start_monitor() {
  if (monitor_started_ || !shared_ || !states_) return;
  monitor_started_ = true;
  tasks_.spawn([](std::shared_ptr<IceShared> s, rt::Receiver<ConnState> q) -> rt::Task<void> {
    co_await s->monitor(std::move(q));
  }(shared_, std::move(*states_)));
  states_.reset();
  tasks_.spawn([](std::shared_ptr<IceShared> s, std::chrono::milliseconds every,
                  std::chrono::milliseconds limit) -> rt::Task<void> { co_await s->watch_path(every, limit); }(
      shared_, keepalive_, disconnected_after_));
}

void IceConnection::close() {
  if (closed_.exchange(true)) return;
  // The agent first: no handler runs after this; then the tasks, the
  // queues and the bridges go.
  if (agent_) agent_->close();
  if (shared_) shared_->close();
  tasks_.cancel();
  incoming_.close();
  if (states_) states_->close();
  if (connect_states_) connect_states_->close();
  bridges_.clear();
}

IceConnection::~IceConnection() { close(); }

}  // namespace varko::transport
