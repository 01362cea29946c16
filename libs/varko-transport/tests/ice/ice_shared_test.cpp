#include "varko/transport/ice_shared.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fakes.hpp"

namespace varko::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::MemorySignaling;

IceMessage creds(std::uint64_t gen, std::string ufrag = "peerufrag") {
  return IceMessage{IceCreds{1, gen, std::move(ufrag), std::string(22, 'w')}};
}
IceMessage cand(std::uint64_t gen, std::string text) { return IceMessage{IceCandidate{1, gen, std::move(text)}}; }

struct Harness {
  explicit Harness(bool is_host, IceTimings t = {5ms, 50ms, 1ms, 3})
      : agent(std::make_shared<FakeAgent>(!is_host)),
        sig(std::make_shared<MemorySignaling>(io.get_executor())),
        created(IceShared::create(io.get_executor(), agent, sig, is_host, t)) {}

  void feed(const IceMessage& m, SignalKind as = SignalKind::Offer) {
    auto [kind, bytes] = *IceMessage::encode(m);
    sig->deliver(kind == SignalKind::Candidate ? kind : as, std::move(bytes));
  }
  void feed_raw(SignalKind kind, Bytes b) { sig->deliver(kind, std::move(b)); }

  // Runs the signalling loop over everything fed so far.
  void run_loop() {
    sig->incoming.close();
    asio::co_spawn(io, created.shared->signal_loop(), asio::detached);
    io.run();
    io.restart();
  }
  template <class F>
  auto run(F body) {
    using T = typename decltype(body())::value_type;
    std::optional<T> out;
    asio::co_spawn(io, body(), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    io.run();
    io.restart();
    return std::move(*out);
  }
  IceShared::Snapshot snapshot() { return run([&] { return created.shared->snapshot(); }); }

  std::vector<std::pair<SignalKind, std::uint64_t>> sent_creds() {
    std::vector<std::pair<SignalKind, std::uint64_t>> out;
    for (const auto& p : sig->sent_payloads()) {
      if (p.kind == SignalKind::Candidate) continue;
      out.emplace_back(p.kind, std::get<IceCreds>(IceMessage::decode(p.kind, p.bytes)->body).gen);
    }
    return out;
  }

  asio::io_context io;
  std::shared_ptr<FakeAgent> agent;
  std::shared_ptr<MemorySignaling> sig;
  IceShared::Created created;
};

using Pending = std::vector<std::pair<std::uint64_t, std::string>>;

TEST(IceShared, GenerationsAndPendingCandidates) {
  struct Case {
    const char* name;
    bool is_host;
    std::vector<IceMessage> in;
    std::vector<std::string> added;
    Pending pending;
    std::uint64_t applied;
    int restarts;
    std::vector<std::pair<SignalKind, std::uint64_t>> sent;
    std::vector<std::string> remote_creds;
  };
  std::vector<IceMessage> sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five.push_back(cand(1, "c" + std::to_string(i)));
  Pending sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four.emplace_back(1, "c" + std::to_string(i));

  const std::vector<Case> cases = {
      {"current_generation_added_at_once", false, {cand(0, "a"), cand(0, "b")}, {"a", "b"}, {}, 0, 0, {}, {}},
      {"gen1_creds_apply_gen1_keep_gen2", false,
       {cand(1, "x1"), cand(2, "x2"), cand(1, "y1"), creds(1)},
       {"x1", "y1"}, {{2, "x2"}}, 1, 1, {{SignalKind::Answer, 1}}, {"peerufrag"}},
      {"gen2_creds_drop_gen1", false,
       {cand(1, "x1"), cand(2, "x2"), creds(2)}, {"x2"}, {}, 2, 1, {{SignalKind::Answer, 2}}, {"peerufrag"}},
      {"stale_candidate_dropped", false,
       {creds(1), cand(0, "old"), cand(1, "new")}, {"new"}, {}, 1, 1, {{SignalKind::Answer, 1}}, {"peerufrag"}},
      {"65th_early_candidate_dropped", false, sixty_five, {}, sixty_four, 0, 0, {}, {}},
      {"same_generation_creds_ignored", false,
       {creds(1, "first"), creds(1, "again")}, {}, {}, 1, 1, {{SignalKind::Answer, 1}}, {"first"}},
      {"lower_generation_creds_ignored", false,
       {creds(2, "gen2"), creds(1, "gen1")}, {}, {}, 2, 1, {{SignalKind::Answer, 2}}, {"gen2"}},
      {"viewer_follows_host_into_gen3", false,
       {creds(3)}, {}, {}, 3, 1, {{SignalKind::Answer, 3}}, {"peerufrag"}},
      {"host_follows_viewer_into_gen1", true,
       {creds(1)}, {}, {}, 1, 1, {{SignalKind::Answer, 1}}, {"peerufrag"}},
      {"generation0_creds_not_applied_here", false, {creds(0)}, {}, {}, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.is_host);
    for (const auto& m : c.in) h.feed(m);
    h.run_loop();
    auto snap = h.snapshot();
    EXPECT_EQ(h.agent->added, c.added);
    EXPECT_EQ(snap.pending, c.pending);
    EXPECT_EQ(snap.applied_generation, c.applied);
    EXPECT_EQ(h.agent->restarts, c.restarts);
    EXPECT_EQ(h.sent_creds(), c.sent);
    EXPECT_EQ(h.agent->remote_creds, c.remote_creds);
    EXPECT_EQ(h.created.shared->local_generation(), c.applied == 0 ? 0 : c.applied);
  }
}

TEST(IceShared, InitialCredentialsOnceAndBadPayloadsDropped) {
  Harness h(false);
  h.feed_raw(SignalKind::Offer, Bytes{0xff});  // undecodable: dropped, loop goes on
  h.feed(creds(0, "first"), SignalKind::Answer);
  h.feed(creds(0, "second"), SignalKind::Answer);
  h.feed(cand(0, "unreadable"));  // the agent cannot parse it: only logged
  h.feed(cand(0, "ok"));
  h.run_loop();
  auto first = h.run([&] { return h.created.initial_creds->pop(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ufrag, "first");
  std::optional<ice::Credentials> none;
  EXPECT_FALSE(h.created.initial_creds->pop_now(none));
  EXPECT_TRUE(h.snapshot().initial_taken);
  EXPECT_EQ(h.agent->added, std::vector<std::string>{"ok"});
}

TEST(IceShared, LocalCandidatesCarryTheirGeneration) {
  Harness h(false);
  h.agent->local_candidates = {"l1", "l2"};
  ASSERT_TRUE(h.agent->gather().ok());
  h.feed(creds(2));  // following the peer into 2 announces the local candidates again
  h.run_loop();
  h.created.shared->close();
  h.run([&]() -> asio::awaitable<int> {
    co_await h.created.shared->candidate_loop();
    co_return 0;
  });
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (const auto& p : h.sig->sent_payloads()) {
    if (p.kind != SignalKind::Candidate) continue;
    auto msg = IceMessage::decode(p.kind, p.bytes);
    ASSERT_TRUE(msg.ok());
    const auto& c = std::get<IceCandidate>(msg->body);
    got.emplace_back(c.gen, c.cand);
  }
  const std::vector<std::pair<std::uint64_t, std::string>> want = {{0, "l1"}, {0, "l2"}, {2, "l1"}, {2, "l2"}};
  EXPECT_EQ(got, want);
}

TEST(IceShared, ViewerAutoRestartOffersNextGeneration) {
  Harness h(false);
  h.feed(creds(1));
  h.run_loop();
  h.run([&]() -> asio::awaitable<int> {
    co_await h.created.shared->auto_restart();
    co_return 0;
  });
  EXPECT_EQ(h.agent->restarts, 2);
  EXPECT_EQ(h.created.shared->local_generation(), 2u);
  const std::vector<std::pair<SignalKind, std::uint64_t>> want = {{SignalKind::Answer, 1}, {SignalKind::Offer, 2}};
  EXPECT_EQ(h.sent_creds(), want);
}

TEST(IceShared, HostLeavesTheViewerItsGrace) {
  for (bool viewer_restarts : {true, false}) {
    SCOPED_TRACE(viewer_restarts ? "viewer restarts within the grace" : "viewer silent");
    Harness h(true, IceTimings{5ms, 30ms, 1ms, 3});
    auto loop_done = std::make_shared<bool>(false);
    asio::co_spawn(h.io, h.created.shared->signal_loop(), [loop_done](std::exception_ptr) { *loop_done = true; });
    asio::steady_timer t(h.io, 5ms);
    if (viewer_restarts) t.async_wait([&](auto) { h.feed(creds(1)); });
    h.run([&]() -> asio::awaitable<int> {
      co_await h.created.shared->auto_restart();
      h.sig->incoming.close();  // lets the signalling loop end
      co_return 0;
    });
    EXPECT_TRUE(*loop_done);
    EXPECT_EQ(h.agent->restarts, 1);
    const auto want = viewer_restarts ? std::vector<std::pair<SignalKind, std::uint64_t>>{{SignalKind::Answer, 1}}
                                      : std::vector<std::pair<SignalKind, std::uint64_t>>{{SignalKind::Offer, 1}};
    EXPECT_EQ(h.sent_creds(), want);
  }
}

TEST(IceShared, RestartWhileGatheringRetriesThenFails) {
  struct Case {
    const char* name;
    int refusals;
    int calls;
    bool restarted;
  };
  // Three retries allowed after the first refusal.
  const Case cases[] = {{"accepted_on_third_try", 2, 3, true}, {"refused_past_the_retries", 10, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(false);
    h.agent->refuse_restarts = c.refusals;
    h.run([&]() -> asio::awaitable<int> {
      co_await h.created.shared->auto_restart();
      co_return 0;
    });
    EXPECT_EQ(h.agent->restart_calls, c.calls);
    EXPECT_EQ(h.created.shared->local_generation(), c.restarted ? 1u : 0u);
    EXPECT_EQ(h.sent_creds().size(), c.restarted ? 1u : 0u);
  }
}

TEST(IceShared, MonitorRestartsOnLossAndStopsOnClose) {
  Harness h(false);
  auto states = h.created.states;
  // Connected, then lost: one restart at once and another after a quiet
  // period while still not connected; closed ends the monitor.
  h.agent->state(ice::ConnState::Connected);
  h.agent->state(ice::ConnState::Failed);
  // Close once the second restart has happened (quiet periods are 5 ms; a
  // loaded machine may need many of them), or give up after 5 s.
  asio::steady_timer t(h.io);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  std::function<void()> close_after_two = [&] {
    if (h.agent->restarts >= 2 || std::chrono::steady_clock::now() > give_up) {
      h.agent->state(ice::ConnState::Closed);
      return;
    }
    t.expires_after(1ms);
    t.async_wait([&](auto) { close_after_two(); });
  };
  close_after_two();
  h.run([&]() -> asio::awaitable<int> {
    co_await h.created.shared->monitor(states);
    co_return 0;
  });
  EXPECT_GE(h.agent->restarts, 2);
  EXPECT_EQ(h.created.shared->local_generation(), static_cast<std::uint64_t>(h.agent->restarts));

  Harness quiet(false);
  quiet.agent->state(ice::ConnState::Connected);
  quiet.agent->state(ice::ConnState::Checking);
  asio::steady_timer t2(quiet.io, 12ms);
  t2.async_wait([&](auto) { quiet.created.states->close(); });
  quiet.run([&]() -> asio::awaitable<int> {
    co_await quiet.created.shared->monitor(quiet.created.states);
    co_return 0;
  });
  EXPECT_EQ(quiet.agent->restarts, 0);  // connected and quiet: nothing to do
}

}  // namespace
}  // namespace varko::transport
