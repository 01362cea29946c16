#include "varko/core/router.hpp"

#include <spdlog/spdlog.h>

namespace varko::core {

Registration Router::register_session(const std::string& sid) {
  auto relay = rt::unbounded<transport::SignalPayload>();
  auto signals = rt::unbounded<SessionSignal>();
  std::lock_guard lock(mu_);
  if (auto it = orphans_.find(sid); it != orphans_.end()) {
    for (auto& f : it->second.frames) relay.tx.try_send(std::move(f));
    orphans_.erase(it);
  }
  routes_.insert_or_assign(sid, Route{std::move(relay.tx), std::move(signals.tx)});
  return Registration{std::move(relay.rx), std::move(signals.rx)};
}

void Router::relay(transport::SignalKind kind, const std::string& sid, Bytes frame) {
  std::lock_guard lock(mu_);
  if (auto it = routes_.find(sid); it != routes_.end()) {
    it->second.relay.try_send(transport::SignalPayload{kind, std::move(frame)});  // receiver gone: dropped
    return;
  }
  const auto now = clock_->now();
  std::erase_if(orphans_, [&](const auto& e) { return now - e.second.created >= kOrphanLife; });
  auto it = orphans_.find(sid);
  if (it == orphans_.end()) {
    if (orphans_.size() >= kOrphanSessions) {
      spdlog::debug("trama ICE de sesión desconocida descartada sid={}", sid);
      return;
    }
    it = orphans_.emplace(sid, Orphan{{}, now}).first;
  }
  if (it->second.frames.size() < kOrphanFrames) {
    it->second.frames.push_back(transport::SignalPayload{kind, std::move(frame)});
  }
}

bool Router::signal(const std::string& sid, SessionSignal s) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(sid);
  if (it == routes_.end()) return false;
  return it->second.signals.try_send(std::move(s));
}

void Router::unregister(const std::string& sid) {
  Route gone{rt::Sender<transport::SignalPayload>(nullptr), rt::Sender<SessionSignal>(nullptr)};
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find(sid);
    if (it == routes_.end()) return;
    gone = std::move(it->second);
    routes_.erase(it);
  }
}

std::size_t Router::orphan_sessions() const {
  std::lock_guard lock(mu_);
  return orphans_.size();
}

boost::asio::awaitable<Result<void, transport::SignalingError>> SidSignaling::send(transport::SignalKind kind,
                                                                                  Bytes payload) {
  auto r = co_await client_.relay(static_cast<std::uint8_t>(kind), sid_, std::move(payload));
  if (!r) co_return err(transport::SignalingError{signal::text(r.error())});
  co_return Result<void, transport::SignalingError>();
}

boost::asio::awaitable<std::optional<transport::SignalPayload>> SidSignaling::recv() { co_return co_await relay_.receive(); }

}  // namespace varko::core
