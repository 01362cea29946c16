// Whole sessions over the real transport: ICE with libnice through an
// in-memory signalling relay (host candidates, or only a coturn relay on
// loopback), QUIC with the device keys, a lease sealed by the test service
// key and verified by the signalling client's guard, whose watchdog ends the
// session when the lease runs out.
#include <gtest/gtest.h>

#include "../../varko-signal-client/tests/support.hpp"
#include "../../varko-transport/tests/ice/coturn.hpp"
#include "../../varko-transport/tests/ice/fakes.hpp"
#include "session_harness.hpp"
#include "varko/core/guarded_lease.hpp"
#include "varko/signal/lease_guard.hpp"
#include "varko/transport/ice_establish.hpp"

namespace varko::core {
namespace {

using namespace testing;
namespace st = signal::testing;
using transport::IceServer;
using varko::testing::Coturn;
using Phase = SessionStatus::Phase;

transport::TransportTuning loopback_tuning() {
  transport::TransportTuning t;
  t.local_addresses = {"127.0.0.1"};
  // A lost path shows within seconds rather than the default 30 s.
  t.quic_idle_timeout = std::chrono::milliseconds(3000);
  t.quic_keepalive = std::chrono::milliseconds(500);
  return t;
}

class RealTransport : public ::testing::Test {
 protected:
  rt::Runtime rt{4, 2};
  st::TestTime time;
  std::shared_ptr<signal::SharedKeyRing> ring = st::make_ring();
  device::DeviceKeyHandle viewer_key = st::device_key(0x31);
  device::DeviceKeyHandle host_key = st::device_key(0x32);
  transport::LocalIdentityHandle viewer_id = *transport::LocalIdentity::create(viewer_key);
  transport::LocalIdentityHandle host_id = *transport::LocalIdentity::create(host_key);
  std::shared_ptr<TestFactory> factory = std::make_shared<TestFactory>();
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(st::kWall);

  void TearDown() override {
    EXPECT_EQ(tasks_left(rt), 0u);
    EXPECT_EQ(signal::LeaseGuard::running_watchdogs(), 0u);
  }

  proto::Lease lease(bool relay_only) const {
    auto l = st::make_lease("s-real", viewer_key->dev_id(), host_key->dev_id(), st::kWall, st::kWall + 60);
    l.vfp = Bytes(viewer_id->fingerprint().bytes.begin(), viewer_id->fingerprint().bytes.end());
    l.hfp = Bytes(host_id->fingerprint().bytes.begin(), host_id->fingerprint().bytes.end());
    l.relay_only = relay_only;
    l.clipboard = true;
    return l;
  }

  // A session whose two ends set up ICE and QUIC the way two devices do,
  // with the host's lease held by a real guard.
  RunningSession start(const proto::Lease& l, std::vector<IceServer> ice) {
    auto sealed = st::sig_key().seal(l);
    auto guard = signal::LeaseGuard::create(signal::LeaseVerifier(host_key->dev_id(), ring),
                                            time.signed_clock(host_key, ring), l.sid, sealed,
                                            signal::GuardRuntime{rt.executor(), time.timers});
    EXPECT_TRUE(guard.ok()) << (guard.ok() ? "" : text(guard.error()));
    auto vs = std::make_shared<transport::testing::MemorySignaling>(rt.executor());
    auto hs = std::make_shared<transport::testing::MemorySignaling>(rt.executor());
    transport::testing::MemorySignaling::link(vs, hs);
    auto ex = rt.executor();
    auto connector = [ex](proto::Lease lease, bool host, transport::LocalIdentityHandle id,
                          std::shared_ptr<transport::testing::MemorySignaling> sig,
                          std::vector<IceServer> servers) -> Connector {
      return [=]() -> rt::Task<Result<transport::SessionHandle, transport::TransportError>> {
        auto params = transport::params_from_lease(lease, host, id->fingerprint(), servers);
        if (!params) co_return err(params.error());
        co_return co_await transport::establish(ex, std::move(*params), id, sig, loopback_tuning());
      };
    };
    SessionSetup s;
    s.rt = &rt;
    s.factory = factory;
    s.signed_now = now;
    s.lease = l;
    s.host_connect = connector(l, true, host_id, hs, ice);
    s.viewer_connect = connector(l, false, viewer_id, vs, ice);
    auto r = start_session_with(std::move(s), std::make_shared<GuardedLease>(std::move(*guard)));
    return r;
  }

