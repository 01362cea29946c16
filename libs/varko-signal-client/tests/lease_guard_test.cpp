#include "varko/signal/lease_guard.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support.hpp"
#include "varko/rt/runtime.hpp"

namespace varko::signal {
namespace {

using namespace std::chrono_literals;
using K = LeaseError::Kind;
using testing::kWall;
namespace asio = boost::asio;

class LeaseGuardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every watchdog ends once its guard is gone or its verdict is final.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (LeaseGuard::running_watchdogs() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(LeaseGuard::running_watchdogs(), 0u);
  }

  proto::Bytes sealed(const proto::Lease& l) const { return testing::sig_key().seal(l); }
  proto::Lease lease(std::uint64_t iat, std::uint64_t exp, std::uint64_t abs_exp = 0) const {
    return testing::make_lease("sess", "dv_viewer", key_->dev_id(), iat, exp, abs_exp);
  }
  Result<LeaseGuard, LeaseError> guard(const proto::Lease& l, std::string_view sid = "sess") {
    return LeaseGuard::create(LeaseVerifier(key_->dev_id(), ring_), clock_, sid, sealed(l),
                              GuardRuntime{rt_.executor(), time_.timers});
  }
  // Lets the runtime run the watchdog's turn after a clock step.
  void settle() {
    for (int i = 0; i < 5; ++i) rt_.block_on([]() -> rt::Task<void> { co_return; }());
  }

  rt::Runtime rt_{1};
  testing::TestTime time_;
  device::DeviceKeyHandle key_ = testing::device_key(0x21);
  std::shared_ptr<SharedKeyRing> ring_ = testing::make_ring();
  SignedClock clock_ = time_.signed_clock(key_, ring_);
};

TEST_F(LeaseGuardTest, CreationChecks) {
  EXPECT_EQ(guard(lease(kWall, kWall + 60), "other").error().kind, K::WrongSession);
  auto other_host = testing::make_lease("sess", "dv_viewer", "dv_someone_else", kWall, kWall + 60);
  EXPECT_EQ(text(guard(other_host).error()), "el lease es para otro equipo");
  auto no_rt = LeaseGuard::create(LeaseVerifier(key_->dev_id(), ring_), clock_, "sess", sealed(lease(kWall, kWall + 60)),
                                  GuardRuntime{});
  EXPECT_EQ(no_rt.error().kind, K::NoRuntime);

  auto g = guard(lease(kWall, kWall + 60, kWall + 30));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->verdict(), Verdict::valid(kWall + 30)) << "abs_exp before exp is the deadline";
  EXPECT_EQ(g->authz(), AuthzMode::Manual);
  auto g2 = guard(lease(kWall, kWall + 60));
  EXPECT_EQ(g2->verdict(), Verdict::valid(kWall + 60)) << "abs_exp 0 is no absolute end";
}

TEST_F(LeaseGuardTest, WatchdogEndsTheSessionAtExpAndAtAbsExp) {
  struct Row {
    const char* name;
    std::uint64_t exp;
    std::uint64_t abs_exp;
    Verdict::Kind want;
  };
  const Row rows[] = {
      {"exp", kWall + 60, 0, Verdict::Kind::Expired},
      {"abs_exp", kWall + 60, kWall + 40, Verdict::Kind::AbsExpired},
  };
  for (const auto& row : rows) {
    auto g = guard(lease(time_.wall->secs, time_.wall->secs + (row.exp - kWall),
                         row.abs_exp ? time_.wall->secs + (row.abs_exp - kWall) : 0));
    ASSERT_TRUE(g.ok()) << row.name;
    auto closed = asio::co_spawn(rt_.executor(), g->closed(), asio::use_future);
    const std::uint64_t deadline = g->verdict().deadline;
    time_.advance(std::chrono::seconds(deadline - time_.wall->secs - 1));
    settle();
    EXPECT_TRUE(g->verdict().is_valid()) << row.name;
    EXPECT_NE(closed.wait_for(0s), std::future_status::ready) << row.name;
    time_.advance(1s);  // only the watchdog notices: nothing calls the guard
    // The watchdog may have gone back to sleep just after that step, one
    // second further on; later steps never change which end came first.
    for (int i = 0; i < 20 && closed.wait_for(200ms) != std::future_status::ready; ++i) time_.advance(1s);
    ASSERT_EQ(closed.wait_for(0s), std::future_status::ready) << row.name;
    EXPECT_EQ(closed.get().kind, row.want) << row.name;
    EXPECT_FALSE(g->may_continue()) << row.name;
  }
}

TEST_F(LeaseGuardTest, Renewals) {
  auto g = guard(lease(kWall, kWall + 60));
  ASSERT_TRUE(g.ok());
  auto rx = g->subscribe();
  auto woke = asio::co_spawn(rt_.executor(), rx.changed(), asio::use_future);

  EXPECT_TRUE(g->renew(sealed(lease(kWall, kWall + 60))).ok()) << "the same lease again";
  EXPECT_EQ(woke.wait_for(0s), std::future_status::timeout) << "an unchanged verdict wakes nobody";
  ASSERT_TRUE(g->renew(sealed(lease(kWall + 30, kWall + 120))).ok());
  EXPECT_TRUE(woke.get());
  EXPECT_EQ(g->verdict(), Verdict::valid(kWall + 120));
  EXPECT_EQ(g->lease().exp, kWall + 120);

  EXPECT_EQ(text(g->renew(sealed(lease(kWall + 30, kWall + 100))).error()),
            "renovación más antigua que el lease vigente");
  EXPECT_EQ(g->renew(sealed(lease(kWall + 20, kWall + 130))).error().kind, K::Stale) << "an older iat";
  auto rights = lease(kWall + 30, kWall + 130);
  rights.clipboard = true;
  EXPECT_EQ(text(g->renew(sealed(rights)).error()), "la renovación no corresponde a la sesión");
  auto foreign = lease(kWall + 30, kWall + 130);
  foreign.kid = testing::stranger_key().kid;
  EXPECT_EQ(g->renew(testing::stranger_key().seal(foreign)).error().kind, K::Token);
  EXPECT_EQ(g->lease().exp, kWall + 120) << "refused renewals leave the lease";

  g->end("bye");
  g->end("lease");
  EXPECT_EQ(g->verdict(), Verdict::closed("bye")) << "the first end wins";
  EXPECT_EQ(text(g->renew(sealed(lease(kWall + 40, kWall + 140))).error()), "la sesión ya está cerrada");
  EXPECT_EQ(rt_.block_on(g->closed()), Verdict::closed("bye"));
}

TEST_F(LeaseGuardTest, RenewalAfterExpiryIsRefused) {
  auto g = guard(lease(kWall, kWall + 60));
  ASSERT_TRUE(g.ok());
  time_.advance(60s);
  EXPECT_EQ(g->renew(sealed(lease(kWall + 50, kWall + 200))).error().kind, K::Closed);
  EXPECT_EQ(g->verdict().kind, Verdict::Kind::Expired);
}

TEST_F(LeaseGuardTest, DroppingTheGuardStopsItsWatchdogAndClosesWaiters) {
  std::future<Verdict> closed;
  {
    auto g = guard(lease(kWall, kWall + 60));
    ASSERT_TRUE(g.ok());
    settle();
    EXPECT_EQ(LeaseGuard::running_watchdogs(), 1u);
    closed = asio::co_spawn(rt_.executor(), g->closed(), asio::use_future);
    settle();
  }
  EXPECT_EQ(closed.get(), Verdict::closed("guard"));
  // TearDown checks that the watchdog ended.
}

}  // namespace
}  // namespace varko::signal
