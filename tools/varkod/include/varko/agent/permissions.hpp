// What this desktop lets the agent do, as the status file publishes it:
// read the screen and inject input. Both are probes of the X display; they
// block on the X server, so they run on the blocking pool, one at a time, and
// the status task takes the last answer rather than waiting for one that is
// stuck.
#pragma once

#include <memory>
#include <mutex>

#include "varko/agent/status.hpp"
#include "varko/rt/runtime.hpp"

namespace varko::agent {

// The probes themselves (blocking).
Permissions probe_permissions();

class PermissionProbe : public std::enable_shared_from_this<PermissionProbe> {
 public:
  explicit PermissionProbe(rt::Executor blocking) : blocking_(std::move(blocking)) {}
  // The last answer (false and false before the first); starts a new probe
  // unless one is still running, and calls `changed` when its answer differs
  // from the last one.
  Permissions take(std::function<void()> changed);

 private:
  rt::Executor blocking_;
  std::mutex mu_;
  Permissions last_;
  bool in_flight_ = false;
};

}  // namespace varko::agent
