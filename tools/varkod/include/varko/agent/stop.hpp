// The agent's stop condition: set once (a signal, a replaced executable),
// awaited by one task at a time (first the bad-configuration hold, then the
// host loop).
#pragma once

#include <mutex>

#include "varko/rt/runtime.hpp"
#include "varko/rt/wait_queue.hpp"

namespace varko::agent {

class Stop {
 public:
  void request() {
    std::lock_guard lock(mu_);
    requested_ = true;
    waiters_.notify_all();
  }
  bool requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }
  // Completes once a stop has been requested (at once when it has).
  rt::Task<void> wait() { return waiters_.until(mu_, [this] { return requested_; }); }

 private:
  std::mutex mu_;
  bool requested_ = false;
  rt::WaitQueue waiters_;
};

}  // namespace varko::agent
