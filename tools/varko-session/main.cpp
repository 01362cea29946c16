#include "varko/sidecar/run.hpp"

int main(int argc, char** argv) {
#ifdef VARKO_TEST_HOOKS
  constexpr auto kHooks = varko::sidecar::TestHooks::Honoured;
#else
  constexpr auto kHooks = varko::sidecar::TestHooks::Refused;
#endif
  return varko::sidecar::session_main(argc, argv, kHooks);
}
