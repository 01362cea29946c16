// The agent program's entry: the role named by the first argument, the
// command line's mistakes reported with the usage text, and each role's
// outcome as the exit code (0 done, 1 failed while running, 2 bad command
// line).
#pragma once

#include "varko/agent/settings.hpp"

namespace varko::agent {

int varkod_main(int argc, char** argv, TestHooks hooks);

// `varkod helper [--synthetic] [--system]`: serves the link on standard
// input and output until the agent closes it.
int helper_role(bool synthetic, bool system);

}  // namespace varko::agent
