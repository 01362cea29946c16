// Test doubles of the ICE half: an agent that records what it is asked, and
// an in-memory signalling relay.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "varko/transport/ice_agent.hpp"
#include "varko/rt/queue.hpp"
#include "varko/transport/ice_shared.hpp"
#include "varko/transport/signaling.hpp"

namespace varko::transport::testing {

class FakeAgent final : public ice::Agent {
 public:
  explicit FakeAgent(bool controlling = false) : controlling_(controlling) {}

  void on_candidate(CandidateHandler h) override { cand = std::move(h); }
  void on_state(StateHandler h) override { state = std::move(h); }
  void on_selected_pair(PairHandler h) override { pair = std::move(h); }
  void on_receive(ReceiveHandler h) override { recv = std::move(h); }
  bool controlling() const override { return controlling_; }
  rt::Task<ice::Credentials> local_credentials() override {
    co_return ice::Credentials{"ufr" + std::to_string(restarts), "pwd" + std::to_string(restarts) + std::string(19, 'p')};
  }
  rt::Task<Result<void, TransportError>> gather() override {
    ++gathers;
    for (const auto& c : local_candidates)
      if (cand) cand(c);
    co_return Result<void, TransportError>{};
  }
  rt::Task<Result<void, TransportError>> set_remote_credentials(ice::Credentials c) override {
    std::lock_guard lock(mu);
    remote_creds.push_back(c.ufrag);
    co_return Result<void, TransportError>{};
  }
  rt::Task<Result<void, ice::CandidateRefusal>> add_remote_candidate(std::string text) override {
    if (text == "unreadable") co_return err(ice::CandidateRefusal{true, "?"});
    std::lock_guard lock(mu);
    added.emplace_back(std::move(text));
    co_return Result<void, ice::CandidateRefusal>{};
  }
  rt::Task<Result<void, TransportError>> restart() override {
    ++restarts;
    co_return Result<void, TransportError>{};
  }
  Result<void, TransportError> send(ByteView d) override {
    if (is_ice_keepalive(d)) ++keepalives;
    return {};
  }
  std::optional<ice::SelectedPair> selected_pair() override { return std::nullopt; }
  rt::Task<std::vector<std::string>> local_socket_addresses() override { co_return std::vector<std::string>{}; }
  void close() override { closed = true; }

  CandidateHandler cand;
  StateHandler state;
  PairHandler pair;
  ReceiveHandler recv;
  std::vector<std::string> local_candidates;
  std::mutex mu;
  std::vector<std::string> remote_creds;
  std::vector<std::string> added;
  std::atomic<int> restarts{0};
  std::atomic<int> gathers{0};
  std::atomic<int> keepalives{0};
  std::atomic<bool> closed{false};

 private:
  bool controlling_;
};

// One side of an in-memory relay: what it sends is recorded and, when
// linked, delivered to the peer. Closing `incoming` ends the relay for this
// side once what was delivered has been read.
class MemorySignaling final : public Signaling {
 public:
  MemorySignaling() : MemorySignaling(rt::bounded<SignalPayload>(4096)) {}
  template <class Ex>
  explicit MemorySignaling(const Ex&) : MemorySignaling() {}

  boost::asio::awaitable<Result<void, SignalingError>> send(SignalKind kind, Bytes payload) override {
    {
      std::lock_guard lock(mu);
      sent.push_back({kind, payload});
    }
    if (fail_sends) co_return err(SignalingError{"relé caído"});
    if (auto p = peer.lock()) p->incoming.try_send({kind, std::move(payload)});
    co_return Result<void, SignalingError>{};
  }
  boost::asio::awaitable<std::optional<SignalPayload>> recv() override { co_return co_await in_.receive(); }

  void deliver(SignalKind kind, Bytes b) { incoming.try_send({kind, std::move(b)}); }
  std::vector<SignalPayload> sent_payloads() {
    std::lock_guard lock(mu);
    return sent;
  }

  static void link(const std::shared_ptr<MemorySignaling>& a, const std::shared_ptr<MemorySignaling>& b) {
    a->peer = b;
    b->peer = a;
  }

  rt::Sender<SignalPayload> incoming;
  std::weak_ptr<MemorySignaling> peer;
  std::atomic<bool> fail_sends{false};

 private:
  explicit MemorySignaling(rt::Channel<SignalPayload> ch) : incoming(std::move(ch.tx)), in_(std::move(ch.rx)) {}
  rt::Receiver<SignalPayload> in_;
  std::mutex mu;
  std::vector<SignalPayload> sent;
};

}  // namespace varko::transport::testing
