#include "varko/transport/ice_queue.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace varko::transport::ice {
namespace {

using namespace std::chrono_literals;

TEST(AsyncQueue, EndsOnlyAfterDrainingAndTellsTimeoutsApart) {
  asio::io_context io;
  AsyncQueue<int> q(io.get_executor(), 2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3)) << "full";
  std::vector<std::string> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    bool timed_out = false;
    auto a = co_await q.pop_for(10ms, timed_out);
    seen.push_back(a ? std::to_string(*a) : "none");
    auto b = co_await q.pop();
    seen.push_back(b ? std::to_string(*b) : "none");
    auto c = co_await q.pop_for(5ms, timed_out);
    seen.push_back(c ? std::to_string(*c) : timed_out ? "timeout" : "end");
    q.close();
    EXPECT_FALSE(q.try_push(4)) << "closed";
    auto d = co_await q.pop_for(1s, timed_out);
    seen.push_back(d ? std::to_string(*d) : timed_out ? "timeout" : "end");
  }, asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "timeout", "end"}));
}

TEST(AsyncQueue, CancellingAWaitEndsItAtOnce) {
  asio::io_context io;
  auto q = std::make_shared<AsyncQueue<int>>(io.get_executor(), 4);
  bool ended = false;
  {
    Task waiter(io.get_executor(), [](auto queue, bool& flag) -> asio::awaitable<void> {
      auto v = co_await queue->pop();
      flag = !v;
    }(q, ended));
    io.poll();
    EXPECT_FALSE(waiter.finished());
  }  // the handle goes: the wait is cancelled
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(q->try_push(5)) << "a cancelled wait leaves the queue usable";
}

TEST(AsyncMutex, HandsOverInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m(io.get_executor());
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
      asio::steady_timer t(io, 1ms);  // held across a wait
      co_await t.async_wait(asio::use_awaitable);
      order.push_back(i);
    }, asio::detached);
  }
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2}));
}

}  // namespace
}  // namespace varko::transport::ice
