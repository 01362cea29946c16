// The ICE agent of one transport session, behind an interface of our own so
// that the session logic runs against a fake in tests.
//
// The real agent runs its event loop on a thread of its own and meets the
// runtime only through its LoopBridge: every call that drives the agent is a
// task that completes on the caller's executor, and no runtime thread waits
// on the agent's thread. Handlers are set once before gather() and are called
// on that thread; they must not wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/error.hpp"

namespace varko::transport::ice {

enum class ConnState : std::uint8_t { New, Checking, Connected, Completed, Disconnected, Failed, Closed };

std::string_view state_name(ConnState s) noexcept;

enum class CandidateType : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relay };

struct Credentials {
  std::string ufrag;
  std::string pwd;
};

// The pair that carries the session's datagrams right now.
struct SelectedPair {
  CandidateType local_type = CandidateType::Host;
  CandidateType remote_type = CandidateType::Host;
  std::string local_addr;   // "ip:port"
  std::string remote_addr;  // "ip:port"
  bool relayed() const {
    return local_type == CandidateType::Relay || remote_type == CandidateType::Relay;
  }
};

// Why a remote candidate was not added.
struct CandidateRefusal {
  bool unreadable = false;  // the text does not parse; otherwise the agent refused it
  std::string reason;
};

class Agent {
 public:
  virtual ~Agent() = default;

  using CandidateHandler = std::function<void(std::optional<std::string> text)>;  // empty: gathering done
  using StateHandler = std::function<void(ConnState)>;
  using PairHandler = std::function<void()>;
  using ReceiveHandler = std::function<void(ByteView)>;

  virtual void on_candidate(CandidateHandler h) = 0;
  virtual void on_state(StateHandler h) = 0;
  virtual void on_selected_pair(PairHandler h) = 0;
  virtual void on_receive(ReceiveHandler h) = 0;

  virtual bool controlling() const = 0;
  virtual rt::Task<Credentials> local_credentials() = 0;
  // Starts gathering; after a restart it announces the local candidates again.
  virtual rt::Task<Result<void, TransportError>> gather() = 0;
  virtual rt::Task<Result<void, TransportError>> set_remote_credentials(Credentials c) = 0;
  virtual rt::Task<Result<void, CandidateRefusal>> add_remote_candidate(std::string text) = 0;
  // New local credentials chosen by the agent; remote candidates are forgotten.
  virtual rt::Task<Result<void, TransportError>> restart() = 0;
  // Sends one datagram on the selected pair; never waits (any thread).
  virtual Result<void, TransportError> send(ByteView datagram) = 0;
  // Sends the datagrams in order, in as few system calls as the agent can;
  // returns how many of the first it sent. Never waits (any thread).
  virtual std::size_t send_batch(std::span<const ByteView> datagrams) {
    std::size_t n = 0;
    while (n < datagrams.size() && send(datagrams[n])) ++n;
    return n;
  }
  // The pair selected last, as the agent reported it; never waits.
  virtual std::optional<SelectedPair> selected_pair() = 0;
  // "ip:port" of every UDP socket the agent gathered on (after gather()).
  virtual rt::Task<std::vector<std::string>> local_socket_addresses() = 0;
  // Stops the agent without waiting; afterwards no handler is called again,
  // and its thread ends on its own once the agent's TURN allocations are
  // released (about 1 s at most). Idempotent.
  virtual void close() = 0;
};

using AgentHandle = std::shared_ptr<Agent>;

// A server as the agent takes it.
struct AgentUrl {
  enum class Scheme : std::uint8_t { Stun, Stuns, Turn, Turns };
  enum class Transport : std::uint8_t { Udp, Tcp, Other };
  Scheme scheme = Scheme::Stun;
  std::string host;
  std::uint16_t port = 3478;
  Transport transport = Transport::Udp;
  std::string username;
  std::string password;
};

struct AgentConfig {
  bool controlling = false;
  std::vector<AgentUrl> urls;
  bool relay_only = false;
  bool ipv6 = false;
  bool include_loopback = false;
  // When not empty, the only local addresses the agent gathers from (tests
  // keep every candidate on loopback this way).
  std::vector<std::string> local_addresses;
  // The keep-alive and the disconnected time-out are kept by the ICE
  // connection (IceShared::watch_path), the failed time-out by the connect
  // step: the agent has no setting for them.
};

// The agent over the system's ICE library, with its own event-loop thread.
rt::Task<Result<AgentHandle, TransportError>> make_nice_agent(AgentConfig config);

// Event-loop threads of agents that are still running (tests check that
// every ended session let its thread go).
std::size_t running_agent_threads();

}  // namespace varko::transport::ice
