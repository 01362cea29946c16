// What tests of the transport count to show that an ended session or set-up
// left nothing running: open sockets, agent threads, runtime tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

namespace varko::transport::testing {

// Sockets this process has open.
inline std::size_t open_sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(entry.path(), lec);
    if (!lec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Waits until `released` holds: what was let go ends on other threads (the
// agent's loop, the runtime's tasks). False when it still does not hold
// after `limit`, which only a leak explains.
inline bool eventually(const std::function<bool()>& released, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!released()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace varko::transport::testing
