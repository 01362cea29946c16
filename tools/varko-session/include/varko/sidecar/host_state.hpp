// The live host situation of the sidecar.
#pragma once

#include <optional>
#include <string>

#include "varko/sidecar/command.hpp"
#include "varko/sidecar/engine.hpp"

namespace varko::sidecar {

// The live host situation, published to the status reporter.
struct HostState {
  bool allow = true;
  bool yield_to_agent = false;
  bool checking = false;                   // a capture probe is running
  std::optional<CaptureProblem> capture;   // found by the last capture probe
  ControlAccess control = ControlAccess::Granted;
  bool access_active = false;              // an access password is loaded
  AccessMode access_mode = AccessMode::Control;
  std::optional<std::string> access_problem;
  friend bool operator==(const HostState&, const HostState&) = default;
};

}  // namespace varko::sidecar
