#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/rt/watch.hpp"

namespace varko::rt {
namespace {

using namespace std::chrono_literals;

class RtTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
};

TEST_F(RtTest, BoundedQueueAppliesBackPressureAndDrainsAfterClose) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3)) << "a full queue refuses without waiting";

  // A waiting send completes once the receiver makes room.
  std::atomic<bool> sent{false};
  TaskGroup group(rt.executor());
  group.spawn([](Sender<int> s, std::atomic<bool>& flag) -> Task<void> {
    flag = co_await s.send(3);
  }(tx, sent));
  EXPECT_EQ(rx.try_receive(), 1);
  rt.block_on(group.join());
  EXPECT_TRUE(sent);

  tx.close();
  EXPECT_FALSE(tx.try_send(4));
  // Items sent before the close still arrive, then the end.
  EXPECT_EQ(rt.block_on(rx.receive()), 2);
  EXPECT_EQ(rt.block_on(rx.receive()), 3);
  EXPECT_EQ(rt.block_on(rx.receive()), std::nullopt);
}

TEST_F(RtTest, QueueClosesWhenLastSenderOrReceiverGoes) {
  auto ch = unbounded<std::string>();
  {
    Sender<std::string> copy = ch.tx;
    EXPECT_TRUE(copy.try_send("a"));
    Sender<std::string> moved = std::move(ch.tx);
  }
  EXPECT_EQ(rt.block_on(ch.rx.receive()), "a");
  EXPECT_EQ(rt.block_on(ch.rx.receive()), std::nullopt);

  auto [tx, rx] = bounded<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(rt.block_on(tx.send(1)));
}

TEST_F(RtTest, OneShotDeliversOnceOrReportsTheDroppedSender) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(std::move(tx).send(7));
  EXPECT_EQ(rt.block_on(rx.receive()), 7);

  auto dropped = oneshot<int>();
  { auto gone = std::move(dropped.tx); }
  EXPECT_EQ(rt.block_on(dropped.rx.receive()), std::nullopt);
}

TEST_F(RtTest, WatchKeepsTheLatestValueAndEndsWithItsSender) {
  auto w = watch<int>(0);
  auto second = w.tx.subscribe();
  w.tx.send(1);
  w.tx.send(2);
  EXPECT_TRUE(rt.block_on(w.rx.changed()));
  EXPECT_EQ(w.rx.borrow(), 2) << "intermediate values are skipped";
  EXPECT_TRUE(rt.block_on(second.changed())) << "each receiver keeps its own position";

  // A waiting receiver wakes on the next send.
  std::atomic<int> seen{-1};
  TaskGroup group(rt.executor());
  group.spawn([](WatchReceiver<int> r, std::atomic<int>& out) -> Task<void> {
    if (co_await r.changed()) out = r.borrow();
  }(w.rx, seen));
  w.tx.modify([](int& v) { v = 5; });
  rt.block_on(group.join());
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(w.rx.borrow(), 5);

  { auto gone = std::move(w.tx); }
  EXPECT_FALSE(rt.block_on(w.rx.changed()));
}

TEST_F(RtTest, FakeClockWakesSleepersOnlyWhenAdvanced) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<bool> woke{false};
  TaskGroup group(rt.executor());
  group.spawn([](ClockHandle c, std::atomic<bool>& flag) -> Task<void> {
    co_await c->sleep_for(10s);
    flag = true;
  }(clock, woke));
  while (clock->sleepers() == 0) std::this_thread::yield();
  clock->advance(9s);
  EXPECT_FALSE(woke);
  clock->advance(1s);
  rt.block_on(group.join());
  EXPECT_TRUE(woke);
}

TEST_F(RtTest, WithTimeoutCancelsTheSlowerSide) {
  auto clock = std::make_shared<FakeClock>();
  auto ch = bounded<int>(1);
  auto& tx = ch.tx;
  auto& rx = ch.rx;
  // The limit passes first: the pending receive is cancelled.
  auto limited = [&]() -> Task<std::optional<std::optional<int>>> {
    co_return co_await with_timeout(*clock, 5s, rx.receive());
  };
  auto future = asio::co_spawn(rt.executor(), limited(), asio::use_future);
  while (clock->sleepers() == 0) std::this_thread::yield();
  clock->advance(5s);
  EXPECT_EQ(future.get(), std::nullopt);

  // The task finishes first.
  EXPECT_TRUE(tx.try_send(4));
  auto value = rt.block_on(with_timeout(*clock, 5s, rx.receive()));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 4);
}

TEST_F(RtTest, CancellingAGroupEndsItsWaitingTasks) {
  auto [tx, rx] = unbounded<int>();
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  std::atomic<int> ended{0};
  auto group = std::make_unique<TaskGroup>(rt.executor());
  for (int i = 0; i < 3; ++i) {
    group->spawn([](std::shared_ptr<Receiver<int>> r, std::atomic<int>& n) -> Task<void> {
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{n};
      co_await r->receive();  // never gets an item
    }(shared_rx, ended));
  }
  EXPECT_EQ(group->running(), 3u);
  group->cancel();
  rt.block_on(group->join());
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(group->running(), 0u);

  // A task spawned after the cancellation is cancelled at once.
  group->spawn([](std::shared_ptr<Receiver<int>> r) -> Task<void> { co_await r->receive(); }(shared_rx));
  rt.block_on(group->join());
  EXPECT_TRUE(tx.try_send(1)) << "the queue itself stays usable";
}

TEST_F(RtTest, BlockingWorkRunsOffTheRuntimeThreads) {
  auto caller = [&]() -> Task<bool> {
    const auto runtime_thread = std::this_thread::get_id();
    const auto worker = co_await run_blocking(rt.blocking_executor(), [] { return std::this_thread::get_id(); });
    co_return worker != runtime_thread;
  };
  EXPECT_TRUE(rt.block_on(caller()));
}

}  // namespace
}  // namespace varko::rt
