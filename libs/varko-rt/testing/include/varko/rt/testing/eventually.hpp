// A test's wait for something that other threads bring about, bounded by
// real time so that a fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace varko::rt::testing {

// Waits until `holds` is true, yielding between looks: false when it still
// is not after `limit`, which only a fault explains.
inline bool eventually(const std::function<bool()>& holds, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace varko::rt::testing
