// The installer's two clocks: the monotonic one for every interval (screen
// times, silence, the done countdown) and the wall clock only where a time
// is compared with the service's (a code's end of validity) or written down
// (request ids, setup.log).
#pragma once

#include <chrono>

namespace varko::setup {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  virtual std::chrono::system_clock::time_point wall() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
};

}  // namespace varko::setup
