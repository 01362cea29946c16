// Bytes written as hexadecimal in the tests' wire samples.
#pragma once

#include <string_view>

#include "varko/base/encoding.hpp"

namespace varko::peer::testing {

inline Bytes hex(std::string_view s) { return *hex_decode(s); }

}  // namespace varko::peer::testing
