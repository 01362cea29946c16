// The host's budget for received file data.
#include <gtest/gtest.h>

#include "varko/core/file_gate.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "varko/rt/runtime.hpp"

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

}  // namespace
}  // namespace varko::core
