// Two ICE agents on this machine, every candidate on loopback, find each
// other directly, through a TURN relay over UDP, and through TURN over TCP
// via the bridge; restarts move them to another path when the relay dies.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../release.hpp"
#include "coturn.hpp"
#include "fakes.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/ice_connection.hpp"

namespace varko::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using varko::testing::Coturn;
using testing::MemorySignaling;
using Clock = std::chrono::steady_clock;

// Runs a coroutine on `ex` and waits for its result on this thread.
template <class Ex, class T>
T wait_for(const Ex& ex, asio::awaitable<T> aw) {
  std::promise<std::optional<T>> p;
  auto f = p.get_future();
  // Through an optional, since T need not be default-constructible.
  auto wrapped = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
  asio::co_spawn(ex, wrapped(std::move(aw)), [&p](std::exception_ptr e, std::optional<T> v) {
    if (e) std::rethrow_exception(e);
    p.set_value(std::move(v));
  });
  return std::move(*f.get());
}

class IcePath : public ::testing::Test {
 protected:
  IcePath() : work_(io_.get_executor()), runner_([this] { io_.run(); }) {}
  ~IcePath() override {
    end_sides();
    work_.reset();
    io_.stop();
    runner_.join();
  }

  // Sessions end: the relay stops delivering, the connections go, and the
  // tasks they cancelled finish.
  void end_sides() {
    for (auto* side : {viewer_.get(), host_.get()}) {
      if (!side) continue;
      side->sig->incoming.close();
      side->conn.reset();
    }
    settle();
    viewer_.reset();
    host_.reset();
  }

  // Lets everything already posted to the loop run.
  void settle() {
    for (int i = 0; i < 3; ++i) asio::post(io_, asio::use_future).get();
  }

  static TransportTuning loopback_tuning() {
    TransportTuning t;
    t.local_addresses = {"127.0.0.1"};
    return t;
  }

  // Changes of a side's selected pair, counted by the agent's callback; a
  // test can wait for the next one.
  struct PairChanges {
    std::mutex mu;
    std::condition_variable changed;
    int n = 0;
    void add() {
      std::lock_guard lock(mu);
      ++n;
      changed.notify_all();
    }
    int load() {
      std::lock_guard lock(mu);
      return n;
    }
    // Waits until there were more than `seen` changes or `deadline` passed;
    // the count then.
    int wait_past(int seen, Clock::time_point deadline) {
      std::unique_lock lock(mu);
      changed.wait_until(lock, deadline, [&] { return n > seen; });
      return n;
    }
  };

  struct Side {
    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<MemorySignaling> sig;
    std::unique_ptr<IceConnection> conn;
    std::shared_ptr<PairChanges> pair_changes = std::make_shared<PairChanges>();
  };

