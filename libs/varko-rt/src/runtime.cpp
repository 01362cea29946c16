#include "varko/rt/runtime.hpp"

#include <algorithm>

namespace varko::rt {

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      guard_(asio::make_work_guard(io_)),
      blocking_(std::max<std::size_t>(blocking_threads, 1)) {
  const std::size_t n = std::max<std::size_t>(threads, 1);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
}

Task<bool> with_timeout(Clock& clock, Duration limit, Task<void> task) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(task) || clock.sleep_for(limit));
  co_return result.index() == 0;
}

}  // namespace varko::rt
