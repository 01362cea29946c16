#include "varko/base/test_hooks.hpp"

#include <cstdlib>

namespace varko {

std::optional<RefusedHook> refused_test_hook(std::initializer_list<std::string_view> hooks) {
  for (std::string_view hook : hooks) {
    const char* value = std::getenv(std::string(hook).c_str());
    if (value == nullptr || std::string_view(value).find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
    return RefusedHook{std::string(hook), std::string(hook) + " sólo existe en builds de pruebas"};
  }
  return std::nullopt;
}

}  // namespace varko