  std::unique_ptr<Side> make_side(bool is_host, bool relay_only, std::vector<IceServer> servers,
                                  const TransportTuning& tuning, IceTimings timings = {},
                                  rt::ClockHandle clock = rt::system_clock()) {
    auto side = std::make_unique<Side>(Side{asio::make_strand(io_), nullptr, nullptr});
    side->sig = std::make_shared<MemorySignaling>(side->strand);
    IceParams p{is_host, relay_only, std::move(servers), [c = side->pair_changes] { c->add(); }};
    auto opened = wait_for(side->strand, IceConnection::open(side->strand, std::move(p), side->sig, tuning, timings,
                                                             std::move(clock)));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : text(opened.error()));
    if (opened) side->conn = std::move(*opened);
    return side;
  }

  // Both sides connect at once, the way two devices do.
  void connect_both(std::vector<IceServer> servers, bool relay_only, const TransportTuning& tuning,
                    IceTimings timings = {}) {
    viewer_ = make_side(false, relay_only, servers, tuning, timings);
    host_ = make_side(true, relay_only, servers, tuning, timings);
    ASSERT_TRUE(viewer_->conn && host_->conn);
    MemorySignaling::link(viewer_->sig, host_->sig);
    auto h = std::async(std::launch::async, [&] { return wait_for(host_->strand, host_->conn->connect(20s)); });
    auto vr = wait_for(viewer_->strand, viewer_->conn->connect(20s));
    auto hr = h.get();
    ASSERT_TRUE(vr.ok()) << text(vr.error());
    ASSERT_TRUE(hr.ok()) << text(hr.error());
  }

  // A datagram from one side reaches the other.
  static bool carries(Side& from, Side& to, const std::string& what, std::chrono::milliseconds limit = 3s) {
    const Bytes payload(what.begin(), what.end());
    const auto deadline = Clock::now() + limit;
    auto clock = rt::system_clock();
    while (Clock::now() < deadline) {
      (void)from.conn->send(payload);
      auto got = wait_for(to.strand, rt::with_timeout(*clock, 100ms, to.conn->incoming().receive()));
      if (got && *got && **got == payload) return true;
    }
    return false;
  }

  // A batch of datagrams of mixed sizes, sent in one call, arrives whole and
  // in order (on a direct pair the batch goes out as segmented sends).
  static void carries_batch(Side& from, Side& to) {
    std::vector<Bytes> sent;
    for (std::size_t size : {1400, 1400, 1400, 700, 1200, 1200, 1300, 1300, 1300, 1300, 20, 1400}) {
      Bytes d(size);
      for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(sent.size() * 31 + i);
      sent.push_back(std::move(d));
    }
    const std::vector<ByteView> views(sent.begin(), sent.end());
    ASSERT_EQ(from.conn->send_batch(views), sent.size());
    auto clock = rt::system_clock();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto got = wait_for(to.strand, rt::with_timeout(*clock, 3s, to.conn->incoming().receive()));
      ASSERT_TRUE(got && *got) << "datagram " << i;
      EXPECT_EQ(**got, sent[i]) << "datagram " << i;
    }
  }

  // Once both watch their path, each side's keep-alives reach the other with
  // nothing else sent, and none of them reaches the datagram queue.
  void keepalives_arrive() {
    viewer_->conn->start_monitor();
    host_->conn->start_monitor();
    for (auto* side : {viewer_.get(), host_.get()}) {
      const auto& heard = side->conn->shared()->heard_count();
      const auto first = heard->load();
      EXPECT_TRUE(testing::eventually([&] { return heard->load() > first; })) << "a keep-alive came";
      EXPECT_EQ(side->conn->incoming().size(), 0u);
    }
  }

  static std::vector<IceServer> turn_servers(const std::vector<std::string>& urls) {
    return {IceServer{urls, Coturn::kUser, Coturn::kPassword}};
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::unique_ptr<Side> viewer_;
  std::unique_ptr<Side> host_;
};

TEST_F(IcePath, HostCandidates) {
  connect_both({}, false, loopback_tuning());
  auto pair = viewer_->conn->selected_pair();
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->relayed());
  EXPECT_TRUE(carries(*viewer_, *host_, "del visor"));
  EXPECT_TRUE(carries(*host_, *viewer_, "del anfitrión"));
  EXPECT_GE(viewer_->pair_changes->load(), 1);
  carries_batch(*viewer_, *host_);
  keepalives_arrive();
}

TEST_F(IcePath, TurnOverUdpRelayOnly) {
  std::string why;
  auto turn = Coturn::start({}, &why);
  ASSERT_TRUE(turn) << why;
  connect_both(turn_servers({turn->udp_url()}), true, loopback_tuning());
  for (auto* side : {viewer_.get(), host_.get()}) {
    auto pair = side->conn->selected_pair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local_type, ice::CandidateType::Relay);
    EXPECT_TRUE(turn->relays(pair->local_addr)) << pair->local_addr;
  }
  EXPECT_TRUE(carries(*viewer_, *host_, "por el relé"));
  EXPECT_TRUE(carries(*host_, *viewer_, "de vuelta"));
  carries_batch(*host_, *viewer_);
  keepalives_arrive();
}

TEST_F(IcePath, TurnOverTcpThroughTheBridge) {
  std::string why;
  auto turn = Coturn::start({.udp = false, .tcp = true}, &why);  // no UDP path to the server at all
  ASSERT_TRUE(turn) << why;
  connect_both(turn_servers({turn->tcp_url()}), true, loopback_tuning());
  for (auto* side : {viewer_.get(), host_.get()}) {
    auto pair = side->conn->selected_pair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local_type, ice::CandidateType::Relay);
    EXPECT_TRUE(turn->relays(pair->local_addr)) << pair->local_addr;
  }
  EXPECT_TRUE(carries(*viewer_, *host_, "por TCP"));
  EXPECT_TRUE(carries(*host_, *viewer_, "y de vuelta"));
}

