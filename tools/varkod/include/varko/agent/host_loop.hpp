// The host loop of `agent` and `run`: opens the access-password store,
// starts the session engine with the helper's Hub as its host factory,
// publishes the agent's state (status.json, and the public file when asked)
// through the status task, refuses every session that waits for a person's
// approval (nobody is there to give it), and at the stop shuts the engine
// down and leaves a final state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varko/agent/args.hpp"
#include "varko/agent/settings.hpp"
#include "varko/agent/status.hpp"
#include "varko/agent/stop.hpp"
#include "varko/core/core_status.hpp"
#include "varko/core/error.hpp"
#include "varko/link/hub.hpp"

namespace varko::agent {

struct HostLoop {
  const Settings& settings;
  Secrets secrets;
  std::optional<std::filesystem::path> status_path;
  std::optional<std::filesystem::path> public_path;
  std::shared_ptr<link::Hub> hub;
  link::LogFn log;  // one line of the agent's log
  Stop& stop;
  const ProcessHooks& hooks;
  rt::Executor blocking;
};

// Runs until the stop; nothing on an orderly stop, else the failure's text.
rt::Task<Result<void, std::string>> run_host(HostLoop loop);

// The text of a failed engine start: for an enrolment the service refused,
// "enrolamiento rechazado ({code}): {text}".
std::string start_error(const core::CoreError& e);
// The rejection's code as the status file carries it.
std::string_view rejection_code(api::EnrollRejection r);
// The device word of status.json: "starting", "unregistered", "connecting",
// "online", or the diagnostic text of another state.
std::string device_text(const core::DeviceState& s);
// The active incoming sessions, by `since` then `sid`; `since` from the map
// (now for a new one); ids no longer listed leave the map.
std::vector<SessionView> active_sessions(const core::CoreStatus& status, std::map<std::string, std::uint64_t>& since,
                                         std::uint64_t now);

}  // namespace varko::agent
