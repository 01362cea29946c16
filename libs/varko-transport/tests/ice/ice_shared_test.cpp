#include "varko/transport/ice_shared.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../release.hpp"
#include "fakes.hpp"
#include "varko/rt/task_group.hpp"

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

// The shared ICE state over a fake agent and an in-memory relay, on a runtime
// of one thread and a fake clock: time moves only when a test advances it.
struct Harness {
  explicit Harness(bool is_host, IceTimings t = {})
      : agent(std::make_shared<FakeAgent>(!is_host)),
        sig(std::make_shared<MemorySignaling>()),
        created(IceShared::create(agent, sig, is_host, t, clock)) {}

  void feed(const IceMessage& m, SignalKind as = SignalKind::Offer) {
    auto [kind, bytes] = *IceMessage::encode(m);
    sig->deliver(kind == SignalKind::Candidate ? kind : as, std::move(bytes));
  }
  void feed_raw(SignalKind kind, Bytes b) { sig->deliver(kind, std::move(b)); }

  // Runs the signalling loop over everything fed so far, to its end.
  void run_loop() {
    sig->incoming.close();
    rt::TaskGroup loops(rt.executor());
    loops.spawn(created.shared->relay_loop());
    loops.spawn(created.shared->signal_loop());
    rt.block_on(loops.join());
  }
  template <class T>
  T run(rt::Task<T> task) {
    return rt.block_on(std::move(task));
  }
  IceShared::Snapshot snapshot() { return created.shared->snapshot(); }

  std::vector<std::pair<SignalKind, std::uint64_t>> sent_creds() {
    std::vector<std::pair<SignalKind, std::uint64_t>> out;
    for (const auto& p : sig->sent_payloads()) {
      if (p.kind == SignalKind::Candidate) continue;
      out.emplace_back(p.kind, std::get<IceCreds>(IceMessage::decode(p.kind, p.bytes)->body).gen);
    }
    return out;
  }
  std::vector<std::string> remote_creds() {
    std::lock_guard lock(agent->mu);
    return agent->remote_creds;
  }
  std::vector<std::string> added() {
    std::lock_guard lock(agent->mu);
    return agent->added;
  }

  rt::Runtime rt{1, 1};
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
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
      {"first_candidates_wait_for_the_first_creds", false, {cand(0, "a"), cand(0, "b")}, {}, {{0, "a"}, {0, "b"}}, 0, 0,
       {}, {}},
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
    EXPECT_EQ(h.added(), c.added);
    EXPECT_EQ(snap.pending, c.pending);
    EXPECT_EQ(snap.applied_generation, c.applied);
    EXPECT_EQ(h.agent->restarts, c.restarts);
    EXPECT_EQ(h.sent_creds(), c.sent);
    EXPECT_EQ(h.remote_creds(), c.remote_creds);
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
  auto first = h.run(h.created.initial_creds.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ufrag, "first");
  EXPECT_FALSE(h.created.initial_creds.try_receive());
  EXPECT_TRUE(h.snapshot().initial_taken);
  // The candidates wait for the credentials: a check without them would fail.
  EXPECT_TRUE(h.added().empty());
  auto applied = h.run(h.created.shared->apply_initial_creds(std::move(*first)));
  ASSERT_TRUE(applied);
  EXPECT_EQ(h.remote_creds(), std::vector<std::string>{"first"});
  EXPECT_EQ(h.added(), std::vector<std::string>{"ok"});
  EXPECT_TRUE(h.snapshot().pending.empty());
}

TEST(IceShared, SignallingThatEndsFirstEndsTheWaitForCredentials) {
  // The connect step waits on this receiver; the end of signalling must end
  // that wait at once, not after the set-up's time limit.
  Harness h(false);
  h.feed(cand(0, "early"));
  h.run_loop();
  EXPECT_FALSE(h.run(h.created.initial_creds.receive()));
  EXPECT_EQ(h.clock->sleepers(), 0u);
}

