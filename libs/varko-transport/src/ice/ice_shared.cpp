#include "varko/transport/ice_shared.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace varko::transport {

namespace asio = boost::asio;
using ice::ConnState;
using ice::Error;

namespace {

// States and local candidates are few; these bounds are never reached in
// practice, and the agent's thread never waits on them.
constexpr std::size_t kStateQueue = 1024;
constexpr std::size_t kGatheredQueue = 1024;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

IceShared::IceShared(ice::Executor ex, ice::AgentHandle agent, SignalingHandle signaling, bool is_host,
                     IceTimings t)
    : ex_(ex),
      agent_(std::move(agent)),
      signaling_(std::move(signaling)),
      is_host_(is_host),
      timings_(t),
      local_gen_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      gathered_(std::make_shared<ice::AsyncQueue<std::pair<std::uint64_t, std::optional<std::string>>>>(
          ex, kGatheredQueue)),
      mutex_(ex) {}

IceShared::Created IceShared::create(ice::Executor ex, ice::AgentHandle agent, SignalingHandle signaling,
                                     bool is_host, IceTimings timings) {
  std::shared_ptr<IceShared> self(new IceShared(ex, std::move(agent), std::move(signaling), is_host, timings));
  auto initial = std::make_shared<CredsQueue>(ex, 1);
  auto states = std::make_shared<StateQueue>(ex, kStateQueue);
  auto connect_states = std::make_shared<StateQueue>(ex, kStateQueue);
  self->state_.initial = initial;

  // The handlers hold the queues and the generation, never the agent or
  // this object, so that nothing keeps itself alive.
  self->agent_->on_candidate([gen = self->local_gen_, q = self->gathered_](std::optional<std::string> text) {
    // The generation is read when the candidate is gathered.
    q->try_push({gen->load(), std::move(text)});
  });
  self->agent_->on_state([states, connect_states](ConnState s) {
    states->try_push(s);
    connect_states->try_push(s);
  });
  return {std::move(self), std::move(initial), std::move(states), std::move(connect_states)};
}

asio::awaitable<void> IceShared::candidate_loop() {
  for (;;) {
    auto next = co_await gathered_->pop();
    if (!next) co_return;
    auto& [gen, text] = *next;
    if (!text) continue;  // end of a gathering: nothing to do
    auto enc = IceMessage::encode(IceMessage{IceCandidate{1, gen, std::move(*text)}});
    if (!enc) continue;
    auto sent = co_await signaling_->send(SignalKind::Candidate, std::move(enc->second));
    if (!sent) spdlog::debug("no se pudo enviar un candidato error={}", sent.error());
  }
}

void IceShared::add_candidate(std::string_view text) {
  auto r = agent_->add_remote_candidate(text);
  if (r) return;
  if (r.error().unreadable)
    spdlog::debug("candidato remoto ilegible error={}", r.error().reason);
  else
    spdlog::debug("candidato remoto rechazado error={}", r.error().reason);
}

asio::awaitable<void> IceShared::signal_loop() {
  for (;;) {
    auto payload = co_await signaling_->recv();
    if (!payload) co_return;
    auto msg = IceMessage::decode(payload->kind, payload->bytes);
    if (!msg) {
      spdlog::debug("mensaje ICE descartado error={}", msg.error());
      continue;
    }
    co_await handle(std::move(*msg));
  }
}

asio::awaitable<void> IceShared::handle(IceMessage msg) {
  auto guard = co_await mutex_.lock();
  if (auto* c = std::get_if<IceCandidate>(&msg.body)) {
    if (c->gen == state_.applied) {
      add_candidate(c->cand);
    } else if (c->gen > state_.applied && state_.pending.size() < kMaxPendingCandidates) {
      state_.pending.emplace_back(c->gen, std::move(c->cand));
    }
    co_return;  // stale, or no room left: dropped
  }
  const auto& creds = std::get<IceCreds>(msg.body);
  if (creds.gen == 0) {
    if (auto slot = std::exchange(state_.initial, nullptr)) {
      slot->try_push(ice::Credentials{creds.ufrag, creds.pwd});
    }
    co_return;
  }
  if (creds.gen <= state_.applied) co_return;  // duplicate or stale restart
  if (local_gen_->load() < creds.gen) {
    // The peer restarted first: follow it into its generation.
    auto r = co_await restart_local(creds.gen, SignalKind::Answer);
    if (!r) {
      spdlog::warn("fallo al aplicar credenciales ICE error={}", r.error());
      co_return;
    }
  }
  if (auto r = on_creds(creds); !r) spdlog::warn("fallo al aplicar credenciales ICE error={}", r.error());
}

Result<void, Error> IceShared::on_creds(const IceCreds& c) {
  VARKO_TRY_VOID(agent_->set_remote_credentials({c.ufrag, c.pwd}));
  state_.applied = c.gen;
  auto pending = std::exchange(state_.pending, {});
  for (auto& [g, text] : pending) {
    if (g == c.gen)
      add_candidate(text);
    else if (g > c.gen)
      state_.pending.emplace_back(g, std::move(text));
  }
  return {};
}

asio::awaitable<Result<void, Error>> IceShared::send_creds(SignalKind kind, std::uint64_t gen,
                                                           ice::Credentials creds) {
  auto enc = IceMessage::encode(IceMessage{IceCreds{1, gen, std::move(creds.ufrag), std::move(creds.pwd)}});
  if (!enc) co_return err(enc.error());
  auto sent = co_await signaling_->send(kind, std::move(enc->second));
  if (!sent) co_return err(Error::signaling(sent.error()));
  co_return Result<void, Error>{};
}

asio::awaitable<Result<void, Error>> IceShared::restart_local(std::uint64_t gen, SignalKind kind) {
  for (unsigned retries = 0;; ++retries) {
    auto r = agent_->restart();
    if (r) break;
    if (r.error().detail != kAgentGathering || retries == timings_.restart_retries) co_return err(r.error());
    co_await sleep_for(timings_.restart_retry);
  }
  local_gen_->store(gen);
  auto sent = co_await send_creds(kind, gen, agent_->local_credentials());
  if (!sent) co_return sent;
  co_return agent_->gather();
}

asio::awaitable<void> IceShared::auto_restart() {
  if (is_host_) {
    std::uint64_t before = 0;
    {
      auto guard = co_await mutex_.lock();
      before = state_.applied;
    }
    co_await sleep_for(timings_.host_grace);
    auto guard = co_await mutex_.lock();
    if (state_.applied != before) co_return;  // the viewer restarted and we followed
  }
  auto guard = co_await mutex_.lock();
  const std::uint64_t next = std::max(state_.applied, local_gen_->load()) + 1;
  auto r = co_await restart_local(next, SignalKind::Offer);
  if (!r) spdlog::warn("reinicio ICE fallido error={}", r.error());
}

asio::awaitable<void> IceShared::monitor(std::shared_ptr<StateQueue> states) {
  bool connected = true;
  for (;;) {
    bool quiet = false;
    auto s = co_await states->pop_for(timings_.monitor_quiet, quiet);
    if (!s) {
      if (!quiet) co_return;  // the queue ended
      if (!connected) co_await auto_restart();
      continue;
    }
    switch (*s) {
      case ConnState::Disconnected:
      case ConnState::Failed:
        connected = false;
        co_await auto_restart();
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

asio::awaitable<IceShared::Snapshot> IceShared::snapshot() {
  auto guard = co_await mutex_.lock();
  co_return Snapshot{state_.applied, state_.pending, state_.initial == nullptr};
}

}  // namespace varko::transport