TEST_F(IcePath, EndedSessionsLeaveNoAllocationOnTheRelay) {
  // Each side's agent releases its relay allocation when its connection
  // closes, instead of leaving it to expire; over TCP, closing the bridge's
  // connection releases it too.
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TURN over TCP" : "TURN over UDP");
    std::string why;
    auto turn = Coturn::start({.log_sessions = true}, &why);
    ASSERT_TRUE(turn) << why;
    // Agents of earlier tests in this process may still be releasing theirs.
    ASSERT_TRUE(testing::eventually([&] { return ice::running_agent_threads() == 0; }));
    connect_both(turn_servers({tcp ? turn->tcp_url() : turn->udp_url()}), true, loopback_tuning());
    EXPECT_EQ(turn->allocations().live(), 2);
    viewer_->conn->close();
    host_->conn->close();
    EXPECT_TRUE(testing::eventually([&] { return turn->allocations().live() == 0; }))
        << "live allocations: " << turn->allocations().live();
    EXPECT_EQ(turn->allocations().made, 2);
    EXPECT_TRUE(testing::eventually([&] { return ice::running_agent_threads() == 0; }));
    end_sides();
  }
}

TEST_F(IcePath, PathMovesToAnotherRelayWhenTheSelectedOneDies) {
  std::string why;
  auto a = Coturn::start({}, &why);
  ASSERT_TRUE(a) << why;
  auto b = Coturn::start({.udp = true, .tcp = true, .ip = "127.0.0.2"}, &why);
  ASSERT_TRUE(b) << why;
  connect_both(turn_servers({a->udp_url(), b->udp_url()}), true, loopback_tuning(), IceTimings{2s, 300ms});
  viewer_->conn->start_monitor();
  host_->conn->start_monitor();
  ASSERT_TRUE(carries(*viewer_, *host_, "antes"));

  const auto before = viewer_->conn->selected_pair();
  ASSERT_TRUE(before);
  auto& dying = a->relays(before->local_addr) ? a : b;
  auto& staying = a->relays(before->local_addr) ? b : a;
  const int changes = viewer_->pair_changes->load();
  dying->stop();

  // Either the agent moves to its other working pair by itself, or the path
  // watch finds the peer silent (1.5 s) and the monitor restarts ICE; either
  // way the new pair runs through the other relay. Each change of the
  // selected pair is looked at as it happens.
  const auto deadline = Clock::now() + 60s;
  bool moved = false;
  for (int seen = changes; !moved;) {
    const int now_seen = viewer_->pair_changes->wait_past(seen, deadline);
    if (now_seen == seen) break;  // no further change in time
    seen = now_seen;
    auto now = viewer_->conn->selected_pair();
    moved = now && staying->relays(now->local_addr) && carries(*viewer_, *host_, "después", 10s);
  }
  ASSERT_TRUE(moved) << "pair changes: " << viewer_->pair_changes->load() - changes;
  EXPECT_TRUE(carries(*host_, *viewer_, "y de vuelta"));
  EXPECT_EQ(viewer_->conn->shared()->local_generation(), host_->conn->shared()->local_generation());
}

TEST_F(IcePath, RestartMovesBothSidesToTheNextGeneration) {
  // What the monitor does on a lost path, here on a live one: the viewer
  // restarts at once, the host follows, and the path comes back.
  connect_both({}, false, loopback_tuning());
  viewer_->conn->start_monitor();
  host_->conn->start_monitor();
  const int changes = viewer_->pair_changes->load();
  wait_for(viewer_->strand, [](std::shared_ptr<IceShared> s) -> asio::awaitable<int> {
    co_await s->path_lost();
    co_return 0;
  }(viewer_->conn->shared()));
  EXPECT_TRUE(testing::eventually([&] {
    return viewer_->conn->shared()->local_generation() == 1 && host_->conn->shared()->local_generation() == 1 &&
           viewer_->pair_changes->load() != changes;
  }));
  EXPECT_EQ(host_->conn->shared()->local_generation(), 1u);
  EXPECT_GT(viewer_->pair_changes->load(), changes);
  EXPECT_TRUE(carries(*viewer_, *host_, "tras el reinicio"));
  EXPECT_TRUE(carries(*host_, *viewer_, "y de vuelta"));
}

