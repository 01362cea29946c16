// Whole sessions over the real transport: ICE with libnice through an
// in-memory signalling relay (host candidates, or only a coturn relay on
// loopback), QUIC with the device keys, a lease sealed by the test service
// key and verified by the signalling client's guard, whose watchdog ends the
// session when the lease runs out.
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "../../varko-signal-client/tests/support.hpp"
#include "../../varko-transport/tests/ice/coturn.hpp"
#include "../../varko-transport/tests/ice/fakes.hpp"
#include "real_session.hpp"
#include "session_harness.hpp"
#include "socket_signaling.hpp"
#include "varko/core/guarded_lease.hpp"
#include "varko/signal/lease_guard.hpp"
#include "varko/transport/establish.hpp"

namespace varko::core {
namespace {

using namespace testing;
namespace st = signal::testing;
using transport::IceServer;
using varko::testing::Coturn;
using Phase = SessionStatus::Phase;

class RealTransport : public ::testing::Test {
 protected:
  rt::Runtime rt{4, 2};
  st::TestTime time;
  std::shared_ptr<signal::SharedKeyRing> ring = st::make_ring();
  RealDevices dev;
  std::shared_ptr<TestFactory> factory = std::make_shared<TestFactory>();
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(st::kWall);

  void TearDown() override {
    EXPECT_EQ(tasks_left(rt), 0u);
    EXPECT_EQ(signal::LeaseGuard::running_watchdogs(), 0u);
  }

  proto::Lease lease(bool relay_only) const { return dev.lease(relay_only); }

  // The setup of one session whose host's lease is held by a real guard.
  SessionSetup setup(const proto::Lease& l) {
    auto sealed = st::sig_key().seal(l);
    auto guard = signal::LeaseGuard::create(signal::LeaseVerifier(dev.host_key->dev_id(), ring),
                                            time.signed_clock(dev.host_key, ring), l.sid, sealed,
                                            signal::GuardRuntime{rt.executor(), time.timers});
    EXPECT_TRUE(guard.ok()) << (guard.ok() ? "" : text(guard.error()));
    SessionSetup s;
    s.rt = &rt;
    s.factory = factory;
    s.signed_now = now;
    s.lease = l;
    s.guard = std::make_shared<GuardedLease>(std::move(*guard));
    return s;
  }

  // A session whose two ends set up ICE and QUIC the way two devices do,
  // with the host's lease held by a real guard.
  RunningSession start(const proto::Lease& l, std::vector<IceServer> ice) {
    auto vs = std::make_shared<transport::testing::MemorySignaling>(rt.executor());
    auto hs = std::make_shared<transport::testing::MemorySignaling>(rt.executor());
    transport::testing::MemorySignaling::link(vs, hs);
    auto s = setup(l);
    s.host_connect = ice_connector(rt.executor(), l, true, dev.host_id, hs, ice);
    s.viewer_connect = ice_connector(rt.executor(), l, false, dev.viewer_id, vs, ice);
    return start_session(std::move(s));
  }

  // Waits until no task or watchdog of the session is left.
  void settle(RunningSession& r) {
    r.lease.reset();
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while ((tasks_left(rt) != 0 || signal::LeaseGuard::running_watchdogs() != 0) &&
           std::chrono::steady_clock::now() < limit) {
      rt.block_on(rt::system_clock()->sleep_for(5ms));
    }
    EXPECT_TRUE(wait_video_pumps_idle(5000ms)) << "video pump threads left: " << live_video_pumps();
  }

  std::pair<CloseCause, CloseCause> finish(RunningSession& r) {
    EXPECT_EQ(r.host_cause.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(r.viewer_cause.wait_for(20s), std::future_status::ready);
    auto h = r.host_cause.get();
    auto v = r.viewer_cause.get();
    settle(r);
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

// A program the test started, stopped and reaped however the test ends.
class Child {
 public:
  Child(const std::vector<std::string>& args, int fd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 3);  // the copy keeps no close-on-exec
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit status once it ended within `limit`.
  std::optional<int> wait(std::chrono::seconds limit) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return std::nullopt;
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    ::close(pidfd);
    int status = 0;
    if (ready != 1 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// The host task here, the viewer task in a program of its own; the ICE relay
// between them is a socket pair, the path goes through coturn.
TEST_F(RealTransport, TwoProcessesThroughTheRelayUntilTheViewersBye) {
  std::string why;
  auto relay = Coturn::start({}, &why);
  ASSERT_TRUE(relay) << why;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  if (fds[1] == 3) {  // the child's copy goes to 3, and a copy onto itself would keep close-on-exec
    fds[1] = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
    ::close(3);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("varko-two-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto report = dir / "viewer.txt";

  const auto l = lease(true);
  auto sig = std::make_shared<SocketSignaling>(rt.executor(), fds[0]);
  auto s = setup(l);
  s.host_connect = ice_connector(rt.executor(), l, true, dev.host_id, sig, turn(*relay));
  RunningSession r;
  start_host(s, r);
  std::optional<int> status;
  {
    Child viewer({VARKO_VIEWER_PEER, "3", relay->udp_url(), report.string(), "60"}, fds[1]);
    ::close(fds[1]);
    ASSERT_TRUE(viewer.started());
    status = viewer.wait(60s);
  }
  ASSERT_EQ(r.host_cause.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(r.host_cause.get(), CloseCause::peer_closed("bye"));
  EXPECT_EQ(r.host_services->count(Phase::Active), 1u);
  sig->stop();
  settle(r);
  EXPECT_EQ(sig->running(), 0u);

  ASSERT_EQ(status, std::optional<int>(0));
  std::ifstream in(report);
  std::string line;
  std::getline(in, line);
  std::filesystem::remove_all(dir);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("frames=(\\d+) keys=(\\d+) in_order=(\\d) cause=(.*) tasks=(\\d+)")))
      << line;
  EXPECT_GE(std::stoul(m[1]), 60u) << line;
  EXPECT_GE(std::stoul(m[2]), 1u) << line;
  EXPECT_EQ(m[3], "1") << "frames out of order";
  EXPECT_EQ(m[4], to_string(CloseCause::local("user")));
  EXPECT_EQ(m[5], "0") << "viewer tasks left";
}

}  // namespace
}  // namespace varko::core
