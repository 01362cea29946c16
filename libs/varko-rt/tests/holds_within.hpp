// Waiting in the runtime's tests for something other threads make happen.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace varko::rt {

// Polls `done` until it holds or `limit` of real time has passed: false
// then, which only a fault explains.
inline bool holds_within(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace varko::rt
