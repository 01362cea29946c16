// What a registration says about the computer: its name and its operating
// system, each optional.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "varko/base/fields.hpp"

namespace varko::api {

struct Machine {
  std::optional<std::string> hostname;    // at most 64 characters
  std::optional<std::string> os_version;  // at most 64 characters

  // Never fails; blocks (runs a program, reads a file): call it on the
  // runtime's blocking pool.
  static Machine detect();
};

// The form of a value that may be sent: control characters dropped, at most
// 64 characters kept, white space trimmed; none when nothing is left.
std::optional<std::string> clean(std::string_view text);

}  // namespace varko::api
