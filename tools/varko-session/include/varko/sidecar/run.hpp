// The sidecar's life: listeners, the one app connection, the event writer and
// the main loop that handles the app's commands one at a time.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/sidecar/config.hpp"
#include "varko/sidecar/core_engine.hpp"
#include "varko/sidecar/engine.hpp"
#include "varko/sidecar/error.hpp"

namespace varko::sidecar {

// How often the control permission is probed again.
inline constexpr std::chrono::seconds kControlProbeInterval{3};

struct RunDeps {
  rt::Executor blocking;
  std::shared_ptr<EngineStarter> starter;
  std::shared_ptr<HostPlatform> platform;
  rt::ClockHandle clock;
  // Writes the listen line of TCP mode with its line end; false on failure.
  std::function<bool(std::string_view)> write_listen;
  // Whether SIGINT and SIGTERM end the loop (off in tests that share a
  // process).
  bool signals = true;
};

// Runs until the app closes its side (success), a signal comes (success), or
// a start-up, accept or read error (that error).
rt::Task<Result<void, SessionError>> run(Config config, RunDeps deps);

// True when the line is empty or only Unicode white space.
bool blank_line(std::string_view line);

// The process's entry: logging, command line, runtime, exit code (0 normal
// end, 1 failure at run time, 2 bad command line or a refused test hook).
int session_main(int argc, char** argv, TestHooks hooks);

}  // namespace varko::sidecar
