// The ICE state one transport session shares between its signalling loop,
// the agent's handlers and the connection monitor: generations, candidates
// that arrive before their credentials, the peer's first credentials, and
// restarts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varko/transport/ice_agent.hpp"
#include "varko/transport/ice_message.hpp"
#include "varko/transport/ice_queue.hpp"
#include "varko/transport/signaling.hpp"

namespace varko::transport {

// Waits of the restart policy; tests shorten them.
struct IceTimings {
  std::chrono::milliseconds monitor_quiet{5000};  // restart again after this long without a state
  std::chrono::milliseconds host_grace{1000};     // the host leaves the viewer this long to restart first
  std::chrono::milliseconds restart_retry{50};    // while the agent refuses because it is gathering
  unsigned restart_retries = 100;
};

inline constexpr std::size_t kMaxPendingCandidates = 64;

// The detail an agent gives when it refuses a restart only because it is
// still gathering; such a refusal is retried.
inline constexpr std::string_view kAgentGathering = "aún reuniendo candidatos";

class IceShared : public std::enable_shared_from_this<IceShared> {
 public:
  using CredsQueue = ice::AsyncQueue<ice::Credentials>;
  using StateQueue = ice::AsyncQueue<ice::ConnState>;

  struct Created {
    std::shared_ptr<IceShared> shared;
    std::shared_ptr<CredsQueue> initial_creds;  // the peer's generation-0 credentials, once
    std::shared_ptr<StateQueue> states;         // every connection state, in order, for the monitor
    std::shared_ptr<StateQueue> connect_states; // the same, for the connect step (closed by it)
  };

  // Registers the candidate and state handlers on the agent. Every task of
  // the returned object runs on `ex`, which must be a strand (or a
  // single-threaded context).
  static Created create(ice::Executor ex, ice::AgentHandle agent, SignalingHandle signaling, bool is_host,
                        IceTimings timings = {});

  // Task bodies, each owned by the session.
  boost::asio::awaitable<void> signal_loop();
  boost::asio::awaitable<void> candidate_loop();
  boost::asio::awaitable<void> monitor(std::shared_ptr<StateQueue> states);

  boost::asio::awaitable<void> auto_restart();
  boost::asio::awaitable<Result<void, ice::Error>> send_creds(SignalKind kind, std::uint64_t gen,
                                                              ice::Credentials creds);

  void add_candidate(std::string_view text);

  // Ends the candidate loop once it has sent what was already gathered.
  void close() { gathered_->close(); }

  const ice::AgentHandle& agent() const { return agent_; }
  bool is_host() const { return is_host_; }
  std::uint64_t local_generation() const { return local_gen_->load(); }

  // A view of the guarded state, for tests and diagnostics.
  struct Snapshot {
    std::uint64_t applied_generation = 0;
    std::vector<std::pair<std::uint64_t, std::string>> pending;
    bool initial_taken = false;
  };
  boost::asio::awaitable<Snapshot> snapshot();

 private:
  IceShared(ice::Executor ex, ice::AgentHandle agent, SignalingHandle signaling, bool is_host, IceTimings t);

  struct State {
    std::shared_ptr<CredsQueue> initial;  // empty once used
    std::vector<std::pair<std::uint64_t, std::string>> pending;
    std::uint64_t applied = 0;
  };

  // Callers hold the state lock.
  boost::asio::awaitable<Result<void, ice::Error>> restart_local(std::uint64_t gen, SignalKind kind);
  Result<void, ice::Error> on_creds(const IceCreds& c);
  boost::asio::awaitable<void> handle(IceMessage msg);

  ice::Executor ex_;
  ice::AgentHandle agent_;
  SignalingHandle signaling_;
  bool is_host_;
  IceTimings timings_;
  std::shared_ptr<std::atomic<std::uint64_t>> local_gen_;
  // Local candidates as the agent gathers them, with the generation they
  // were gathered in; empty text marks the end of a gathering.
  std::shared_ptr<ice::AsyncQueue<std::pair<std::uint64_t, std::optional<std::string>>>> gathered_;
  ice::AsyncMutex mutex_;
  State state_;  // behind mutex_
};

}  // namespace varko::transport