TEST(IceShared, LocalCandidatesCarryTheirGeneration) {
  Harness h(false);
  h.agent->local_candidates = {"l1", "l2"};
  ASSERT_TRUE(h.run(h.agent->gather()).ok());
  h.feed(creds(2));  // following the peer into 2 announces the local candidates again
  h.run_loop();
  h.created.shared->close();
  h.run(h.created.shared->candidate_loop());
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

// The signalling loop and the monitor running as in a session.
struct Running {
  explicit Running(Harness& harness) : h(harness), tasks(h.rt.executor()) {
    tasks.spawn(h.created.shared->relay_loop());
    tasks.spawn(h.created.shared->signal_loop());
    tasks.spawn(h.created.shared->monitor(std::move(h.created.states)));
  }
  // Waits (on other threads) until `done` holds.
  bool until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    return testing::eventually(done, limit);
  }
  // Waits until `n` tasks sleep on the clock, none of them due.
  bool asleep(std::size_t n) {
    return until([&] {
      const auto next = h.clock->next_deadline();
      return h.clock->sleepers() == n && next && *next > h.clock->now();
    });
  }
  ~Running() {
    tasks.cancel();
    h.rt.block_on(tasks.join());
  }
  Harness& h;
  rt::TaskGroup tasks;
};

TEST(IceShared, ViewerRestartsAtOnceAndAgainWhileStillLost) {
  Harness h(false, IceTimings{5000ms, 1000ms});
  Running running(h);
  h.feed(creds(1));  // the peer restarted before: the next own generation is 2
  ASSERT_TRUE(running.until([&] { return h.snapshot().applied_generation == 1; }));
  h.agent->state(ice::ConnState::Connected);
  h.agent->state(ice::ConnState::Failed);
  using Sent = std::vector<std::pair<SignalKind, std::uint64_t>>;
  EXPECT_TRUE(running.until([&] { return h.sent_creds() == Sent{{SignalKind::Answer, 1}, {SignalKind::Offer, 2}}; }));
  EXPECT_EQ(h.agent->restarts, 2);
  // Still not connected after a quiet period: once more.
  const rt::Instant quiet_end = h.clock->now() + 5000ms;
  ASSERT_TRUE(running.until([&] { return h.clock->next_deadline() == quiet_end; }));
  h.clock->advance(5000ms);
  // The agent's restart and the new generation are two steps of the
  // signalling loop: wait for both.
  ASSERT_TRUE(running.until([&] { return h.agent->restarts == 3 && h.created.shared->local_generation() == 3u; }));
  // Closed ends the monitor; the signalling loops stay.
  h.agent->state(ice::ConnState::Closed);
  ASSERT_TRUE(running.until([&] { return running.tasks.running() == 2; }));
}

TEST(IceShared, ConnectedAndQuietDoesNothing) {
  Harness h(false, IceTimings{5000ms, 1000ms});
  Running running(h);
  h.agent->state(ice::ConnState::Connected);
  h.agent->state(ice::ConnState::Checking);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(running.until([&] { return h.clock->sleepers() == 1; }));
    h.clock->advance(5000ms);
  }
  ASSERT_TRUE(running.until([&] { return h.clock->sleepers() == 1; }));
  EXPECT_EQ(h.agent->restarts, 0);
  EXPECT_TRUE(h.sent_creds().empty());
}

TEST(IceShared, HostLeavesTheViewerItsGrace) {
  for (bool viewer_restarts : {true, false}) {
    SCOPED_TRACE(viewer_restarts ? "viewer restarts within the grace" : "viewer silent");
    Harness h(true, IceTimings{5000ms, 1000ms});
    Running running(h);
    const rt::Instant grace_end = h.clock->now() + 1000ms;
    h.agent->state(ice::ConnState::Failed);
    // The monitor waits out the grace on the clock.
    ASSERT_TRUE(running.until([&] { return h.clock->next_deadline() == grace_end; }));
    EXPECT_EQ(h.agent->restarts, 0);
    if (viewer_restarts) {
      h.feed(creds(1));
      ASSERT_TRUE(running.until([&] { return h.snapshot().applied_generation == 1; }));
    }
    h.clock->advance(1000ms);
    // The monitor is back waiting for states, and whatever the host did is done.
    ASSERT_TRUE(running.until([&] { return h.clock->sleepers() == 1 && h.agent->restarts == 1; }, 2s))
        << h.clock->sleepers() << " " << h.agent->restarts;
    using Sent = std::vector<std::pair<SignalKind, std::uint64_t>>;
    const auto want = viewer_restarts ? Sent{{SignalKind::Answer, 1}} : Sent{{SignalKind::Offer, 1}};
    EXPECT_TRUE(running.until([&] { return h.sent_creds() == want; }, 2s)) << h.sent_creds().size();
    EXPECT_EQ(h.created.shared->local_generation(), 1u);
  }
}

