// The program's entry: logging, command line, runtime and exit code.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "varko/base/secret.hpp"
#include "varko/sidecar/core_engine.hpp"
#include "varko/sidecar/run.hpp"

namespace varko::sidecar {

namespace {

// One runtime thread per core, up to four. More only cost: a hand-off
// between a session's tasks wakes one of the idle threads, and with eight
// threads on eight cores a session's stream ran at 0.84 of its speed with
// four over ICE and 0.61 in memory, with up to a third more CPU per byte.
std::size_t runtime_threads() {
  constexpr unsigned kMaxThreads = 4;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

void install_logger() {
  auto logger = spdlog::stderr_logger_mt("varko-session");
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();
}

}  // namespace

int session_main(int argc, char** argv, TestHooks hooks) {
  install_logger();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<std::string> token;
  if (char* t = std::getenv("VK_SESSION_TOKEN")) {
    // The secret is kept by the listeners only: the environment's copy is
    // overwritten and removed, so that no helper process inherits it.
    token = std::string(t);
    wipe(t, std::strlen(t));
    ::unsetenv("VK_SESSION_TOKEN");
  }
  auto config = Config::from_args(args, std::move(token));
  if (!config && config.error().kind == SessionError::Kind::Usage) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (!config) {
    std::fprintf(stderr, "%s\n", text(config.error()).c_str());
    return 2;
  }
  EngineSettings settings = EngineSettings::of(*config);
  if (auto env = apply_test_environment(settings, hooks); !env) {
    std::fprintf(stderr, "%s\n", text(env.error()).c_str());
    return 2;
  }
  // Received files: where they land, and the log of each one saved. The log
  // outlives the runtime below, whose sessions save into it.
  auto log = host_log();
  auto files = host_files(config->files_dir, log);
  if (!files) {
    std::fprintf(stderr, "%s\n", files.error().c_str());
    return 1;
  }
  settings.factory = x11_factory(*files, std::move(log));
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(runtime_threads());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "runtime: %s\n", e.what());
    return 1;
  }
  const rt::ClockHandle clock = settings.clock;
  auto starter = std::make_shared<CoreStarter>(runtime->executor(), runtime->blocking_executor(), clock,
                                               std::move(settings));
  RunDeps deps{runtime->blocking_executor(), std::move(starter), std::make_shared<X11Desktop>(clock), clock,
               [](std::string_view line) {
                 return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
               },
               true};
  auto result = runtime->block_on(run(std::move(*config), std::move(deps)));
  if (!result) {
    std::fprintf(stderr, "error: %s\n", text(result.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace varko::sidecar
