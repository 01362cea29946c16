// Test-only environment hooks: variables through which a test that starts a
// program replaces what a real device uses (the service's pins, the local ICE
// addresses, the clock). Only builds for tests honour them (the CMake option
// VARKO_TEST_HOOKS); every other build refuses to start with one set, so that
// nobody believes such a setting took effect.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varko {

struct RefusedHook {
  std::string hook;  // the variable's name
  std::string text;  // "{hook} sólo existe en builds de pruebas"
};

// The refusal for the first of `hooks` set in the environment to something
// other than blanks; none when no hook is set.
std::optional<RefusedHook> refused_test_hook(std::initializer_list<std::string_view> hooks);

// The addresses a VK_ICE_ADDRESSES value names: separated by commas, each
// without the blanks around it, empty items left out.
std::vector<std::string> ice_address_list(std::string_view value);

}  // namespace varko
