#include "varko/transport/ice_connection.hpp"

#include <boost/asio/ip/address.hpp>
#include <spdlog/spdlog.h>

namespace varko::transport {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ice::ConnState;
using ice::Error;

namespace {

constexpr auto kReportEvery = std::chrono::seconds(5);

std::optional<asio::ip::udp::endpoint> parse_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(addr, static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1))));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<IceConnection>, Error>> IceConnection::open(
    ice::Executor strand, IceParams params, SignalingHandle signaling, const TransportTuning& tuning,
    IceTimings timings) {
  std::unique_ptr<IceConnection> c(new IceConnection());
  c->ex_ = strand;
  c->is_host_ = params.is_host;
  c->started_ = Clock::now();

  auto setup = co_await ice::prepare(std::move(params.servers), params.relay_only, tuning);
  c->bridges_ = std::move(setup.bridges);
  if (params.relay_only && !setup.has_turn) co_return err(Error::relay_only_without_turn());

  auto agent = ice::build_agent(setup.urls, params.relay_only, !params.is_host, tuning);
  if (!agent) co_return err(std::move(agent).error());
  c->agent_ = std::move(*agent);

  auto created = IceShared::create(strand, c->agent_, std::move(signaling), params.is_host, timings);
  c->shared_ = std::move(created.shared);
  c->initial_creds_ = std::move(created.initial_creds);
  c->states_ = std::move(created.states);
  c->connect_states_ = std::move(created.connect_states);
  if (params.on_selected_pair) c->agent_->on_selected_pair(std::move(params.on_selected_pair));

  c->incoming_ = std::make_shared<ice::AsyncQueue<Bytes>>(strand, kIceDatagramQueue);
  // The agent's receive handler is the incoming pump: it copies each
  // datagram into the queue without waiting.
  c->agent_->on_receive([q = c->incoming_, total = c->dropped_,
                         last = std::make_shared<Clock::time_point>(Clock::now()),
                         dropped = std::make_shared<std::uint64_t>(0)](ByteView d) {
    if (!q->try_push(Bytes(d.begin(), d.end()))) {
      ++*dropped;
      total->fetch_add(1, std::memory_order_relaxed);
    }
    if (*dropped && Clock::now() - *last >= kReportEvery) {
      spdlog::warn("paquetes recibidos que no cupieron en la cola descartados={}", *dropped);
      *dropped = 0;
      *last = Clock::now();
    }
  });

  c->signal_loop_ = ice::Task(strand, [](std::shared_ptr<IceShared> s) -> asio::awaitable<void> {
    co_await s->signal_loop();
  }(c->shared_));
  c->candidate_loop_ = ice::Task(strand, [](std::shared_ptr<IceShared> s) -> asio::awaitable<void> {
    co_await s->candidate_loop();
  }(c->shared_));
  co_return c;
}

asio::awaitable<Result<void, Error>> IceConnection::connect(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  const auto left = [&] { return std::max(Clock::duration::zero(), deadline - Clock::now()); };

  auto sent = co_await shared_->send_creds(is_host_ ? SignalKind::Answer : SignalKind::Offer,
                                           shared_->local_generation(), agent_->local_credentials());
  if (!sent) co_return sent;
  if (auto g = agent_->gather(); !g) co_return g;
  // Only the agent's own sockets may speak through the bridges.
  std::vector<asio::ip::udp::endpoint> own;
  for (const auto& text : agent_->local_socket_addresses())
    if (auto ep = parse_endpoint(text)) own.push_back(*ep);
  for (auto& b : bridges_) b->allow(own);

  if (!initial_creds_) co_return err(Error::violation("credenciales iniciales ya consumidas"));
  auto creds_queue = std::exchange(initial_creds_, nullptr);
  bool timed_out = false;
  auto peer = co_await creds_queue->pop_for(left(), timed_out);
  if (!peer) {
    if (timed_out) co_return err(Error::timeout("establecer la sesión"));
    co_return err(Error::violation("signaling cerró sin credenciales del par"));
  }
  if (auto r = agent_->set_remote_credentials(*peer); !r) co_return r;

  for (;;) {
    auto s = co_await connect_states_->pop_for(left(), timed_out);
    if (!s) {
      if (timed_out) co_return err(Error::timeout("establecer la sesión"));
      co_return err(Error::closed());
    }
    if (*s == ConnState::Connected || *s == ConnState::Completed) break;
    if (*s == ConnState::Failed) co_return err(Error::agent("no se encontró ningún camino con el par"));
    if (*s == ConnState::Closed) co_return err(Error::closed());
  }
  connect_states_->close();
  ice_time_ = Clock::now() - started_;
  co_return Result<void, Error>{};
}

void IceConnection::start_monitor() {
  if (!monitor_.finished() || !shared_) return;
  monitor_ = ice::Task(ex_, [](std::shared_ptr<IceShared> s,
                               std::shared_ptr<IceShared::StateQueue> q) -> asio::awaitable<void> {
    co_await s->monitor(std::move(q));
  }(shared_, states_));
}

IceConnection::~IceConnection() {
  // The agent first: no handler runs after this, then every queue ends its
  // consumer, then the tasks and the bridges go.
  if (agent_) agent_->close();
  if (shared_) shared_->close();
  for (auto* q : {states_.get(), connect_states_.get()})
    if (q) q->close();
  if (incoming_) incoming_->close();
  signal_loop_.abort();
  candidate_loop_.abort();
  monitor_.abort();
}

}  // namespace varko::transport
