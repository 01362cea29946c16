// Machine information on Linux.
#include "varko/api/machine.hpp"

namespace varko::api {

std::optional<std::string> clean(std::string_view text) {
  (void)text;
  return std::nullopt;
}

Machine Machine::detect() { return {}; }

}  // namespace varko::api
