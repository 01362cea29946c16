// Keeping the computer awake while the agent runs: a logind inhibitor of
// sleep, held as long as its descriptor stays open. (Only sleep: the screen
// may still blank.)
#pragma once

#include <string>

#include "varko/base/result.hpp"

namespace varko::agent::awake {

struct Refusal {
  int code = 0;     // the sd-bus call's negative errno (-2 without a system bus)
  std::string err;  // the bus's error message, when it named one
};

// The inhibitor's descriptor (close-on-exec), or why there is none.
Result<int, Refusal> hold();
void release(int held);

}  // namespace varko::agent::awake
