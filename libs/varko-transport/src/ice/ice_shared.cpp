#include "varko/transport/ice_shared.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace varko::transport {

using ice::ConnState;

namespace {

// States and local candidates are few; these bounds are never reached in
// practice, and the agent's thread never waits on them.
constexpr std::size_t kStateQueue = 1024;
constexpr std::size_t kGatheredQueue = 1024;

}  // namespace

IceShared::IceShared(ice::AgentHandle agent, SignalingHandle signaling, bool is_host, IceTimings t,
                     rt::ClockHandle clock)
    : agent_(std::move(agent)),
      signaling_(std::move(signaling)),
      is_host_(is_host),
      timings_(t),
      clock_(clock ? std::move(clock) : rt::system_clock()),
      local_gen_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      gathered_tx_(nullptr),
      gathered_rx_(nullptr),
      events_tx_(nullptr),
      events_rx_(nullptr) {
  auto gathered = rt::bounded<std::pair<std::uint64_t, std::optional<std::string>>>(kGatheredQueue);
  gathered_tx_ = std::move(gathered.tx);
  gathered_rx_ = std::move(gathered.rx);
  auto events = rt::bounded<Event>(kIceEventQueue);
  events_tx_ = std::move(events.tx);
  events_rx_ = std::move(events.rx);
}

IceShared::Created IceShared::create(ice::AgentHandle agent, SignalingHandle signaling, bool is_host,
                                     IceTimings timings, rt::ClockHandle clock) {
  std::shared_ptr<IceShared> self(
      new IceShared(std::move(agent), std::move(signaling), is_host, timings, std::move(clock)));
  auto initial = rt::bounded<ice::Credentials>(1);
  auto states = rt::bounded<ConnState>(kStateQueue);
  auto connect_states = rt::bounded<ConnState>(kStateQueue);
  self->initial_.emplace(std::move(initial.tx));
  self->path_states_.emplace(states.tx);

  // The handlers hold the queues and the generation, never the agent or
  // this object, so that nothing keeps itself alive.
  self->agent_->on_candidate([gen = self->local_gen_, q = self->gathered_tx_](std::optional<std::string> text) mutable {
    // The generation is read when the candidate is gathered.
    q.try_send({gen->load(), std::move(text)});
  });
  self->agent_->on_state([s = std::move(states.tx), c = std::move(connect_states.tx)](ConnState state) mutable {
    s.try_send(state);
    c.try_send(state);
  });
  return {std::move(self), std::move(initial.rx), std::move(states.rx), std::move(connect_states.rx)};
}

void IceShared::close() {
  gathered_tx_.close();
  events_tx_.close();
}

rt::Task<void> IceShared::candidate_loop() {
  while (auto next = co_await gathered_rx_.receive()) {
    auto& [gen, text] = *next;
    if (!text) continue;  // end of a gathering: nothing to do
    auto enc = IceMessage::encode(IceMessage{IceCandidate{1, gen, std::move(*text)}});
    if (!enc) continue;
    auto sent = co_await signaling_->send(SignalKind::Candidate, std::move(enc->second));
    if (!sent) spdlog::debug("no se pudo enviar un candidato error={}", sent.error());
  }
}

rt::Task<void> IceShared::add_candidate(std::string text) {
  auto r = co_await agent_->add_remote_candidate(std::move(text));
  if (r) co_return;
  if (r.error().unreadable)
    spdlog::debug("candidato remoto ilegible error={}", r.error().reason);
  else
    spdlog::debug("candidato remoto rechazado error={}", r.error().reason);
}

rt::Task<void> IceShared::relay_loop() {
  auto self = shared_from_this();
  while (auto payload = co_await signaling_->recv()) {
    Event event{std::move(*payload)};
    if (!co_await events_tx_.send(std::move(event))) break;
  }
  events_tx_.close();
}

rt::Task<void> IceShared::signal_loop() {
  auto self = shared_from_this();
  while (auto event = co_await events_rx_.receive()) {
    if (auto* payload = std::get_if<SignalPayload>(&*event)) {
      auto msg = IceMessage::decode(payload->kind, payload->bytes);
      if (!msg) {
        spdlog::debug("mensaje ICE descartado error={}", msg.error());
        continue;
      }
      co_await handle(std::move(*msg));
    } else {
      co_await restart(std::get<RestartRequest>(*event));
    }
  }
  // Signalling ended and everything it brought is handled: the peer's first
  // credentials cannot come any more, and the connect step learns it at once.
  std::lock_guard lock(mu_);
  initial_.reset();
}

rt::Task<void> IceShared::handle(IceMessage msg) {
  if (auto* c = std::get_if<IceCandidate>(&msg.body)) {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      if (c->gen == applied_ && creds_applied_) {
        now = true;
      } else if (c->gen >= applied_ && pending_.size() < kMaxPendingCandidates) {
        pending_.emplace_back(c->gen, std::move(c->cand));
      }
      // Otherwise stale, or no room left: dropped.
    }
    if (now) co_await add_candidate(std::move(c->cand));
    co_return;
  }
  const auto& creds = std::get<IceCreds>(msg.body);
  if (creds.gen == 0) {
    std::lock_guard lock(mu_);
    if (initial_) {
      initial_->try_send(ice::Credentials{creds.ufrag, creds.pwd});
      initial_.reset();
    }
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    if (creds.gen <= applied_) co_return;  // duplicate or stale restart
  }
  if (local_gen_->load() < creds.gen) {
    // The peer restarted first: follow it into its generation.
    auto r = co_await restart_local(creds.gen, SignalKind::Answer);
    if (!r) {
      spdlog::warn("fallo al aplicar credenciales ICE error={}", r.error());
      co_return;
    }
  }
  if (auto r = co_await apply_creds(creds); !r) spdlog::warn("fallo al aplicar credenciales ICE error={}", r.error());
}

