// Hands each session the signalling traffic that is its own: relayed ICE
// frames and the service's session signals, by session id. Frames for a
// session that has not registered yet are held (16 sessions, 64 frames each;
// an entry 30 s old goes when another unrouted frame arrives) and handed over
// first at registration. SidSignaling is the transport's view of one
// session's signalling: it sends through the Core's signalling client and
// receives what the router routes to the session.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "varko/core/session_lease.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/signal/signal_client.hpp"
#include "varko/transport/signaling.hpp"

namespace varko::core {

inline constexpr std::chrono::seconds kOrphanLife{30};
inline constexpr std::size_t kOrphanSessions = 16;
inline constexpr std::size_t kOrphanFrames = 64;

struct Registration {
  rt::Receiver<transport::SignalPayload> relay;
  rt::Receiver<SessionSignal> signals;
};

class Router {
 public:
  explicit Router(rt::ClockHandle clock = rt::system_clock()) : clock_(std::move(clock)) {}

  Registration register_session(const std::string& sid);
  void relay(transport::SignalKind kind, const std::string& sid, Bytes frame);
  // True when queued for a registered session.
  bool signal(const std::string& sid, SessionSignal s);
  void unregister(const std::string& sid);

  std::size_t orphan_sessions() const;

 private:
  struct Route {
    rt::Sender<transport::SignalPayload> relay;
    rt::Sender<SessionSignal> signals;
  };
  struct Orphan {
    std::deque<transport::SignalPayload> frames;
    rt::Instant created;
  };
  rt::ClockHandle clock_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, Orphan> orphans_;
};

class SidSignaling final : public transport::Signaling {
 public:
  SidSignaling(std::string sid, signal::SignalClient client, rt::Receiver<transport::SignalPayload> relay)
      : sid_(std::move(sid)), client_(std::move(client)), relay_(std::move(relay)) {}

  boost::asio::awaitable<Result<void, transport::SignalingError>> send(transport::SignalKind kind,
                                                                       Bytes payload) override;
  // One receiving task only, as the transport promises.
  boost::asio::awaitable<std::optional<transport::SignalPayload>> recv() override;

 private:
  std::string sid_;
  signal::SignalClient client_;
  rt::Receiver<transport::SignalPayload> relay_;
};

}  // namespace varko::core
