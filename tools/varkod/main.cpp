#include "varko/agent/entry.hpp"

int main(int argc, char** argv) {
#ifdef VARKO_TEST_HOOKS
  constexpr auto kHooks = varko::agent::TestHooks::Honoured;
#else
  constexpr auto kHooks = varko::agent::TestHooks::Refused;
#endif
  return varko::agent::varkod_main(argc, argv, kHooks);
}
