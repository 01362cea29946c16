// The ICE path of one transport session, from the server list to a connected
// agent that carries the session's datagrams.
//
// IceConnection owns everything ICE that the session started: the TURN/TCP
// bridges, the agent, the shared ICE state and its tasks. Destroying it, also
// half-way through connect(), stops all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "varko/base/encoding.hpp"
#include "varko/base/result.hpp"
#include "varko/transport/ice_agent.hpp"
#include "varko/transport/ice_error.hpp"
#include "varko/transport/ice_queue.hpp"
#include "varko/transport/ice_setup.hpp"
#include "varko/transport/ice_shared.hpp"
#include "varko/transport/signaling.hpp"

namespace varko::transport {

inline constexpr std::size_t kIceDatagramQueue = 4096;

struct IceParams {
  bool is_host = false;  // the host is the controlled agent, the viewer controlling
  bool relay_only = false;
  std::vector<IceServer> servers;
  // Called on every change of the selected candidate pair, on the agent's
  // thread; it must not wait.
  std::function<void()> on_selected_pair;
};


class IceConnection {
 public:
  // Prepares the server list, creates the agent and starts the shared ICE
  // state. Fails only on a relay-only session without a TURN server or when
  // the agent cannot be created.
  static boost::asio::awaitable<Result<std::unique_ptr<IceConnection>, ice::Error>> open(
      ice::Executor strand, IceParams params, SignalingHandle signaling, const TransportTuning& tuning,
      IceTimings timings = {});

  // The ICE phase of the connect step: sends this side's credentials,
  // gathers, waits for the peer's credentials and for a working pair, all
  // within `limit`.
  boost::asio::awaitable<Result<void, ice::Error>> connect(std::chrono::steady_clock::duration limit);

  // Starts the connection monitor, once the session is up.
  void start_monitor();

  // Sends one datagram on the selected pair without waiting.
  Result<void, ice::Error> send(ByteView datagram) { return agent_->send(datagram); }
  // Received datagrams wait here (a full queue drops them, counted and
  // reported in the log at most every 5 s); closed when the path ends.
  ice::AsyncQueue<Bytes>& incoming() { return *incoming_; }
  std::uint64_t dropped_incoming() const { return dropped_->load(); }

  std::optional<ice::SelectedPair> selected_pair() const { return agent_->selected_pair(); }
  const std::shared_ptr<IceShared>& shared() const { return shared_; }
  std::chrono::steady_clock::duration ice_time() const { return ice_time_; }

  ~IceConnection();
  IceConnection(const IceConnection&) = delete;
  IceConnection& operator=(const IceConnection&) = delete;

 private:
  IceConnection() = default;

  ice::Executor ex_;
  bool is_host_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration ice_time_{};
  std::vector<std::unique_ptr<TurnTcpBridge>> bridges_;
  ice::AgentHandle agent_;
  std::shared_ptr<IceShared> shared_;
  std::shared_ptr<IceShared::CredsQueue> initial_creds_;
  std::shared_ptr<IceShared::StateQueue> states_;
  std::shared_ptr<IceShared::StateQueue> connect_states_;
  std::shared_ptr<ice::AsyncQueue<Bytes>> incoming_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  ice::Task signal_loop_;
  ice::Task candidate_loop_;
  ice::Task monitor_;
};

}  // namespace varko::transport
