// The administrative roles of the agent: `agent-install` (writes config.json
// and the user unit, loads the agent into the user's systemd and waits for
// its first status), `agent-status` (the report of status.json) and
// `agent-uninstall` (stops the agent and removes the unit; the data stay).
// Each returns nothing or the text the entry prints after "error: ".
#pragma once

#include <string>

#include "varko/agent/args.hpp"
#include "varko/agent/settings.hpp"
#include "varko/agent/status.hpp"
#include "varko/base/result.hpp"

namespace varko::agent {

Result<void, std::string> agent_install_role(const Args& args, TestHooks hooks);
Result<void, std::string> agent_status_role(const Args& args);
Result<void, std::string> agent_uninstall_role(const Args& args, TestHooks hooks);

// The report of a status, one labelled line each, every line ended.
std::string status_report(const StatusFile& s);

}  // namespace varko::agent
