#include "varko/signal/clock.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace varko::signal {
namespace {

using namespace std::chrono_literals;
using testing::kWall;
using testing::TestTime;

TEST(Tick, WholeSecondsNeverNegative) {
  EXPECT_EQ(Tick::whole_secs_between(Tick{10, 500}, Tick{12, 499}), 1u);
  EXPECT_EQ(Tick::whole_secs_between(Tick{10, 500}, Tick{12, 500}), 2u);
  EXPECT_EQ(Tick::whole_secs_between(Tick{12, 0}, Tick{10, 0}), 0u);
  EXPECT_EQ(Tick::whole_secs_between(Tick{10, 5}, Tick{10, 5}), 0u);
  // The real clock counts forwards.
  Tick a = Tick::now();
  Tick b = Tick::now();
  EXPECT_LE(a, b);
}

TEST(ServerClock, FollowsObservationsAndNeverGoesBack) {
  TestTime time;
  EXPECT_EQ(ServerClock(time.readings()).now(), kWall) << "the system clock before any observation";
  ServerClock clock(time.readings());
  clock.observe(1000);
  time.advance(5s);
  EXPECT_EQ(clock.now(), 1005u);
  clock.observe(900);
  EXPECT_EQ(clock.now(), 1005u) << "a later anchor behind the estimate does not move it back";
  time.advance(200s);
  EXPECT_EQ(clock.now(), 1100u);
  // Copies share one state.
  ServerClock copy = clock;
  copy.observe(5000);
  EXPECT_EQ(clock.now(), 5000u);
  // Having once read the system clock, an observation behind it is not
  // followed backwards either.
  ServerClock read_first(time.readings());
  const std::uint64_t system = read_first.now();
  read_first.observe(1000);
  EXPECT_EQ(read_first.now(), system);
}

TEST(ServerClock, SaturatesAtTheEndOfTime) {
  TestTime time;
  ServerClock clock(time.readings());
  clock.observe(UINT64_MAX - 1);
  time.advance(10s);
  EXPECT_EQ(clock.now(), UINT64_MAX);
}

class SignedClockTest : public ::testing::Test {
 protected:
  TestTime time_;
  device::DeviceKeyHandle key_ = testing::device_key(0x31);
  SignedClock clock_ = time_.signed_clock(key_, testing::make_ring());
};

TEST_F(SignedClockTest, FollowsTheDeviceClockUntilAVerifiedToken) {
  EXPECT_EQ(clock_.now(), kWall);
  EXPECT_FALSE(clock_.anchored());
  // The machine's clock ahead of the service gives way to the service's time.
  auto sts = clock_.observe(testing::time_token(kWall - 100));
  ASSERT_TRUE(sts.ok());
  EXPECT_EQ(*sts, kWall - 100);
  EXPECT_EQ(clock_.now(), kWall - 100);
  time_.timers->advance(10s);  // the system's Unix time stays where it is
  EXPECT_EQ(clock_.now(), kWall - 90);
  time_.wall->secs -= 5000;  // winding the computer's clock back changes nothing
  EXPECT_EQ(clock_.now(), kWall - 90);
  // A suspended hour counts, since the ticks count suspend.
  time_.timers->advance(1h);
  EXPECT_EQ(clock_.now(), kWall - 90 + 3600);
}

TEST_F(SignedClockTest, AnchorOnlyMovesForward) {
  ASSERT_TRUE(clock_.observe(testing::time_token(kWall)).ok());
  ASSERT_TRUE(clock_.observe(testing::time_token(kWall + 100)).ok());
  EXPECT_EQ(clock_.now(), kWall + 100);
  ASSERT_TRUE(clock_.observe(testing::time_token(kWall + 50)).ok());
  EXPECT_EQ(clock_.now(), kWall + 100);
}

TEST_F(SignedClockTest, RefusedTokensChangeNothing) {
  ASSERT_TRUE(clock_.observe(testing::time_token(kWall + 10)).ok());
  const std::uint64_t before = clock_.now();
  auto stranger = clock_.observe(testing::time_token(kWall + 999, testing::stranger_key()));
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error().kind, proto::TokenError::Kind::UnknownKey);
  // A token whose claims name another kid than its header.
  auto other_kid = clock_.observe(testing::sig_key().seal(proto::TimeClaims{1, kWall + 999, "s2"}));
  ASSERT_FALSE(other_kid.ok());
  clock_.signed_time(testing::time_token(kWall + 999, testing::stranger_key()));  // logged, dropped
  EXPECT_EQ(clock_.now(), before);
}

}  // namespace
}  // namespace varko::signal
