// Keeps a helper child running for as long as the agent runs: starts it,
// hands its pipes to the Hub, reaps (or kills) it when its link ends and
// starts the next one after a back-off (1 s, doubled after each helper that
// lived less than 5 s, at most 10 s).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/capture/child.hpp"
#include "varko/link/clock.hpp"
#include "varko/link/helper_out.hpp"
#include "varko/link/hub.hpp"
#include "varko/link/stream.hpp"

namespace varko::link {

// A started helper process.
class Proc {
 public:
  virtual ~Proc() = default;
  virtual void kill() noexcept = 0;
  // True once the process has exited; false when it still runs after
  // `limit` (real time).
  virtual bool wait_exit(Duration limit) noexcept = 0;
};

struct Launched {
  std::unique_ptr<ByteReader> out;  // the helper's standard output
  std::unique_ptr<ByteWriter> in;   // its standard input
  std::unique_ptr<Proc> proc;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Result<Launched, std::string> launch() = 0;
};

// The agent's own executable in the role "helper", with `args` after it.
// The child's standard error and environment are the agent's; dropping its
// Proc kills and reaps it if it still runs.
class ChildLauncher final : public Launcher {
 public:
  ChildLauncher(std::string exe, std::vector<std::string> args) : exe_(std::move(exe)), args_(std::move(args)) {}
  Result<Launched, std::string> launch() override;

 private:
  std::string exe_;
  std::vector<std::string> args_;
};

// The next back-off: doubled (at most `max`) after a helper that lived less
// than `short_run`, else back to `start`.
struct Backoff {
  Duration start = std::chrono::seconds(1);
  Duration max = std::chrono::seconds(10);
  Duration short_run = std::chrono::seconds(5);
  Duration next(Duration current, Duration ran) const;
};

struct SupervisorTimings {
  Backoff backoff;
  Duration reap_wait = std::chrono::seconds(2);      // for a helper to exit after its link ended
  Duration stop_check = std::chrono::milliseconds(50);  // during a back-off
  Duration shutdown_wait = std::chrono::seconds(2);
};

class Supervisor {
 public:
  // Starts the thread "varko-ayudante"; without it no helper is launched.
  static Supervisor start(std::shared_ptr<Hub> hub, std::unique_ptr<Launcher> launcher, LogFn log,
                          std::shared_ptr<Clock> clock = steady_clock(), SupervisorTimings timings = {});
  Supervisor(Supervisor&&) noexcept;
  ~Supervisor();

  // Detaches the Hub (the helper sees the end of its input and exits), waits
  // up to 2 s for the helper, kills it if it has not exited, and joins the
  // thread.
  void shutdown();

 private:
  struct Shared;
  explicit Supervisor(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace varko::link
