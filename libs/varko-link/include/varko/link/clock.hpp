// Time for the threads of the Hub and the supervisor. Their limits (10 and
// 15 s for answers, 30 s without a frame, back-offs of 1 to 10 s) are read
// on this clock, so that tests run them on a clock that goes faster.
#pragma once

#include <chrono>
#include <memory>

namespace varko::link {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // How long `d` of this clock lasts in real time (for waits on condition
  // variables and processes).
  virtual Duration real(Duration d) const = 0;
  // Blocks the calling thread for `d` of this clock.
  virtual void sleep_for(Duration d);
};

// The system's monotonic clock.
std::shared_ptr<Clock> steady_clock();

// A clock that runs `speed` times faster than the system's.
std::shared_ptr<Clock> fast_clock(double speed);

}  // namespace varko::link
