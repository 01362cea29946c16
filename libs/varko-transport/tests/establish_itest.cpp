// Whole transport sessions set up the way two devices do it: ICE through an
// in-memory signalling relay (directly, through TURN over UDP, through TURN
// over TCP with a coturn on loopback), then QUIC with pinned certificates and
// the proof exchange, carrying a stream and datagrams both ways.
#include <array>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ice/coturn.hpp"
#include "local_identity.hpp"
#include "release.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/ice_connection.hpp"
#include "ice/fakes.hpp"
#include "varko/device/software_key.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/establish.hpp"

namespace varko::transport {
namespace {

using namespace std::chrono_literals;
using K = TransportError::Kind;
using varko::testing::Coturn;
using testing::MemorySignaling;
using Established = Result<SessionHandle, TransportError>;

using testing::make_identity;

TransportTuning loopback_tuning() {
  TransportTuning t;
  t.local_addresses = {"127.0.0.1"};
  return t;
}

class Establish : public ::testing::Test {
 protected:
  rt::Runtime rt{4, 1};
  LocalIdentityHandle viewer_id = make_identity();
  LocalIdentityHandle host_id = make_identity();

  EstablishParams params(bool host, std::vector<IceServer> ice, bool relay_only) const {
    EstablishParams p;
    p.session = SessionParams{"s-ice", host ? viewer_id->fingerprint() : host_id->fingerprint(), host, relay_only};
    p.ice = std::move(ice);
    return p;
  }

  std::pair<Established, Established> both(EstablishParams viewer, EstablishParams host,
                                           TransportTuning tuning = loopback_tuning()) {
    auto vs = std::make_shared<MemorySignaling>(rt.executor());
    auto hs = std::make_shared<MemorySignaling>(rt.executor());
    MemorySignaling::link(vs, hs);
    auto ex = rt.executor();
    return rt.block_on(rt::both(establish(ex, std::move(viewer), viewer_id, vs, tuning),
                                establish(ex, std::move(host), host_id, hs, tuning)));
  }

  // The control stream and datagrams, both ways.
  void carries(const SessionHandle& viewer, const SessionHandle& host) {
    auto vc = viewer->take_control();
    auto hc = host->take_control();
    ASSERT_TRUE(vc && hc);
    const Bytes hello{'h', 'o', 'l', 'a'};
    const Bytes back{'a', 'd', 'i', 'o', 's'};
    auto exchange = [&]() -> rt::Task<bool> {
      std::array<std::uint8_t, 4> got{};
      std::array<std::uint8_t, 5> got_back{};
      if (!(co_await vc->send.write(hello)).ok()) co_return false;
      if (!(co_await hc->recv.read_exact(got)).ok()) co_return false;
      if (!(co_await hc->send.write(back)).ok()) co_return false;
      if (!(co_await vc->recv.read_exact(got_back)).ok()) co_return false;
      co_return Bytes(got.begin(), got.end()) == hello && Bytes(got_back.begin(), got_back.end()) == back;
    };
    EXPECT_TRUE(rt.block_on(exchange()));

    for (auto [from, to] : {std::pair{viewer, host}, std::pair{host, viewer}}) {
      const Bytes payload{1, 2, 3, 4, 5};
      bool arrived = false;
      for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
        ASSERT_TRUE(from->send_datagram(DatagramChannel::Video, payload).ok());
        auto clock = rt::system_clock();
        auto got = rt.block_on(rt::with_timeout(*clock, 200ms, to->recv_datagram()));
        arrived = got && got->ok() && Bytes((*got)->payload().begin(), (*got)->payload().end()) == payload;
      }
      EXPECT_TRUE(arrived) << (from == viewer ? "viewer to host" : "host to viewer");
    }
  }

  static std::vector<IceServer> turn(const std::string& url) {
    return {IceServer{{url}, Coturn::kUser, Coturn::kPassword}};
  }
};

TEST_F(Establish, WholeSessionsThroughEachPath) {
  std::string why;
  auto udp_turn = Coturn::start({}, &why);
  ASSERT_TRUE(udp_turn) << why;
  auto tcp_turn = Coturn::start({.udp = false, .tcp = true}, &why);
  ASSERT_TRUE(tcp_turn) << why;
  struct Case {
    const char* name;
    std::vector<IceServer> ice;
    bool relay_only;
    std::uint8_t local_kind;  // 0 host, 3 relay
  };
  const Case cases[] = {
      {"host candidates", {}, false, 0},
      {"TURN over UDP, relay only", turn(udp_turn->udp_url()), true, 3},
      {"TURN over TCP through the bridge, relay only", turn(tcp_turn->tcp_url()), true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [v, h] = both(params(false, c.ice, c.relay_only), params(true, c.ice, c.relay_only));
    ASSERT_TRUE(v.ok()) << text(v.error());
    ASSERT_TRUE(h.ok()) << text(h.error());
    auto path = (*v)->path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->local, c.local_kind);
    for (const auto& side : {*v, *h}) {
      EXPECT_GT(side->ice_time(), rt::Duration::zero());
      EXPECT_GT(side->quic_time(), rt::Duration::zero());
      EXPECT_GE(side->total_time(), side->ice_time() + side->quic_time());
    }
    carries(*v, *h);
    for (const auto& [from, to] : {std::pair{*v, *h}, std::pair{*h, *v}}) {
      EXPECT_GT(from->stats().udp_bytes_sent, 0u);
      EXPECT_GT(to->stats().udp_bytes_received, 0u);
    }
    rt.block_on(Session::close(*v));
    rt.block_on(Session::close(*h));
  }
}

TEST_F(Establish, WrongPeerFingerprint) {
  auto viewer = params(false, {}, false);
  viewer.session.peer_fp.bytes[0] ^= 0xff;  // not the host's certificate
  auto tuning = loopback_tuning();
  tuning.ice_failed_timeout = 5s;
  auto [v, h] = both(std::move(viewer), params(true, {}, false), tuning);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, K::PeerFingerprint);
  EXPECT_FALSE(h.ok());
}

