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

#include "varko/rt/testing/eventually.hpp"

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

// Waits until what was let go has ended on other threads (the agent's loop,
// the runtime's tasks); false after the limit, which only a leak explains.
using rt::testing::eventually;

}  // namespace varko::transport::testing