TEST(IceShared, RestartRequestWaitsForRoomInAFullQueue) {
  // The relay filled the signalling loop's queue with peer messages; the
  // monitor's restart request still gets in once the loop takes some.
  Harness h(false);
  for (std::size_t i = 0; i < kIceEventQueue + 10; ++i) h.feed_raw(SignalKind::Offer, Bytes{0xff});
  rt::TaskGroup tasks(h.rt.executor());
  tasks.spawn(h.created.shared->relay_loop());
  ASSERT_TRUE(testing::eventually([&] { return h.snapshot().queued_events == kIceEventQueue; }));
  tasks.spawn(h.created.shared->path_lost());
  tasks.spawn(h.created.shared->signal_loop());
  using Sent = std::vector<std::pair<SignalKind, std::uint64_t>>;
  EXPECT_TRUE(testing::eventually([&] { return h.sent_creds() == Sent{{SignalKind::Offer, 1}}; }));
  EXPECT_EQ(h.agent->restarts, 1);
  h.sig->incoming.close();
  tasks.cancel();
  h.rt.block_on(tasks.join());
}

TEST(IceShared, PathWatchSendsKeepAlivesAndRestartsOnSilence) {
  // Keep-alives every 500 ms, looks every 100 ms: 1500 ms without anything
  // from the peer is a lost path, told to the monitor at once (which
  // restarts again after each quiet period while it lasts); datagrams
  // coming again end it.
  Harness h(false, IceTimings{5000ms, 1000ms});
  Running running(h);
  running.tasks.spawn(h.created.shared->watch_path(500ms, 1500ms));
  h.agent->state(ice::ConnState::Connected);
  const rt::Instant start = h.clock->now();
  // Moves the clock one look at a time, each time until the monitor and
  // the watch sleep again.
  auto looks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      h.clock->advance(100ms);
      if (!running.asleep(2)) return false;
    }
    return true;
  };
  ASSERT_TRUE(running.asleep(2));
  ASSERT_TRUE(looks(5));
  EXPECT_EQ(h.agent->keepalives, 2);
  h.created.shared->heard();  // after the look at 500 ms
  ASSERT_TRUE(looks(15));
  EXPECT_EQ(h.agent->restarts, 0) << "lost before 1500 ms of silence";
  ASSERT_TRUE(looks(1));
  ASSERT_TRUE(running.until([&] { return h.agent->restarts == 1; }));
  EXPECT_EQ(h.clock->now() - start, 2100ms);
  // Still silent a quiet period later: once more.
  ASSERT_TRUE(looks(50));
  ASSERT_TRUE(running.until([&] { return h.agent->restarts == 2; }));
  // The peer is heard again: no more restarts while it stays so.
  for (int i = 0; i < 60; ++i) {
    h.created.shared->heard();
    ASSERT_TRUE(looks(1));
  }
  EXPECT_EQ(h.agent->restarts, 2);
  EXPECT_EQ(h.agent->keepalives, 27);  // one every 500 ms over 13.1 s
  using Sent = std::vector<std::pair<SignalKind, std::uint64_t>>;
  EXPECT_EQ(h.sent_creds(), (Sent{{SignalKind::Offer, 1}, {SignalKind::Offer, 2}}));
}

TEST(IceShared, PathWatchTakesAClockJumpForOneLook) {
  // A test's clock that jumps far ahead is one look without news, not a
  // silence of the whole jump.
  Harness h(false, IceTimings{5000ms, 1000ms});
  Running running(h);
  running.tasks.spawn(h.created.shared->watch_path(500ms, 1500ms));
  h.agent->state(ice::ConnState::Connected);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(running.asleep(2));
    h.created.shared->heard();
    h.clock->advance(60s);
  }
  ASSERT_TRUE(running.asleep(2));
  EXPECT_EQ(h.agent->restarts, 0);
}

}  // namespace
}  // namespace varko::transport
