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

std::vector<std::string> ice_address_list(std::string_view value) {
  constexpr std::string_view blanks = " \t\r\n";
  std::vector<std::string> out;
  while (true) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    const auto first = item.find_first_not_of(blanks);
    if (first != std::string_view::npos) out.emplace_back(item.substr(first, item.find_last_not_of(blanks) - first + 1));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace varko