rt::Task<Result<void, TransportError>> IceShared::apply_creds(const IceCreds& c) {
  ice::Credentials creds{c.ufrag, c.pwd};
  auto applied = co_await agent_->set_remote_credentials(std::move(creds));
  if (!applied) co_return applied;
  std::vector<std::string> now;
  {
    std::lock_guard lock(mu_);
    applied_ = c.gen;
    creds_applied_ = true;
    auto pending = std::exchange(pending_, {});
    for (auto& [g, text] : pending) {
      if (g == c.gen)
        now.push_back(std::move(text));
      else if (g > c.gen)
        pending_.emplace_back(g, std::move(text));
    }
  }
  for (auto& text : now) co_await add_candidate(std::move(text));
  co_return Result<void, TransportError>{};
}

rt::Task<Result<void, TransportError>> IceShared::apply_initial_creds(ice::Credentials creds) {
  const IceCreds first{1, 0, std::move(creds.ufrag), std::move(creds.pwd)};
  auto applied = co_await apply_creds(first);
  co_return applied;
}

rt::Task<Result<void, TransportError>> IceShared::send_creds(SignalKind kind, std::uint64_t gen,
                                                              ice::Credentials creds) {
  auto enc = IceMessage::encode(IceMessage{IceCreds{1, gen, std::move(creds.ufrag), std::move(creds.pwd)}});
  if (!enc) co_return err(enc.error());
  auto sent = co_await signaling_->send(kind, std::move(enc->second));
  if (!sent) co_return err(TransportError::signaling(sent.error().detail));
  co_return Result<void, TransportError>{};
}

rt::Task<Result<void, TransportError>> IceShared::restart_local(std::uint64_t gen, SignalKind kind) {
  if (auto r = co_await agent_->restart(); !r) co_return r;
  local_gen_->store(gen);
  ice::Credentials creds = co_await agent_->local_credentials();
  auto sent = co_await send_creds(kind, gen, std::move(creds));
  if (!sent) co_return sent;
  co_return co_await agent_->gather();
}

rt::Task<void> IceShared::restart(RestartRequest r) {
  std::uint64_t applied = 0;
  {
    std::lock_guard lock(mu_);
    applied = applied_;
  }
  if (r.applied_before && applied != *r.applied_before) co_return;  // the viewer restarted and we followed
  // Generations are bounded by the message check, so this never wraps.
  const std::uint64_t next = std::max(applied, local_gen_->load()) + 1;
  if (auto done = co_await restart_local(next, SignalKind::Offer); !done)
    spdlog::warn("reinicio ICE fallido error={}", done.error());
}

rt::Task<void> IceShared::path_lost() {
  RestartRequest request;
  if (is_host_) {
    {
      std::lock_guard lock(mu_);
      request.applied_before = applied_;
    }
    co_await clock_->sleep_for(timings_.host_grace);
  }
  // Waits for room: a request dropped here would leave the path lost until
  // the next quiet period. Only a closed queue (the session ends) drops it.
  co_await events_tx_.send(Event{request});
}

rt::Task<void> IceShared::watch_path(std::chrono::milliseconds keepalive, std::chrono::milliseconds disconnected_after) {
  static constexpr std::uint8_t kPing[1] = {kIceKeepAlive};
  const auto look = std::max(keepalive / kWatchLooksPerKeepAlive, std::chrono::milliseconds(1));
  const auto silent_looks = (disconnected_after + look - std::chrono::milliseconds(1)) / look;
  std::uint64_t seen = heard_->load(std::memory_order_relaxed);
  std::int64_t quiet = 0;  // looks in a row that found nothing new
  bool lost = false;
  for (std::int64_t n = 0;; ++n) {
    if (n % kWatchLooksPerKeepAlive == 0) (void)agent_->send(ByteView(kPing, 1));  // no pair now: the next one goes
    co_await clock_->sleep_for(look);
    const std::uint64_t now = heard_->load(std::memory_order_relaxed);
    // Only the changes are told: while the path stays lost, the monitor
    // restarts again after each quiet period by itself.
    if (now != seen) {
      seen = now;
      quiet = 0;
      if (lost) {
        lost = false;
        path_states_->try_send(ConnState::Connected);
      }
    } else if (++quiet >= silent_looks && !lost) {
      lost = true;
      path_states_->try_send(ConnState::Disconnected);
    }
  }
}

rt::Task<void> IceShared::monitor(rt::Receiver<ConnState> states) {
  bool connected = true;
  for (;;) {
    auto s = co_await rt::with_timeout(*clock_, timings_.monitor_quiet, states.receive());
    if (!s) {
      if (!connected) co_await path_lost();
      continue;
    }
    if (!*s) co_return;  // the queue ended
    switch (**s) {
      case ConnState::Disconnected:
      case ConnState::Failed:
        connected = false;
        co_await path_lost();
        break;
      case ConnState::Connected:
      case ConnState::Completed:
        connected = true;
        break;
      case ConnState::Closed:
        co_return;
      default:
        break;
    }
  }
}

IceShared::Snapshot IceShared::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{applied_, pending_, !initial_.has_value(), events_rx_.size()};
}

}  // namespace varko::transport