  RunningSession start_session_with(SessionSetup s, SessionLeaseHandle guard) {
    s.guard = std::move(guard);
    return start_session(std::move(s));
  }

  std::pair<CloseCause, CloseCause> finish(RunningSession& r) {
    EXPECT_EQ(r.host_cause.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(r.viewer_cause.wait_for(20s), std::future_status::ready);
    auto h = r.host_cause.get();
    auto v = r.viewer_cause.get();
    r.lease.reset();
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while ((tasks_left(rt) != 0 || signal::LeaseGuard::running_watchdogs() != 0) &&
           std::chrono::steady_clock::now() < limit) {
      rt.block_on(rt::system_clock()->sleep_for(5ms));
    }
    EXPECT_TRUE(wait_video_pumps_idle(5000ms)) << "video pump threads left: " << live_video_pumps();
    return {h, v};
  }

  static std::vector<IceServer> turn(const Coturn& c) { return {IceServer{{c.udp_url()}, Coturn::kUser, Coturn::kPassword}}; }
};

TEST_F(RealTransport, HostCandidatesVideoInputAndTheViewersBye) {
  auto r = start(lease(false), {});
  ASSERT_TRUE(r.viewer_services->wait_phase(Phase::Active));
  ASSERT_TRUE(wait_until(r.sink->mu, r.sink->cv, [&] { return r.sink->frames >= 30; }));
  EXPECT_FALSE(r.sink->out_of_order);
  EXPECT_EQ(r.viewer_services->last().path, PathKind::Direct);
  auto sent = rt.block_on(r.viewer->send_input(peer::InputMsg(peer::Text{"hola"})));
  EXPECT_TRUE(sent.ok());
  auto figures = r.viewer->link().read();
  ASSERT_TRUE(figures);
  EXPECT_GT(figures->rx_bytes, 0u);
  r.viewer->close();
  auto [h, v] = finish(r);
  EXPECT_EQ(h, CloseCause::peer_closed("bye"));
  EXPECT_EQ(v, CloseCause::local("user"));
  EXPECT_FALSE(r.viewer->link().read()) << "the probe lets go at the end";
}

TEST_F(RealTransport, LeaseRunsOutWhileRelayed) {
  std::string why;
  auto relay = Coturn::start({}, &why);
  ASSERT_TRUE(relay) << why;
  auto r = start(lease(true), turn(*relay));
  ASSERT_TRUE(r.viewer_services->wait_phase(Phase::Active));
  EXPECT_EQ(r.viewer_services->last().path, PathKind::Relay);
  ASSERT_TRUE(wait_until(r.sink->mu, r.sink->cv, [&] { return r.sink->frames >= 10; }));
  time.advance(std::chrono::seconds(61));  // the guard's watchdog sees the lease run out
  auto [h, v] = finish(r);
  EXPECT_EQ(h, CloseCause::lease_expired());
  EXPECT_EQ(v, CloseCause::peer_closed("lease"));
}

TEST_F(RealTransport, StoppingTheRelayEndsBothSidesWithATransportCause) {
  std::string why;
  auto relay = Coturn::start({}, &why);
  ASSERT_TRUE(relay) << why;
  auto r = start(lease(true), turn(*relay));
  ASSERT_TRUE(wait_until(r.sink->mu, r.sink->cv, [&] { return r.sink->frames >= 10; }));
  relay->stop();
  auto [h, v] = finish(r);
  EXPECT_EQ(h.kind, CloseCause::Kind::Transport) << to_string(h);
  EXPECT_EQ(v.kind, CloseCause::Kind::Transport) << to_string(v);
  EXPECT_EQ(r.host_services->ends, std::vector<std::string>{"error"});
  EXPECT_EQ(r.viewer_services->ends, std::vector<std::string>{"error"});
}

}  // namespace
}  // namespace varko::core
