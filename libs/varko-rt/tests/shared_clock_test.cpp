// The clock a test moves from outside the program: here the test's ClockFile
// and the program's SharedClock map one file within one process.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/rt/testing/shared_clock.hpp"
#include "varko/rt/testing/eventually.hpp"

namespace varko::rt::testing {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fsys::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class SharedClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() /
           ("varko-reloj-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // Moves the clock by `d` and returns once the move has reached every
  // sleeper: one of the test's own, due exactly then, has woken, and the
  // `others` sleep again (one that woke would not).
  [[nodiscard]] bool move_seen(ClockFile& file, SharedClock& clock, Duration d, std::size_t others) {
    std::atomic<bool> due{false};
    TaskGroup probe(rt_.executor());
    probe.spawn([](SharedClock& c, Duration l, std::atomic<bool>& flag) -> Task<void> {
      co_await c.sleep_for(l);
      flag = true;
    }(clock, d, due));
    if (!rt::testing::eventually([&] { return clock.sleepers() == others + 1; })) return false;
    file.advance(d);
    const bool seen = rt::testing::eventually([&] { return due && clock.sleepers() == others; });
    rt_.block_on(probe.join());
    return seen;
  }

  Runtime rt_{2, 1};
  fsys::path dir_;
};

TEST_F(SharedClockTest, MovesOnlyForwardAndWakesTheSleepersItPasses) {
  auto file = ClockFile::create(dir_ / "reloj");
  ASSERT_TRUE(file) << file.error();
  auto opened = SharedClock::open(file->path());
  ASSERT_TRUE(opened) << opened.error();
  auto clock = *opened;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_GE(clock->now(), start);
  EXPECT_LT(clock->now(), start + 1h);

  std::atomic<bool> woke{false};
  TaskGroup group(rt_.executor());
  group.spawn([](ClockHandle c, std::atomic<bool>& flag) -> Task<void> {
    co_await c->sleep_for(1h);
    flag = true;
  }(clock, woke));
  ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 1; }));

  file->advance(-5min);
  EXPECT_EQ(clock->offset(), Duration::zero()) << "time never goes back";
  ASSERT_TRUE(move_seen(*file, *clock, 30min, 1));
  EXPECT_EQ(clock->offset(), Duration(30min));
  EXPECT_GE(clock->now(), start + 30min);
  EXPECT_FALSE(woke) << "half the sleep is not all of it";
  file->advance(30min);
  EXPECT_EQ(file->offset(), Duration(1h));
  auto joined = with_timeout(*system_clock(), 10s, group.join());
  EXPECT_TRUE(rt_.block_on(std::move(joined))) << "the sleeper woke when its deadline was passed";
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock->sleepers(), 0u);
}

// A driver's timer on the shared clock: a move past its deadline wakes it,
// no deadline keeps it waiting through moves, and a deadline set sooner
// wakes it at once.
TEST_F(SharedClockTest, TimersFollowTheirDeadlineAndTheMoves) {
  auto file = ClockFile::create(dir_ / "reloj");
  ASSERT_TRUE(file) << file.error();
  auto opened = SharedClock::open(file->path());
  ASSERT_TRUE(opened) << opened.error();
  auto clock = *opened;
  auto timer = clock->timer(rt_.executor());
  auto wait = [&] {
    auto group = std::make_unique<TaskGroup>(rt_.executor());
    group->spawn([](Timer& t) -> Task<void> { co_await t.wait(); }(*timer));
    return group;
  };
  auto ended = [&](TaskGroup& group) {
    auto joined = with_timeout(*system_clock(), 10s, group.join());
    return rt_.block_on(std::move(joined));
  };

  timer->set(clock->now() + 1h);
  auto first = wait();
  ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 1; }));
  ASSERT_TRUE(move_seen(*file, *clock, 30min, 1));
  EXPECT_EQ(first->running(), 1u) << "half the wait is not all of it";
  file->advance(30min);
  EXPECT_TRUE(ended(*first)) << "the move past the deadline woke it";

  timer->set(std::nullopt);
  auto second = wait();
  file->advance(2h);
  timer->set(clock->now() + 1h);
  ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 1; })) << "without a deadline a move wakes nothing";
  timer->set(clock->now() - 1s);
  EXPECT_TRUE(ended(*second)) << "a deadline set sooner ended the wait";
  EXPECT_EQ(clock->sleepers(), 0u);
}

// A sleeper whose caller gives up leaves the clock; the clock's watcher
// thread ends with the clock.
TEST_F(SharedClockTest, ReleasesCancelledSleepersAndItsThread) {
  auto file = ClockFile::create(dir_ / "reloj");
  ASSERT_TRUE(file) << file.error();
  const std::size_t threads = thread_count();
  {
    auto opened = SharedClock::open(file->path());
    ASSERT_TRUE(opened) << opened.error();
    auto clock = *opened;
    EXPECT_EQ(thread_count(), threads + 1);
    auto limit = std::make_shared<FakeClock>();
    auto limited = [](std::shared_ptr<FakeClock> l, ClockHandle c) -> Task<bool> {
      auto sleep = c->sleep_for(1h);
      co_return co_await with_timeout(*l, 1s, std::move(sleep));
    };
    auto future = asio::co_spawn(rt_.executor(), limited(limit, clock), asio::use_future);
    ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 1 && limit->sleepers() == 1; }));
    limit->advance(1s);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_EQ(clock->sleepers(), 0u);
  }
  EXPECT_EQ(thread_count(), threads);
}

TEST_F(SharedClockTest, OpenRefusesWhatIsNotAClockFile) {
  std::ofstream(dir_ / "vacio").close();
  std::ofstream(dir_ / "texto") << "no es un reloj, sino un texto algo más largo";
  for (const char* name : {"no-existe", "vacio", "texto"}) {
    auto opened = SharedClock::open(dir_ / name);
    ASSERT_FALSE(opened) << name;
    EXPECT_TRUE(opened.error().starts_with((dir_ / name).string() + ": ")) << opened.error();
  }
}

}  // namespace
}  // namespace varko::rt::testing
