// Test doubles of the ICE half: an agent that records what it is asked, and
// an in-memory signalling relay.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "varko/transport/ice_agent.hpp"
#include "varko/transport/ice_queue.hpp"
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
  ice::Credentials local_credentials() override {
    return {"ufr" + std::to_string(restarts), "pwd" + std::to_string(restarts) + std::string(19, 'p')};
  }
  Result<void, ice::Error> gather() override {
    ++gathers;
    for (const auto& c : local_candidates)
      if (cand) cand(c);
    return {};
  }
  Result<void, ice::Error> set_remote_credentials(const ice::Credentials& c) override {
    remote_creds.push_back(c.ufrag);
    return {};
  }
  Result<void, ice::CandidateRefusal> add_remote_candidate(std::string_view text) override {
    if (text == "unreadable") return err(ice::CandidateRefusal{true, "?"});
    added.emplace_back(text);
    return {};
  }
  Result<void, ice::Error> restart() override {
    ++restart_calls;
    if (refuse_restarts > 0) {
      --refuse_restarts;
      return err(ice::Error::agent(kAgentGathering));
    }
    ++restarts;
    return {};
  }
  Result<void, ice::Error> send(ByteView) override { return {}; }
  std::optional<ice::SelectedPair> selected_pair() override { return std::nullopt; }
  std::vector<std::string> local_socket_addresses() override { return {}; }
  void close() override { closed = true; }

  CandidateHandler cand;
  StateHandler state;
  PairHandler pair;
  ReceiveHandler recv;
  std::vector<std::string> local_candidates;
  std::vector<std::string> remote_creds;
  std::vector<std::string> added;
  int restarts = 0;
  int restart_calls = 0;
  int refuse_restarts = 0;
  int gathers = 0;
  bool closed = false;

 private:
  bool controlling_;
};

// One side of an in-memory relay: what it sends is recorded and, when
// linked, delivered to the peer.
class MemorySignaling final : public Signaling {
 public:
  explicit MemorySignaling(const ice::Executor& ex) : incoming(ex, 4096) {}

  boost::asio::awaitable<Result<void, std::string>> send(SignalKind kind, Bytes payload) override {
    {
      std::lock_guard lock(mu);
      sent.push_back({kind, payload});
    }
    if (fail_sends) co_return err(std::string("relé caído"));
    if (auto p = peer.lock()) p->incoming.try_push({kind, std::move(payload)});
    co_return Result<void, std::string>{};
  }
  boost::asio::awaitable<std::optional<SignalPayload>> recv() override { co_return co_await incoming.pop(); }

  void deliver(SignalKind kind, Bytes b) { incoming.try_push({kind, std::move(b)}); }
  std::vector<SignalPayload> sent_payloads() {
    std::lock_guard lock(mu);
    return sent;
  }

  static void link(const std::shared_ptr<MemorySignaling>& a, const std::shared_ptr<MemorySignaling>& b) {
    a->peer = b;
    b->peer = a;
  }

  ice::AsyncQueue<SignalPayload> incoming;
  std::weak_ptr<MemorySignaling> peer;
  std::atomic<bool> fail_sends{false};

 private:
  std::mutex mu;
  std::vector<SignalPayload> sent;
};

}  // namespace varko::transport::testing