TEST_F(Establish, RefusedBeforeAnyNetwork) {
  struct Case {
    const char* name;
    EstablishParams p;
    TransportError want;
  };
  auto self = params(false, {}, false);
  self.session.peer_fp = viewer_id->fingerprint();
  auto no_sid = params(false, {}, false);
  no_sid.session.sid.clear();
  const Case cases[] = {
      {"peer is this device", self, TransportError::of(K::InvalidParams, "el par no puede ser este mismo dispositivo")},
      {"empty sid", no_sid, TransportError::of(K::InvalidParams, "sid vacío")},
      {"relay only with stun only", params(false, {IceServer{{"stun:127.0.0.1:3478"}, "", ""}}, true),
       TransportError::of(K::RelayOnlyWithoutTurn)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = std::make_shared<MemorySignaling>(rt.executor());
    auto r = rt.block_on(establish(rt.executor(), c.p, viewer_id, sig, loopback_tuning()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_TRUE(sig->sent_payloads().empty()) << "nothing was sent";
  }
}

// What a process has running for its sessions, to compare before and after.
struct Running {
  std::size_t agent_threads = 0;
  std::size_t tasks = 0;
  std::size_t sockets = 0;
  friend bool operator==(const Running&, const Running&) = default;
};

class EstablishEnds : public Establish {
 protected:
  // Agents of earlier tests in this process may still be closing.
  void SetUp() override { ASSERT_TRUE(testing::eventually([] { return ice::running_agent_threads() == 0; })); }
  // The viewer's set-up, as a task whose result nobody waits for.
  rt::Task<void> viewer_setup(std::shared_ptr<MemorySignaling> sig) {
    return [](rt::Executor ex, EstablishParams p, LocalIdentityHandle id,
              std::shared_ptr<MemorySignaling> s) -> rt::Task<void> {
      (void)co_await establish(ex, std::move(p), std::move(id), std::move(s), loopback_tuning());
    }(rt.executor(), params(false, {}, false), viewer_id, std::move(sig));
  }
  Running now() {
    return Running{ice::running_agent_threads(), rt::running_tasks_of(&rt.context()), testing::open_sockets()};
  }
  // Everything a session or set-up started has ended (on the agent's thread
  // and the runtime's, so this waits for it, up to a bound).
  void expect_back_to(const Running& before) {
    EXPECT_TRUE(testing::eventually([&] { return now() == before; }))
        << "agent threads " << now().agent_threads << " (before " << before.agent_threads << "), tasks "
        << now().tasks << " (" << before.tasks << "), sockets " << now().sockets << " (" << before.sockets << ")";
  }
};

TEST_F(EstablishEnds, SilentPeerHitsTheTimeLimit) {
  const Running before = now();
  auto tuning = loopback_tuning();
  tuning.ice_failed_timeout = 300ms;
  auto sig = std::make_shared<MemorySignaling>(rt.executor());
  auto r = rt.block_on(establish(rt.executor(), params(false, {}, false), viewer_id, sig, tuning));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TransportError::of(K::Timeout, "establecer la sesión"));
  sig->incoming.close();
  expect_back_to(before);
}

TEST_F(EstablishEnds, CancelledDuringIce) {
  // The engine drops an unfinished set-up when the lease ends first.
  const Running before = now();
  auto sig = std::make_shared<MemorySignaling>(rt.executor());
  {
    rt::TaskGroup setup(rt.executor());
    setup.spawn(viewer_setup(sig));
    ASSERT_TRUE(testing::eventually([&] { return !sig->sent_payloads().empty(); })) << "credentials went out";
    EXPECT_EQ(ice::running_agent_threads(), before.agent_threads + 1);
    setup.cancel();
    ASSERT_TRUE(testing::eventually([&] { return setup.running() == 0; }));
  }
  sig->incoming.close();
  expect_back_to(before);
}

TEST_F(EstablishEnds, SignallingEndsBeforeThePeersCredentials) {
  auto sig = std::make_shared<MemorySignaling>(rt.executor());
  sig->incoming.close();
  auto r = rt.block_on(establish(rt.executor(), params(false, {}, false), viewer_id, sig, loopback_tuning()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "el par violó el protocolo: signaling cerró sin credenciales del par");
}

TEST_F(EstablishEnds, CancelledDuringQuic) {
  // The host's side only does ICE: the viewer's QUIC handshake waits until
  // the set-up is cancelled.
  const Running before = now();
  auto vs = std::make_shared<MemorySignaling>(rt.executor());
  auto hs = std::make_shared<MemorySignaling>(rt.executor());
  MemorySignaling::link(vs, hs);
  auto opened = rt.block_on(
      IceConnection::open(rt.executor(), IceParams{true, false, {}, {}}, hs, loopback_tuning()));
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<IceConnection> host = std::move(*opened);
  {
    rt::TaskGroup tasks(rt.executor());
    std::atomic<bool> host_connected{false};
    tasks.spawn([](IceConnection& h, std::atomic<bool>& done) -> rt::Task<void> {
      done = (co_await h.connect(20s)).ok();
    }(*host, host_connected));
    tasks.spawn(viewer_setup(vs));
    ASSERT_TRUE(testing::eventually([&] { return host_connected.load(); }));
    // The viewer's Initial packets reach the host's ICE: QUIC has begun.
    ASSERT_TRUE(testing::eventually([&] { return host->incoming().size() > 0; }));
    tasks.cancel();
    ASSERT_TRUE(testing::eventually([&] { return tasks.running() == 0; }));
  }
  // The viewer closed its connection on the way out: a close packet follows
  // its Initial packets on the path.
  EXPECT_TRUE(testing::eventually([&] { return host->incoming().size() >= 2; }));
  host.reset();
  vs->incoming.close();
  hs->incoming.close();
  expect_back_to(before);
}

TEST_F(EstablishEnds, SessionsClosedOrDroppedLeaveNothing) {
  const Running before = now();
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "closed" : "dropped");
    auto [v, h] = both(params(false, {}, false), params(true, {}, false));
    ASSERT_TRUE(v.ok() && h.ok());
    SessionHandle viewer = std::move(*v);
    SessionHandle host = std::move(*h);
    auto host_control = host->take_control();
    if (graceful) {
      // Another holder keeps the viewer's session; closing still ends
      // everything under it.
      SessionHandle other = viewer;
      rt.block_on(Session::close(std::move(viewer)));
      EXPECT_EQ(rt.block_on(host->closed()).kind, CloseReason::Kind::Normal);
      EXPECT_FALSE(other->send_datagram(DatagramChannel::Video, Bytes{1}).ok());
      rt.block_on(Session::close(std::move(host)));
      host_control.reset();
      EXPECT_TRUE(testing::eventually([&] { return now().agent_threads == before.agent_threads; }))
          << "the agents stop while a holder remains";
      other.reset();
    } else {
      viewer.reset();
      EXPECT_EQ(rt.block_on(host->closed()).kind, CloseReason::Kind::Normal) << "dropping closes with code 0";
      host_control.reset();
      host.reset();
    }
    expect_back_to(before);
  }
}

TEST(ParamsFromLease, ChecksInOrder) {
  const auto own = Fingerprint{std::array<std::uint8_t, 32>{1}};
  const Bytes own_bytes(own.bytes.begin(), own.bytes.end());
  const Bytes peer(32, 7);
  struct Case {
    const char* name;
    bool is_host;
    Bytes vfp, hfp;
    std::string sid;
    std::optional<TransportError> want;
  };
  const Case cases[] = {
      {"viewer", false, own_bytes, peer, "s", std::nullopt},
      {"host", true, peer, own_bytes, "s", std::nullopt},
      {"own field 31 bytes before comparing", false, Bytes(31, 1), peer, "",
       TransportError::of(K::InvalidParams, "fingerprint de longitud distinta de 32")},
      {"not this device", false, peer, own_bytes, "s", TransportError::of(K::NotForThisDevice)},
      {"empty sid", true, peer, own_bytes, "", TransportError::of(K::InvalidParams, "sid vacío")},
      {"peer field 33 bytes", false, own_bytes, Bytes(33, 7), "s",
       TransportError::of(K::InvalidParams, "fingerprint de longitud distinta de 32")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Lease lease;
    lease.sid = c.sid;
    lease.vfp = c.vfp;
    lease.hfp = c.hfp;
    lease.relay_only = true;
    auto r = params_from_lease(lease, c.is_host, own, {IceServer{{"stun:x"}, "", ""}});
    if (c.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.want);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->session.sid, "s");
    EXPECT_EQ(Bytes(r->session.peer_fp.bytes.begin(), r->session.peer_fp.bytes.end()), peer);
    EXPECT_EQ(r->session.is_host, c.is_host);
    EXPECT_TRUE(r->session.relay_only);
    EXPECT_EQ(r->ice.size(), 1u);
  }
}

}  // namespace
}  // namespace varko::transport
