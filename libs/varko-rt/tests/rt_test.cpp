#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "varko/rt/clock.hpp"
#include "varko/rt/loop_bridge.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/rt/watch.hpp"
#include "varko/rt/testing/eventually.hpp"

namespace varko::rt {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

class RtTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
};

// A foreign event loop: a thread that runs what it is woken for until told to
// stop, then finishes its bridge.
class ForeignLoop {
 public:
  ForeignLoop()
      : bridge([this] {
          std::lock_guard lock(mu);
          ++wakes;
          woken = true;
          cv.notify_one();
        }),
        thread([this] {
          loop_thread = std::this_thread::get_id();
          for (;;) {
            std::unique_lock lock(mu);
            cv.wait(lock, [this] { return woken || stop; });
            const bool ending = stop;
            woken = false;
            lock.unlock();
            if (ending) break;
            bridge.drain();
          }
          bridge.finish();
        }) {}
  void end() {
    {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_one();
    }
    thread.join();
  }
  ~ForeignLoop() {
    if (thread.joinable()) end();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  bool stop = false;
  int wakes = 0;
  std::thread::id loop_thread;
  LoopBridge bridge;
  std::thread thread;
};

TEST_F(RtTest, LoopBridgeRunsCallsOnTheLoopAndResumesOnTheCaller) {
  ForeignLoop loop;
  auto strand = make_strand_of(rt.executor());
  auto body = [&]() -> Task<bool> {
    const auto caller = std::this_thread::get_id();
    // Values without a default constructor come back too.
    struct NoDefault {
      explicit NoDefault(std::thread::id i) : id(i) {}
      std::thread::id id;
    };
    auto where = co_await loop.bridge.call([] { return NoDefault(std::this_thread::get_id()); });
    bool ran = false;
    co_await loop.bridge.call([&] { ran = true; });
    const bool on_runtime = std::this_thread::get_id() != loop.thread.get_id();
    co_return where.id == loop.thread.get_id() && ran && on_runtime && caller != loop.thread.get_id();
  };
  EXPECT_TRUE(rt.block_on(asio::co_spawn(strand, body(), asio::use_awaitable)));

  // Many calls at once from many tasks: each runs once, in order per caller.
  std::atomic<int> runs{0};
  TaskGroup group(rt.executor());
  for (int i = 0; i < 50; ++i) {
    group.spawn([](LoopBridge& b, std::atomic<int>& n) -> Task<void> {
      for (int k = 0; k < 10; ++k) co_await b.call([&n] { ++n; });
    }(loop.bridge, runs));
  }
  rt.block_on(group.join());
  EXPECT_EQ(runs, 500);
  EXPECT_EQ(loop.bridge.queued(), 0u);

  // Once the loop has ended a call runs inline and still completes.
  loop.end();
  EXPECT_TRUE(loop.bridge.finished());
  const int value = rt.block_on([](LoopBridge& b) -> Task<int> { co_return co_await b.call([] { return 7; }); }(
      loop.bridge));
  EXPECT_EQ(value, 7);
}

TEST_F(RtTest, LoopBridgeAnswersCallsQueuedWhileTheLoopEnds) {
  // The loop never drains: it only finishes; calls made before that still
  // complete and none is lost.
  std::atomic<int> wakes{0};
  LoopBridge bridge([&] { ++wakes; });
  std::atomic<int> runs{0};
  TaskGroup group(rt.executor());
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    group.spawn([](LoopBridge& b, std::atomic<int>& n, std::atomic<int>& d) -> Task<void> {
      co_await b.call([&n] { ++n; });
      ++d;
    }(bridge, runs, done));
  }
  // Wait until all three are queued (the tasks run on the runtime's threads).
  while (bridge.queued() < 3) std::this_thread::yield();
  EXPECT_EQ(wakes, 1) << "one wake per batch";
  bridge.finish();
  rt.block_on(group.join());
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(done, 3);
}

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

  // What was still queued goes with the receiver, while senders remain (a
  // reply channel inside an item must not keep its waiter waiting for as long
  // as a sender lives).
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> queued = item;
  auto requests = unbounded<std::shared_ptr<int>>();
  ASSERT_TRUE(requests.tx.try_send(std::move(item)));
  { auto gone = std::move(requests.rx); }
  EXPECT_TRUE(queued.expired());
}

