// The ICE state one transport session shares between its signalling loop,
// the agent's handlers and the connection monitor: generations, candidates
// that arrive before their credentials, the peer's first credentials, and
// restarts.
//
// One task, the signalling loop, changes the agent and the generations: it
// takes the peer's messages and the monitor's restart requests from one
// queue, in order, so that nothing is held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/ice_agent.hpp"
#include "varko/transport/ice_message.hpp"
#include "varko/transport/signaling.hpp"

namespace varko::transport {

// Waits of the restart policy; tests shorten them.
struct IceTimings {
  std::chrono::milliseconds monitor_quiet{5000};  // restart again after this long without a state
  std::chrono::milliseconds host_grace{1000};     // the host leaves the viewer this long to restart first
};

inline constexpr std::size_t kMaxPendingCandidates = 64;
// Peer messages and restart requests waiting for the signalling loop.
inline constexpr std::size_t kIceEventQueue = 256;

// The keep-alive each side sends on the selected pair while the session is
// up: one byte, shorter than any QUIC packet, so that the receiving side
// tells it apart and keeps it from its QUIC.
inline constexpr std::uint8_t kIceKeepAlive = 0x00;
inline bool is_ice_keepalive(ByteView d) { return d.size() == 1 && d[0] == kIceKeepAlive; }
inline constexpr int kWatchLooksPerKeepAlive = 5;

class IceShared : public std::enable_shared_from_this<IceShared> {
 public:
  struct Created {
    std::shared_ptr<IceShared> shared;
    rt::Receiver<ice::Credentials> initial_creds;  // the peer's generation-0 credentials, once
    rt::Receiver<ice::ConnState> states;           // every connection state, in order, for the monitor
    rt::Receiver<ice::ConnState> connect_states;   // the same, for the connect step
  };

  // Registers the candidate and state handlers on the agent.
  static Created create(ice::AgentHandle agent, SignalingHandle signaling, bool is_host, IceTimings timings = {},
                        rt::ClockHandle clock = rt::system_clock());

  // Task bodies, each owned by the session. The relay loop hands the
  // relay's messages to the signalling loop, which ends after the last of
  // them once signalling ends; the peer's first credentials can no longer
  // come then.
  rt::Task<void> relay_loop();
  rt::Task<void> signal_loop();
  rt::Task<void> candidate_loop();
  rt::Task<void> monitor(rt::Receiver<ice::ConnState> states);
  // Sends a keep-alive every `keepalive`, tells the monitor the path is lost
  // (disconnected) once nothing came from the peer for `disconnected_after`,
  // and that it is back (connected) when datagrams come again. The agent's
  // own loss signal comes far later. The silence is counted in looks at the
  // path, kWatchLooksPerKeepAlive per keep-alive interval, so that it is
  // found at most one look late, and a clock that jumps ahead (a test's)
  // counts as one look, not as a silence.
  rt::Task<void> watch_path(std::chrono::milliseconds keepalive, std::chrono::milliseconds disconnected_after);
  // Something came from the peer (any thread, never waits).
  void heard() { heard_->fetch_add(1, std::memory_order_relaxed); }
  // What heard() counts in, for a receive handler that must not hold this
  // object.
  const std::shared_ptr<std::atomic<std::uint64_t>>& heard_count() const { return heard_; }

  rt::Task<Result<void, TransportError>> send_creds(SignalKind kind, std::uint64_t gen, ice::Credentials creds);
  // Gives the agent the peer's first credentials, then the peer's candidates
  // that came before them: the agent checks a pair at once, and a check
  // without the peer's credentials fails that pair for good.
  rt::Task<Result<void, TransportError>> apply_initial_creds(ice::Credentials creds);

  // What the monitor does when the path is lost: the viewer asks for a
  // restart at once, the host after leaving the viewer its grace (and not
  // when the viewer restarted meanwhile). The signalling loop restarts.
  rt::Task<void> path_lost();

  // Ends the candidate loop once it has sent what was already gathered, and
  // the signalling loop after the message it is handling.
  void close();

  const ice::AgentHandle& agent() const { return agent_; }
  bool is_host() const { return is_host_; }
  std::uint64_t local_generation() const { return local_gen_->load(); }

  // A view of the state, for tests and diagnostics.
  struct Snapshot {
    std::uint64_t applied_generation = 0;
    std::vector<std::pair<std::uint64_t, std::string>> pending;
    bool initial_taken = false;
    std::size_t queued_events = 0;  // waiting for the signalling loop
  };
  Snapshot snapshot() const;

 private:
  // A restart the monitor asks for; on the host it is dropped when the
  // applied generation moved away from `applied_before` meanwhile (the viewer
  // restarted first and we followed).
  struct RestartRequest {
    std::optional<std::uint64_t> applied_before;
  };
  using Event = std::variant<SignalPayload, RestartRequest>;

  IceShared(ice::AgentHandle agent, SignalingHandle signaling, bool is_host, IceTimings t, rt::ClockHandle clock);

  rt::Task<void> handle(IceMessage msg);
  rt::Task<void> restart(RestartRequest r);
  rt::Task<Result<void, TransportError>> restart_local(std::uint64_t gen, SignalKind kind);
  rt::Task<Result<void, TransportError>> apply_creds(const IceCreds& c);
  rt::Task<void> add_candidate(std::string text);

  ice::AgentHandle agent_;
  SignalingHandle signaling_;
  bool is_host_;
  IceTimings timings_;
  rt::ClockHandle clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> local_gen_;
  // Local candidates as the agent gathers them, with the generation they
  // were gathered in; an empty text marks the end of a gathering.
  rt::Sender<std::pair<std::uint64_t, std::optional<std::string>>> gathered_tx_;
  rt::Receiver<std::pair<std::uint64_t, std::optional<std::string>>> gathered_rx_;
  rt::Sender<Event> events_tx_;
  rt::Receiver<Event> events_rx_;
  // The monitor's state queue, for the path watch's own states.
  std::optional<rt::Sender<ice::ConnState>> path_states_;
  std::shared_ptr<std::atomic<std::uint64_t>> heard_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  mutable std::mutex mu_;  // over the fields below, held only to read or change them
  std::optional<rt::Sender<ice::Credentials>> initial_;  // empty once used or once signalling ended
  std::vector<std::pair<std::uint64_t, std::string>> pending_;
  std::uint64_t applied_ = 0;
  bool creds_applied_ = false;  // whether the agent has the peer's credentials of generation applied_
};

}  // namespace varko::transport
