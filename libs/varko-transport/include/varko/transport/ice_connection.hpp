// The ICE path of one transport session, from the server list to a connected
// agent that carries the session's datagrams.
//
// IceConnection owns everything ICE that the session started: the TURN/TCP
// bridges, the agent, the shared ICE state and its tasks (one task group).
// close() or destroying it, also half-way through connect(), stops all of
// them; the agent's thread then ends on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/ice_agent.hpp"
#include "varko/transport/error.hpp"
#include "varko/transport/ice_setup.hpp"
#include "varko/transport/ice_shared.hpp"
#include "varko/transport/signaling.hpp"

namespace varko::transport {

inline constexpr std::size_t kIceDatagramQueue = 4096;
// Received datagrams are cut to this size before they are queued: the
// session's QUIC never reads more of one.
inline constexpr std::size_t kIceDatagramMax = 2048;

struct IceParams {
  bool is_host = false;  // the host is the controlled agent, the viewer controlling
  bool relay_only = false;
  std::vector<IceServer> servers;
  // Called on every change of the selected candidate pair, on the agent's
  // thread; it must not wait.
  std::function<void()> on_selected_pair;
};

// "ip:port" or "[ip6]:port" as the agent writes its socket addresses.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

class IceConnection {
 public:
  // Prepares the server list, creates the agent and starts the shared ICE
  // state. Fails only on a relay-only session without a TURN server or when
  // the agent cannot be created.
  static rt::Task<Result<std::unique_ptr<IceConnection>, TransportError>> open(
      rt::Executor ex, IceParams params, SignalingHandle signaling, TransportTuning tuning, IceTimings timings = {},
      rt::ClockHandle clock = rt::system_clock());

  // The ICE phase of the connect step: sends this side's credentials,
  // gathers, waits for the peer's credentials and for a working pair, all
  // within `limit`.
  rt::Task<Result<void, TransportError>> connect(rt::Duration limit);

  // Starts the connection monitor and the path watch (keep-alives, loss
  // after the disconnected time-out), once the session is up.
  void start_monitor();

  // Sends one datagram on the selected pair without waiting.
  Result<void, TransportError> send(ByteView datagram) { return agent_->send(datagram); }
  // Several at once; how many of the first went out.
  std::size_t send_batch(std::span<const ByteView> datagrams) { return agent_->send_batch(datagrams); }
  // Received datagrams (each at most kIceDatagramMax bytes) wait here; a full
  // queue drops them, counted and reported in the log at most every 5 s. The
  // queue ends when the connection closes. One reader.
  rt::Receiver<Bytes>& incoming() { return incoming_; }
  std::uint64_t dropped_incoming() const { return dropped_->load(); }

  std::optional<ice::SelectedPair> selected_pair() const { return agent_->selected_pair(); }
  const std::shared_ptr<IceShared>& shared() const { return shared_; }
  rt::Duration ice_time() const { return ice_time_; }
  // Tasks of this connection still running (signalling loop, candidate
  // loop, monitor, path watch).
  std::size_t running_tasks() const { return tasks_.running(); }

  // Stops the agent (its thread ends on its own), the tasks and the bridges;
  // the incoming queue ends. Idempotent.
  void close();

  ~IceConnection();
  IceConnection(const IceConnection&) = delete;
  IceConnection& operator=(const IceConnection&) = delete;

 private:
  IceConnection(rt::Executor ex, rt::ClockHandle clock);

  rt::ClockHandle clock_;
  bool is_host_ = false;
  std::chrono::milliseconds keepalive_{};
  std::chrono::milliseconds disconnected_after_{};
  rt::Instant started_{};
  rt::Duration ice_time_{};
  std::vector<std::unique_ptr<TurnTcpBridge>> bridges_;
  ice::AgentHandle agent_;
  std::shared_ptr<IceShared> shared_;
  std::optional<rt::Receiver<ice::Credentials>> initial_creds_;
  std::optional<rt::Receiver<ice::ConnState>> states_;
  std::optional<rt::Receiver<ice::ConnState>> connect_states_;
  rt::Receiver<Bytes> incoming_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool monitor_started_ = false;
  std::atomic<bool> closed_{false};
  rt::TaskGroup tasks_;
};

}  // namespace varko::transport