// An item that arrives just as the other side of a race wins stays in the
// queue when the race waited with ready(). (A receive() in its place takes
// the item and drops it with the lost race, every round of this test.)
TEST_F(RtTest, AQueueWaitThatLosesARaceLeavesTheItem) {
  for (int i = 0; i < 200; ++i) {
    auto ch = unbounded<int>();
    auto& tx = ch.tx;
    auto& rx = ch.rx;
    // Lets the wait start, then sends and wins at once.
    auto send_and_win = [](Sender<int>& s) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      s.try_send(7);
    };
    auto race = [&]() -> Task<std::size_t> {
      auto op = send_and_win(tx) || rx.ready();
      auto won = co_await std::move(op);
      co_return won.index();
    };
    TaskGroup group(rt.executor());
    std::size_t winner = 9;
    group.spawn([](Task<std::size_t> r, std::size_t& w) -> Task<void> { w = co_await std::move(r); }(race(), winner));
    rt.block_on(group.join());
    ASSERT_EQ(winner, 0u) << "round " << i;
    ASSERT_EQ(rx.try_receive(), 7) << "round " << i;
  }
  // A closed queue ends the wait too.
  auto [tx, rx] = unbounded<int>();
  tx.close();
  rt.block_on(rx.ready());
  EXPECT_EQ(rx.try_receive(), std::nullopt);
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
  ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(9s);
  // The advance wakes every sleeper to look at the time: one not yet due
  // sleeps again, and only then does the clock count it again.
  ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 1 || woke; }));
  EXPECT_FALSE(woke);
  clock->advance(1s);
  rt.block_on(group.join());
  EXPECT_TRUE(woke);
}

// One wait on a timer in a group of its own; `ended` counts waits that
// completed, `aborted` those that ended by cancellation.
struct TimerWaiter {
  TimerWaiter(Executor ex, Timer& t) : group(ex) {
    group.spawn([](Timer& timer, std::atomic<int>& done, std::atomic<int>& stopped) -> Task<void> {
      try {
        co_await timer.wait();
        ++done;
      } catch (const boost::system::system_error&) {
        ++stopped;
        throw;
      }
    }(t, ended, aborted));
  }
  std::atomic<int> ended{0};
  std::atomic<int> aborted{0};
  TaskGroup group;
};

TEST_F(RtTest, FakeTimerFollowsItsMovingDeadline) {
  auto clock = std::make_shared<FakeClock>();
  const Instant t0 = clock->now();
  auto timer = clock->timer(rt.executor());
  {
    // Without a deadline the waiter is no sleeper and time does not end it.
    TimerWaiter w(rt.executor(), *timer);
    clock->advance(1h);
    timer->set(clock->now() + 10s);
    ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(clock->next_deadline(), t0 + 1h + 10s);
    // Later: the old deadline passes without a wake-up.
    timer->set(clock->now() + 20s);
    EXPECT_EQ(clock->next_deadline(), t0 + 1h + 20s);
    clock->advance(10s);
    ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(w.ended, 0);
    // Sooner again, and reached.
    timer->set(clock->now() + 5s);
    EXPECT_EQ(clock->next_deadline(), t0 + 1h + 15s);
    clock->advance(5s);
    rt.block_on(w.group.join());
    EXPECT_EQ(w.ended, 1);
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ(clock->next_deadline(), std::nullopt);
  }
  {
    // A deadline that has come ends a wait without an advance. (Set before
    // the wait starts: the last one has come.)
    timer->set(clock->now() + 1h);
    TimerWaiter w(rt.executor(), *timer);
    ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 1; }));
    timer->set(clock->now());
    rt.block_on(w.group.join());
    EXPECT_EQ(w.ended, 1);
  }
  {
    // A cancelled wait throws and leaves no sleeper or deadline behind.
    timer->set(clock->now() + 1h);
    TimerWaiter w(rt.executor(), *timer);
    ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 1; }));
    w.group.cancel();
    rt.block_on(w.group.join());
    EXPECT_EQ(w.ended, 0);
    EXPECT_EQ(w.aborted, 1);
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ(clock->next_deadline(), std::nullopt);
  }
}

TEST_F(RtTest, SteadyTimerWakesForASoonerDeadlineAndEndsWhenCancelled) {
  auto clock = system_clock();
  auto strand = make_strand_of(rt.executor());
  auto timer = clock->timer(strand);
  for (const std::optional<Duration> first : {std::optional<Duration>(1h), std::optional<Duration>()}) {
    // Waiting for an hour (or for no deadline at all), then moved to now.
    timer->set(first ? std::optional<Instant>(clock->now() + *first) : std::nullopt);
    TimerWaiter w(strand, *timer);
    timer->set(clock->now() + 1ms);
    ASSERT_TRUE(rt::testing::eventually([&] { return w.ended == 1; })) << "first deadline " << (first ? "1h" : "none");
    rt.block_on(w.group.join());
  }
  timer->set(clock->now() + 1h);
  TimerWaiter w(strand, *timer);
  ASSERT_TRUE(rt::testing::eventually([&] { return w.group.running() == 1; }));
  w.group.cancel();
  rt.block_on(w.group.join());
  EXPECT_EQ(w.aborted, 1);
  EXPECT_EQ(w.ended, 0);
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
  ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 1; }));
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

