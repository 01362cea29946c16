// Two signalling clients (two device keys, two state folders) and the
// stand-in's signalling half over real TLS on loopback.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "varko/device/software_key.hpp"
#include "varko/proto/keys.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/rt/testing/eventually.hpp"
#include "varko/service/service.hpp"
#include "varko/service/signal_service.hpp"
#include "varko/signal/signal_client.hpp"
#include "varko/signal/task.hpp"
#include "varko/signal/wss.hpp"

namespace varko::service {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ev = signal::client::ev;
using signal::Error;
using signal::SignalClient;
using signal::Verdict;

std::filesystem::path temp_dir() {
  auto d = std::filesystem::temp_directory_path() /
           ("varko-signal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// Ticks of the signed clock from the test's fake timer clock.
signal::Tick tick_of(rt::Instant at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return signal::Tick{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// One device: its key in its own state folder, its clocks and its client.
struct Device {
  device::DeviceKeyHandle key;
  std::optional<SignalClient> client;
  std::optional<rt::Receiver<signal::client::Event>> events;
  std::uint64_t display_id = 0;
};

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    // The service's clock runs with real time plus whatever the test adds to
    // the fake clock, so that both sides see the same jumps.
    WallClock now = [fake = fake_, start = fake_->now(), wall = system_wall_clock()] {
      return wall() + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(fake->now() - start).count());
    };
    svc_ = Service::start(rt_.executor(), Service::Options{dir_, std::nullopt, std::move(now)});
  }
  void TearDown() override {
    for (auto& d : devices_) {
      d.client.reset();
      d.events.reset();
    }
    group_.reset();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (signal::detail::running_subtasks() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(signal::detail::running_subtasks(), 0u);
    rt_.block_on(svc_->stop());
    EXPECT_EQ(svc_->server().open_connections(), 0u);
    std::filesystem::remove_all(dir_);
  }

  void attach(SignalService::Options options = {}) { sig_ = SignalService::attach(*svc_, std::move(options)); }

  // A device with a key in its own folder, known to the service. With a fake
  // clock its timers and its signed clock move only when the test says.
  Device& add_device(const std::string& name, std::shared_ptr<rt::FakeClock> fake = nullptr,
                     std::vector<proto::Anchor> extra_sig = {}) {
    auto folder = dir_ / name;
    std::filesystem::create_directories(folder);
    Device d;
    d.key = *device::open_device_key(folder);
    d.display_id = sig_->add_device(*d.key);
    extra_sig.insert(extra_sig.begin(), svc_->sig_key().anchor());
    auto ring = std::make_shared<signal::SharedKeyRing>(proto::KeyRing({svc_->root_key().anchor()}).with_sig(extra_sig));
    rings_.push_back(ring);
    auto mono = device::MonotonicClock::open(d.key, folder / "clock.hwm", std::make_unique<device::SystemTimeSource>());
    signal::TimeReadings readings;
    if (fake) readings.tick = [fake] { return tick_of(fake->now()); };
    signal::SignedClock clock(std::move(*mono), ring, readings);
    auto cfg = signal::client::Config::make(sig_->url(), "prueba-1", ring, clock);
    auto pins = tls::parse_pins(svc_->pin());
    auto pinned = tls::Pinned::with(*pins, svc_->ca_file());
    cfg.dialer = signal::wss_dialer(std::move(*pinned));
    if (fake) cfg.timers = fake;
    auto [client, rx] = SignalClient::start(*group_, std::move(cfg), d.key);
    d.client.emplace(std::move(client));
    d.events.emplace(std::move(rx));
    devices_.push_back(std::move(d));
    return devices_.back();
  }

  template <class T>
  T run(rt::Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  template <class T>
  std::future<std::optional<T>> spawn(rt::Task<T> t) {
    return asio::co_spawn(rt_.executor(), rt::detail::optional_of(std::move(t)), asio::use_future);
  }
  template <class E>
  E expect_event(Device& d) {
    auto e = run(rt::with_timeout(*rt::system_clock(), 10s, d.events->receive())).value_or(std::nullopt);
    if (!e) throw std::runtime_error("no llegó ningún evento");
    if (!std::holds_alternative<E>(*e)) throw std::runtime_error("llegó el evento #" + std::to_string(e->index()));
    return std::get<E>(std::move(*e));
  }
  // The End of session `sid`, passing over the ends of other sessions.
  ev::End expect_end(Device& d, const std::string& sid) {
    for (;;) {
      auto e = expect_event<ev::End>(d);
      if (e.sid == sid) return e;
    }
  }
  // The next event of type E, passing over the ends of earlier sessions.
  template <class E>
  E expect_event_after_ends(Device& d) {
    for (;;) {
      auto e = run(rt::with_timeout(*rt::system_clock(), 10s, d.events->receive())).value_or(std::nullopt);
      if (!e) throw std::runtime_error("no llegó ningún evento");
      if (std::holds_alternative<ev::End>(*e)) continue;
      if (!std::holds_alternative<E>(*e)) throw std::runtime_error("llegó el evento #" + std::to_string(e->index()));
      return std::get<E>(std::move(*e));
    }
  }
  void connected(Device& d) {
    auto info = run(d.client->wait_connected(10s));
    ASSERT_TRUE(info.ok()) << text(info.error());
    EXPECT_EQ(info->display_id, d.display_id);
    EXPECT_EQ(info->dev, d.key->dev_id());
    expect_event<ev::Connected>(d);
  }
  signal::Target target_of(const Device& d) { return *signal::Target::parse(std::to_string(d.display_id)); }

  rt::Runtime rt_{2};
  std::optional<rt::TaskGroup> group_{std::in_place, rt_.executor()};
  std::shared_ptr<rt::FakeClock> fake_ = std::make_shared<rt::FakeClock>();
  std::filesystem::path dir_;
  std::unique_ptr<Service> svc_;
  std::shared_ptr<SignalService> sig_;
  std::deque<Device> devices_;
  std::vector<std::shared_ptr<signal::SharedKeyRing>> rings_;  // per device, in order
};

TEST_F(SignalTest, TwoDevicesMeetRelayRenewAndEnd) {
  SignalService::Options options;
  options.ice.push_back(proto::IceServer{{"turn:127.0.0.1:3478?transport=udp"}, "u1", SecretBytes(std::string_view("p1"))});
  attach(std::move(options));
  Device& host = add_device("anfitrion");
  Device& viewer = add_device("visor");
  connected(host);
  connected(viewer);

  auto pending = run(viewer.client->connect(target_of(host), "control"));
  ASSERT_TRUE(pending.ok()) << text(pending.error());
  auto incoming = expect_event<ev::Incoming>(host);
  EXPECT_EQ(incoming.sid, pending->sid);
  EXPECT_EQ(incoming.lease, pending->lease) << "both verified the same lease";
  EXPECT_EQ(pending->lease.viewer, viewer.key->dev_id());
  EXPECT_EQ(pending->lease.host, host.key->dev_id());
  EXPECT_EQ(pending->lease.hfp.size(), 32u);
  EXPECT_EQ(pending->lease.authz, "manual") << "the host asks its user";
  EXPECT_TRUE(incoming.guard.may_continue());
  // Both sides get the service's ICE servers.
  ASSERT_EQ(pending->ice.size(), 1u);
  ASSERT_EQ(incoming.ice.size(), 1u);
  EXPECT_EQ(incoming.ice[0].urls, pending->ice[0].urls);
  EXPECT_EQ(incoming.ice[0].credential.view(), "p1");
  const std::string sid = pending->sid;

  ASSERT_TRUE(run(host.client->authz_result(sid, true, "")).ok());
  // ICE messages both ways.
  ASSERT_TRUE(run(viewer.client->relay(0, sid, {1, 2, 3})).ok());
  auto offer = expect_event<ev::Relayed>(host);
  EXPECT_EQ(offer.kind, 0);
  EXPECT_EQ(offer.data, (proto::Bytes{1, 2, 3}));
  ASSERT_TRUE(run(host.client->relay(1, sid, {4})).ok());
  EXPECT_EQ(expect_event<ev::Relayed>(viewer).kind, 1);
  // A withheld relay never arrives: the next one is the first the host sees.
  SignalService::Faults withhold;
  withhold.withhold_relay = true;
  sig_->set_faults(withhold);
  ASSERT_TRUE(run(viewer.client->relay(2, sid, {9})).ok());
  ASSERT_TRUE(run(viewer.client->alive(sid, "p2p", 1)).ok());  // answered after the relay was taken
  sig_->set_faults({});
  ASSERT_TRUE(run(viewer.client->relay(2, sid, {10})).ok());
  EXPECT_EQ(expect_event<ev::Relayed>(host).data, (proto::Bytes{10}));
  ASSERT_TRUE(run(host.client->alive(sid, "p2p", 1000)).ok());
  ASSERT_TRUE(run(viewer.client->alive(sid, "p2p", 1000)).ok());

  // A renewal replaces the guard's lease; a warning reaches both.
  const std::uint64_t old_exp = incoming.guard.lease().exp;
  fake_->advance(10s);  // the service's clock moves on; the devices' clocks are real
  ASSERT_TRUE(sig_->renew(sid));
  auto renewed = expect_event<ev::Renewed>(host);
  EXPECT_GT(renewed.lease.exp, old_exp);
  EXPECT_EQ(incoming.guard.lease().exp, renewed.lease.exp);
  EXPECT_EQ(incoming.guard.verdict(), Verdict::valid(renewed.lease.exp));
  EXPECT_EQ(expect_event<ev::Renewed>(viewer).lease.exp, renewed.lease.exp);
  ASSERT_TRUE(sig_->warn(sid, 30));
  EXPECT_EQ(expect_event<ev::Warn>(host).ends_in_s, 30u);
  EXPECT_EQ(expect_event<ev::Warn>(viewer).ends_in_s, 30u);

  ASSERT_TRUE(run(viewer.client->end(sid, "user")).ok());
  auto end = expect_event<ev::End>(host);
  EXPECT_EQ(end.reason, "user");
  EXPECT_EQ(incoming.guard.verdict(), Verdict::closed("user"));
  EXPECT_EQ(sig_->sessions(), 0u);
}

TEST_F(SignalTest, AHostWithUnattendedAccessAdmitsByPassword) {
  attach(SignalService::Options{});
  Device& host = add_device("anfitrion");
  Device& viewer = add_device("visor");
  connected(host);
  connected(viewer);
  // Switched on through the API after both devices said HELLO.
  svc_->with_state([&](State& s) { s.devices.at(host.key->dev_id()).unattended = true; });
  auto pending = run(viewer.client->connect(target_of(host), "control"));
  ASSERT_TRUE(pending.ok()) << text(pending.error());
  EXPECT_EQ(pending->lease.authz, "password");
  EXPECT_EQ(expect_event<ev::Incoming>(host).lease.authz, "password");
}

TEST_F(SignalTest, RefusalsOfTheService) {
  attach();
  Device& host = add_device("anfitrion");
  Device& viewer = add_device("visor");
  Device& offline = add_device("apagado");
  // Signed in, then stopped: nothing of it is still on its way to the
  // service. It is offline once the service has let it go.
  connected(offline);
  offline.client->shutdown();
  connected(host);
  connected(viewer);
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (sig_->connections() != 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(sig_->connections(), 2u);

  auto unknown = run(viewer.client->connect(*signal::Target::parse("999 999 999"), "view"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(text(unknown.error()), "signaling respondió TARGET_NOT_FOUND");
  auto off = run(viewer.client->connect(target_of(offline), "view"));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(text(off.error()), "signaling respondió TARGET_OFFLINE");
  SignalService::Faults limited_fault;
  limited_fault.refuse_next_connect = std::pair{std::string("RATE_LIMITED"), std::uint64_t{30}};
  sig_->set_faults(limited_fault);
  auto limited = run(viewer.client->connect(target_of(host), "view"));
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().server.retry_after, 30u);
  EXPECT_EQ(text(limited.error()), "signaling respondió RATE_LIMITED");
  EXPECT_EQ(run(viewer.client->alive("ses_nada", "none", 0)).error().server.code.kind,
            signal::ErrorCode::Kind::SessionNotFound);

  // The host refuses: the viewer learns it as the end of the session.
  sig_->set_faults({});
  auto pending = run(viewer.client->connect(target_of(host), "view"));
  ASSERT_TRUE(pending.ok());
  auto incoming = expect_event<ev::Incoming>(host);
  ASSERT_TRUE(run(host.client->authz_result(pending->sid, false, "")).ok());
  EXPECT_EQ(incoming.guard.verdict(), Verdict::closed("rejected"));
  EXPECT_EQ(expect_event<ev::End>(viewer).reason, "rejected");
}

TEST_F(SignalTest, LeasesThatDoNotVerifyMakeNoSession) {
  attach();
  Device& host = add_device("anfitrion");
  Device& viewer = add_device("visor");
  connected(host);
  connected(viewer);

  // Sealed with a key nobody trusts: both sides refuse it.
  SignalService::Faults unknown_key;
  unknown_key.unknown_lease_key = true;
  sig_->set_faults(unknown_key);
  auto refused = run(viewer.client->connect(target_of(host), "control"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Error::Kind::Lease);
  EXPECT_EQ(text(refused.error()), "clave desconocida o revocada: sig-desconocida");
  auto rejected = expect_event<ev::LeaseRejected>(host);
  EXPECT_EQ(rejected.error.kind, signal::LeaseError::Kind::Token);

  // Naming another host: the viewer takes it, the real target refuses it.
  SignalService::Faults foreign_fault;
  foreign_fault.foreign_lease = true;
  sig_->set_faults(foreign_fault);
  auto foreign = run(viewer.client->connect(target_of(host), "control"));
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(text(expect_event_after_ends<ev::LeaseRejected>(host).error), "el lease es para otro equipo");
  // The host told the service "lease_invalid", which ends the viewer's side.
  EXPECT_EQ(expect_end(viewer, foreign->sid).reason, "rejected");
}

TEST_F(SignalTest, LeasesOfARevokedKeyAreRefused) {
  attach();
  Device& host = add_device("anfitrion", nullptr, {sig_->spare_key()});
  Device& viewer = add_device("visor", nullptr, {sig_->spare_key()});
  connected(host);
  connected(viewer);
  // The service's list revokes the spare key on both devices.
  const std::uint64_t now = svc_->now();
  proto::CrlClaims crl{1, {}, {sig_->spare_key().kid}, now, now + 3600, svc_->sig_key().kid(), {}};
  const proto::Bytes list = svc_->sig_key().seal(crl);
  for (auto& ring : rings_) {
    ASSERT_TRUE(ring->write([&](proto::KeyRing& r) { return r.apply_crl(list, now); }).ok());
  }
  SignalService::Faults revoked;
  revoked.revoked_lease_key = true;
  sig_->set_faults(revoked);
  auto refused = run(viewer.client->connect(target_of(host), "control"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(text(refused.error()), "clave revocada por la CRL: sig-reserva");
  EXPECT_EQ(text(expect_event<ev::LeaseRejected>(host).error), "clave revocada por la CRL: sig-reserva");
}

TEST_F(SignalTest, ASecondConnectionOfTheSameDeviceReplacesTheFirst) {
  attach();
  Device& first = add_device("equipo");
  connected(first);
  // The same key, from a second client.
  Device& second = add_device("equipo");
  connected(second);
  auto stopped = expect_event<ev::Stopped>(first);
  EXPECT_EQ(stopped.reason.kind, signal::client::StopReason::Kind::Replaced);
  EXPECT_EQ(run(first.client->alive("s", "none", 0)).error().kind, Error::Kind::NotConnected)
      << "parked: requests fail at once";
}

TEST_F(SignalTest, WatchdogEndsHostedSessionsAtExpAndAtAbsExp) {
  // Leases of 60 s with an absolute end at 40 s for the second case; the ping
  // interval keeps silence detection beyond both.
  auto options = [](std::uint64_t abs_s) {
    SignalService::Options o;
    o.ping_s = 300;
    o.lease_s = 60;
    o.abs_s = abs_s;
    return o;
  };
  attach(options(0));
  auto& fake = fake_;
  Device& host = add_device("anfitrion", fake);
  Device& viewer = add_device("visor", fake);
  connected(host);
  connected(viewer);

  struct Row {
    const char* name;
    std::uint64_t abs_s;
    Verdict::Kind want;
    std::chrono::seconds until;
  };
  // The shorter row first: the devices' clocks run ahead of the service's
  // by what the rows advanced, and a proof more than 60 s ahead is refused.
  const Row rows[] = {{"abs_exp", 40, Verdict::Kind::AbsExpired, 40s}, {"exp", 0, Verdict::Kind::Expired, 60s}};
  for (const auto& row : rows) {
    sig_->set_lease_lengths(60, row.abs_s);
    auto pending = run(viewer.client->connect(target_of(host), "control"));
    ASSERT_TRUE(pending.ok()) << row.name << ": " << text(pending.error());
    auto incoming = expect_event<ev::Incoming>(host);
    auto closed = spawn(incoming.guard.closed());
    fake->advance(row.until - 1s);
    EXPECT_TRUE(incoming.guard.verdict().is_valid()) << row.name;
    fake->advance(1s);  // nothing but the watchdog looks at the guard now
    // The watchdog may have gone back to sleep just after that step, one
    // second further on; later steps never change which end came first.
    for (int i = 0; i < 20 && closed.wait_for(200ms) != std::future_status::ready; ++i) fake->advance(1s);
    auto verdict = closed.wait_for(0s) == std::future_status::ready ? *closed.get() : Verdict::closed("no llegó");
    EXPECT_EQ(verdict.kind, row.want) << row.name;
  }
}

TEST_F(SignalTest, AServiceThatStopsAnsweringPingIsLeft) {
  SignalService::Options options;
  options.ping_s = 5;
  attach(std::move(options));
  Device& d = add_device("equipo", fake_);
  connected(d);
  SignalService::Faults quiet;
  quiet.stop_pong = true;
  sig_->set_faults(quiet);
  // The first PING goes out at 5 s and is still unanswered at the next tick
  // (both ticks reach the connection task in order, however late).
  fake_->advance(5s);
  fake_->advance(5s);
  EXPECT_EQ(expect_event<ev::Disconnected>(d).reason, "sin PONG");
}

// A service that stops reading the connection never answers its close: the
// client drops the socket a second after asking, and its task ends.
TEST_F(SignalTest, ClosingIsBoundedWhenTheServiceStopsReading) {
  attach();
  SignalService::Faults deaf;
  deaf.deaf_after_hello = true;
  sig_->set_faults(deaf);
  Device& d = add_device("equipo", fake_);
  connected(d);
  ASSERT_EQ(sig_->connections(), 1u);
  // The connection's ping and housekeeping timers.
  ASSERT_TRUE(rt::testing::eventually([&] { return fake_->sleepers() == 2; }));
  const std::size_t sleeping = fake_->sleepers();
  d.client->shutdown();
  ASSERT_TRUE(rt::testing::eventually([&] { return fake_->sleepers() == sleeping + 1; }))
      << "the close waits on its own deadline";
  EXPECT_EQ(group_->running(), 1u);
  fake_->advance(signal::detail::kCloseWait);
  EXPECT_TRUE(rt::testing::eventually([&] { return group_->running() == 0; }));
  EXPECT_TRUE(rt::testing::eventually([&] { return sig_->connections() == 0; })) << "the socket was dropped";
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_UNDER_CLANG_SANITIZER 1
#endif
#endif
#ifndef SOAK_UNDER_CLANG_SANITIZER
#define SOAK_UNDER_CLANG_SANITIZER 0
#endif

// The service drops the connection over and over: the client reconnects each
// time with the back-off and leaves nothing behind.
TEST_F(SignalTest, ReconnectionSoak) {
  attach();
  auto& fake = fake_;
  Device& d = add_device("equipo", fake);
  connected(d);
  constexpr int kDrops = 1000;
  std::size_t fds = 0;
  [[maybe_unused]] std::size_t rss = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kDrops; ++i) {
    if (i == 100) {
      fds = open_fds();
      rss = resident_kib();
    }
    sig_->drop_connections();
    auto lost = expect_event<ev::Disconnected>(d);
    ASSERT_LE(lost.delay, 1s) << "HELLO_OK resets the back-off";
    ASSERT_GE(lost.delay, 500ms);
    fake->advance(lost.delay);
    auto up = expect_event<ev::Connected>(d);
    ASSERT_EQ(up.info.display_id, d.display_id);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (sig_->connections() != 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(sig_->connections(), 1u);
  EXPECT_EQ(svc_->server().open_connections(), 1u);
  EXPECT_LE(open_fds(), fds + 2) << "no socket is left behind";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !SOAK_UNDER_CLANG_SANITIZER
  // (AddressSanitizer keeps freed memory in quarantine and checks for leaks
  // itself; resident size says nothing under a sanitizer. GCC names the
  // sanitizers with the macros, clang 14 only through __has_feature.)
  EXPECT_LT(resident_kib(), rss + 8 * 1024) << "memory stays flat";
#endif
  EXPECT_EQ(group_->running(), 1u);
}

}  // namespace
}  // namespace varko::service
