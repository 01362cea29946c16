// The host's budget for received file data.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "varko/core/file_gate.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::core {
namespace {

TEST(FileGateTest, CostOfEachMessage) {
  FileGate gate(FileGate::kSessionBudget);
  const peer::Tid tid{};
  const std::pair<peer::FileMsg, std::uint64_t> cases[] = {
      {peer::Chunk{tid, 0, Bytes(10, 1)}, 256},
      {peer::Chunk{tid, 0, Bytes(65536, 1)}, 65536},
      {peer::Offer{tid, "a.txt", 5}, 256},
      {peer::Close{tid, true, ""}, 256},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(gate.cost(msg), want) << msg.index();
  FileGate small(1000);
  EXPECT_EQ(small.available(), FileGate::kMinBudget) << "a smaller budget is raised to 64 KiB";
}

TEST(FileGateTest, AReaderWaitsUntilBudgetComesBack) {
  rt::Runtime rt(2, 1);
  FileGate gate(FileGate::kMinBudget);
  auto all = rt.block_on(gate.acquire(FileGate::kMinBudget));
  EXPECT_EQ(gate.available(), 0u);
  auto waiting = boost::asio::co_spawn(rt.executor(), gate.acquire(256), boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  all.release();
  auto got = waiting.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(gate.available(), FileGate::kMinBudget - 256);
  got.release();
  EXPECT_EQ(gate.available(), FileGate::kMinBudget);
}

// Until the gate has `n` readers in line (they are started on other threads).
bool line_reaches(const FileGate& gate, std::size_t n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gate.waiting() != n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// A reader that needs a whole chunk is not overtaken by readers that ask for
// less while it waits, however much of the budget is free for them.
TEST(FileGateTest, ReadersAreServedInTheOrderTheyAsked) {
  rt::Runtime rt(2, 1);
  FileGate gate(FileGate::kMinBudget);
  auto held = rt.block_on(gate.acquire(1024));
  auto big = boost::asio::co_spawn(rt.executor(), gate.acquire(FileGate::kMinBudget), boost::asio::use_future);
  ASSERT_TRUE(line_reaches(gate, 1));
  auto small = boost::asio::co_spawn(rt.executor(), gate.acquire(256), boost::asio::use_future);
  ASSERT_TRUE(line_reaches(gate, 2)) << "the small reader waits behind the big one";
  EXPECT_EQ(gate.available(), FileGate::kMinBudget - 1024);

  held.release();
  auto got_big = big.get();
  EXPECT_EQ(gate.available(), 0u);
  EXPECT_EQ(gate.waiting(), 1u);
  got_big.release();
  auto got_small = small.get();
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(gate.available(), FileGate::kMinBudget - 256);
  got_small.release();
  EXPECT_EQ(gate.available(), FileGate::kMinBudget);
}

// A reader whose wait is cancelled (its stream or session ended) leaves the
// line, and the reader behind it goes on.
TEST(FileGateTest, ACancelledReaderLeavesTheLine) {
  rt::Runtime rt(2, 1);
  FileGate gate(FileGate::kMinBudget);
  auto held = rt.block_on(gate.acquire(1024));
  rt::TaskGroup group(rt.executor());
  bool big_served = false;
  group.spawn([](FileGate& g, bool& served) -> rt::Task<void> {
    auto acquiring = g.acquire(FileGate::kMinBudget);
    auto permit = co_await std::move(acquiring);
    served = true;
  }(gate, big_served));
  ASSERT_TRUE(line_reaches(gate, 1));
  auto small = boost::asio::co_spawn(rt.executor(), gate.acquire(256), boost::asio::use_future);
  ASSERT_TRUE(line_reaches(gate, 2));
  group.cancel();
  rt.block_on(group.join());
  auto got_small = small.get();
  EXPECT_FALSE(big_served);
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(gate.available(), FileGate::kMinBudget - 1024 - 256);
}

}  // namespace
}  // namespace varko::core
