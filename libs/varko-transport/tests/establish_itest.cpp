// Whole transport sessions set up the way two devices do it: ICE through an
// in-memory signalling relay (directly, through TURN over UDP, through TURN
// over TCP with a coturn on loopback), then QUIC with pinned certificates and
// the proof exchange, carrying a stream and datagrams both ways.
#include <array>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ice/coturn.hpp"
#include "ice/fakes.hpp"
#include "varko/device/software_key.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/ice_establish.hpp"

namespace varko::transport {
namespace {

using namespace std::chrono_literals;
using K = TransportError::Kind;
using varko::testing::Coturn;
using testing::MemorySignaling;
using Established = Result<SessionHandle, TransportError>;

LocalIdentityHandle make_identity() {
  auto key = device::SoftwareKey::generate();
  EXPECT_TRUE(key.ok());
  auto identity = LocalIdentity::create(std::make_shared<device::SoftwareKey>(std::move(key).value()));
  EXPECT_TRUE(identity.ok());
  return *identity;
}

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

TEST_F(Establish, SilentPeerHitsTheTimeLimit) {
  auto tuning = loopback_tuning();
  tuning.ice_failed_timeout = 300ms;
  auto sig = std::make_shared<MemorySignaling>(rt.executor());
  const auto started = std::chrono::steady_clock::now();
  auto r = rt.block_on(establish(rt.executor(), params(false, {}, false), viewer_id, sig, tuning));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TransportError::of(K::Timeout, "establecer la sesión"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(Establish, CancellingReleasesEverythingAtOnce) {
  // The engine drops an unfinished set-up when the lease ends first: here a
  // limit of 100 ms around a set-up that would wait 20 s for a silent peer.
  auto sig = std::make_shared<MemorySignaling>(rt.executor());
  const auto started = std::chrono::steady_clock::now();
  auto clock = rt::system_clock();
  auto r = rt.block_on(rt::with_timeout(*clock, 100ms,
                                        establish(rt.executor(), params(false, {}, false), viewer_id, sig,
                                                  loopback_tuning())));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(sig->sent_payloads().empty()) << "it had started: credentials went out";
  sig->incoming.close();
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
