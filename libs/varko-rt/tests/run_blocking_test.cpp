#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"

namespace varko::rt {
namespace {

// Owns a path on the heap and counts how often an owning instance ends; a
// moved-from one owns nothing and counts nothing.
struct Owner {
  Owner(std::filesystem::path p, int* ended_count) : path(std::move(p)), ended(ended_count) {}
  Owner(Owner&& other) noexcept : path(std::move(other.path)), ended(std::exchange(other.ended, nullptr)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  Owner& operator=(Owner&&) = delete;
  ~Owner() {
    if (ended) ++*ended;
  }
  std::filesystem::path path;
  int* ended;
};

// The work handed to the blocking pool owns memory: it must end exactly once,
// after it ran, whatever the compiler does with the temporaries of a co_await.
TEST(RunBlockingTest, WorkThatOwnsMemoryEndsOnce) {
  int ended = 0;
  {
    Runtime rt{1, 1};
    auto caller = [&]() -> Task<std::size_t> {
      Owner owner(std::filesystem::path("/tmp") / std::string(64, 'x'), &ended);
      auto work = [o = std::move(owner)] { return o.path.native().size(); };
      auto size = co_await run_blocking(rt.blocking_executor(), std::move(work));
      co_return size;
    };
    EXPECT_EQ(rt.block_on(caller()), 69u);
  }
  EXPECT_EQ(ended, 1);
}

// The same for the combinators, whose branches also reach co_spawn inside a
// co_await.
TEST(RunBlockingTest, CombinatorsEndTheirTasksOnce) {
  int ended = 0;
  {
    Runtime rt{1, 1};
    auto owning = [](Owner o) -> Task<std::size_t> { co_return o.path.native().size(); };
    auto owning_void = [](Owner o) -> Task<void> {
      EXPECT_FALSE(o.path.empty());
      co_return;
    };
    auto caller = [&]() -> Task<std::size_t> {
      FakeClock clock;
      auto timed = co_await with_timeout(clock, std::chrono::seconds(1),
                                         owning(Owner(std::filesystem::path("/tmp") / std::string(64, 'a'), &ended)));
      auto pair = co_await both(owning(Owner(std::filesystem::path("/tmp") / std::string(64, 'b'), &ended)),
                                owning(Owner(std::filesystem::path("/tmp") / std::string(64, 'c'), &ended)));
      const bool in_time = co_await with_timeout(
          clock, std::chrono::seconds(1), owning_void(Owner(std::filesystem::path("/tmp") / std::string(64, 'd'), &ended)));
      EXPECT_TRUE(in_time);
      co_return timed.value_or(0) + pair.first + pair.second;
    };
    EXPECT_EQ(rt.block_on(caller()), 3 * 69u);
  }
  EXPECT_EQ(ended, 4);
}

}  // namespace
}  // namespace varko::rt