TEST_F(IcePath, TheAgentGetsTheFirstStunServerThatAnswers) {
  // The agent takes one STUN server: a closed port and a server that never
  // answers before the working one must not take its place.
  std::string why;
  auto turn = Coturn::start({}, &why);
  ASSERT_TRUE(turn) << why;
  asio::ip::udp::socket silent(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket closed(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto url_of = [](const asio::ip::udp::socket& s) {
    return "stun:127.0.0.1:" + std::to_string(s.local_endpoint().port());
  };
  const std::string closed_url = url_of(closed), silent_url = url_of(silent);
  closed.close();
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::uint16_t port;  // of the one STUN server left
  };
  const Case cases[] = {
      {"closed, silent, answering", {closed_url, silent_url, turn->stun_url()}, turn->port()},
      {"answering first", {turn->stun_url(), silent_url}, turn->port()},
      {"none answers", {closed_url, silent_url}, 0},
  };
  auto strand = asio::make_strand(io_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = wait_for(strand, ice::prepare({IceServer{c.urls, "", ""}}, false, loopback_tuning()));
    std::vector<std::uint16_t> stun_ports;
    for (const auto& u : setup.urls) stun_ports.push_back(u.port);
    if (c.port != 0) {
      EXPECT_EQ(stun_ports, std::vector<std::uint16_t>{c.port});
    } else {
      EXPECT_EQ(stun_ports.size(), 2u) << "left as it was";
    }
  }
}

TEST_F(IcePath, RelayOnlyWithoutTurnCreatesNoAgent) {
  auto strand = asio::make_strand(io_);
  auto sig = std::make_shared<MemorySignaling>(strand);
  IceParams p{false, true, {IceServer{{"stun:127.0.0.1:3478"}, "", ""}}, {}};
  auto r = wait_for(strand, IceConnection::open(strand, std::move(p), sig, loopback_tuning()));
  sig->incoming.close();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TransportError::relay_only_without_turn());
}

TEST_F(IcePath, EveryEndOfTheConnectStepReleasesEverything) {
  // A peer that never answers: the step ends by its time limit (on a fake
  // clock), by cancellation, or at once when signalling ends; dropping the
  // connection then lets the agent's thread, every task and every socket go.
  enum class End { TimeLimit, Cancelled, SignallingEnded };
  struct Case {
    const char* name;
    End end;
  };
  const void* context = &static_cast<asio::execution_context&>(io_);
  // Agents of earlier tests in this process may still be releasing their
  // relays, with their sockets.
  ASSERT_TRUE(testing::eventually([&] { return ice::running_agent_threads() == 0; }));
  const std::size_t sockets_before = testing::open_sockets();
  const std::size_t threads_before = ice::running_agent_threads();
  for (const Case c : {Case{"time limit", End::TimeLimit}, Case{"cancelled", End::Cancelled},
                       Case{"signalling ended", End::SignallingEnded}}) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<rt::FakeClock>();
    auto side = make_side(false, false, {}, loopback_tuning(), {}, clock);
    ASSERT_TRUE(side->conn);
    EXPECT_EQ(ice::running_agent_threads(), threads_before + 1);
    auto done = std::make_shared<std::promise<Result<void, TransportError>>>();
    auto fut = done->get_future();
    auto* conn = side->conn.get();
    {
      rt::TaskGroup task(side->strand);
      task.spawn([](IceConnection* cn, auto d) -> asio::awaitable<void> {
        d->set_value(co_await cn->connect(300ms));
      }(conn, done));
      // The step waits for the peer's credentials, on the clock.
      ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
      switch (c.end) {
        case End::TimeLimit: {
          clock->advance(300ms);
          auto r = fut.get();
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(text(r.error()), "tiempo agotado: establecer la sesión");
          break;
        }
        case End::Cancelled:
          task.cancel();
          ASSERT_TRUE(testing::eventually([&] { return task.running() == 0; }));
          EXPECT_EQ(clock->sleepers(), 0u);
          break;
        case End::SignallingEnded: {
          side->sig->incoming.close();
          auto r = fut.get();
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(text(r.error()), "el par violó el protocolo: signaling cerró sin credenciales del par");
          break;
        }
      }
    }
    side->sig->incoming.close();
    side->conn.reset();
    EXPECT_TRUE(testing::eventually([&] {
      return ice::running_agent_threads() == threads_before && rt::running_tasks_of(context) == 0 &&
             testing::open_sockets() == sockets_before;
    })) << "agent threads " << ice::running_agent_threads() << ", tasks " << rt::running_tasks_of(context)
        << ", sockets " << testing::open_sockets() << " (before " << sockets_before << ")";
  }
}

TEST(DatagramSocketAddress, ParsesWhatTheAgentWrites) {
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true, 5000},      {"[::1]:65535", true, 65535},  {"127.0.0.1:65536", false, 0},
      {"127.0.0.1:99999999999", false, 0}, {"127.0.0.1:", false, 0},      {"127.0.0.1:12a", false, 0},
      {"127.0.0.1", false, 0},             {"host:80", false, 0},         {"127.0.0.1:-1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = parse_socket_address(c.text);
    ASSERT_EQ(ep.has_value(), c.ok);
    if (ep) {
      EXPECT_EQ(ep->port(), c.port);
    }
  }
}

}  // namespace
}  // namespace varko::transport