// A task on one strand awaiting work on another: the caller's cancellation
// reaches the work, and one that comes just as the work finishes is dropped
// (a bare spawn there hands it to state that is already gone: sanitizer
// builds see that as a use after free in the race below).
TEST_F(RtTest, RunOnCarriesTheCallersCancellationToAnotherStrand) {
  auto [tx, rx] = unbounded<int>();
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  auto other = make_strand_of(rt.executor());
  std::atomic<int> ended{0};
  auto waiter = [](Executor ex, std::shared_ptr<Receiver<int>> r, std::atomic<int>& n) -> Task<void> {
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{n};
    co_await run_on(ex, r->receive());
  };
  auto group = std::make_unique<TaskGroup>(rt.executor());
  group->spawn(waiter(other, shared_rx, ended));
  group->cancel();
  rt.block_on(group->join());
  EXPECT_EQ(ended, 1) << "the receive on the other strand was cancelled";
  EXPECT_EQ(group->running(), 0u);

  // Work that finishes while the cancellation is on its way.
  for (int i = 0; i < 300; ++i) {
    TaskGroup racing(rt.executor());
    auto quick = [](Executor ex, int v) -> Task<void> {
      auto op = run_on(ex, [](int x) -> Task<int> { co_return x + 1; }(v));
      const int got = co_await std::move(op);
      EXPECT_EQ(got, v + 1);
    };
    racing.spawn(quick(other, i));
    racing.cancel();
    rt.block_on(racing.join());
    ASSERT_EQ(racing.running(), 0u);
  }
  EXPECT_TRUE(tx.try_send(1)) << "the queue itself stays usable";
}

TEST_F(RtTest, WaitsForTheLastTaskOfAContextToEnd) {
  const void* context = &asio::query(rt.executor(), asio::execution::context);
  EXPECT_TRUE(wait_no_tasks_of(context, 0s)) << "nothing runs yet";
  EXPECT_TRUE(rt.block_on(with_timeout(*system_clock(), 10s, no_tasks_of(context))));

  auto [tx, rx] = unbounded<int>();
  auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
  TaskGroup first(rt.executor());
  TaskGroup second(rt.executor());
  // Each task takes one item and ends.
  auto take_one = [](std::shared_ptr<Receiver<int>> r) -> Task<void> { (void)co_await r->receive(); };
  first.spawn(take_one(shared_rx));
  second.spawn(take_one(shared_rx));
  second.spawn(take_one(shared_rx));
  ASSERT_EQ(running_tasks_of(context), 3u);

  // A task, and a thread outside the runtime, wait for all three.
  auto awaiting = asio::co_spawn(rt.executor(), no_tasks_of(context), asio::use_future);
  std::promise<bool> blocked_result;
  std::thread blocked([&] { blocked_result.set_value(wait_no_tasks_of(context, 20s)); });
  auto blocked_done = blocked_result.get_future();
  EXPECT_FALSE(wait_no_tasks_of(context, 1ms)) << "a bounded wait gives up while tasks run";

  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_FALSE(wait_no_tasks_of(context, 1ms)) << "one task is still waiting";
  EXPECT_NE(awaiting.wait_for(0s), std::future_status::ready);
  EXPECT_NE(blocked_done.wait_for(0s), std::future_status::ready);

  ASSERT_TRUE(tx.try_send(3));
  ASSERT_EQ(awaiting.wait_for(20s), std::future_status::ready);
  awaiting.get();
  ASSERT_EQ(blocked_done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(blocked_done.get());
  blocked.join();
  EXPECT_EQ(running_tasks_of(context), 0u);

  // A waiting task can itself be cancelled: its group ends it, and no waiter
  // is left behind.
  TaskGroup waiter(rt.executor());
  second.spawn(take_one(shared_rx));
  waiter.spawn([](const void* c) -> Task<void> { co_await no_tasks_of(c); }(context));
  waiter.cancel();
  rt.block_on(waiter.join());
  EXPECT_EQ(running_tasks_of(context), 1u);
  second.cancel();
  EXPECT_TRUE(wait_no_tasks_of(context, 20s));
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
