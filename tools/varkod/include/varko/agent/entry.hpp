// The agent program's entry: the role named by the first argument.
#pragma once

namespace varko::agent {

int varkod_main(int argc, char** argv);

// `varkod helper [--synthetic] [--system]`: serves the link on standard
// input and output until the agent closes it.
int helper_role(bool synthetic, bool system);

}  // namespace varko::agent
