// A transfer ID with every byte set to one value, for the file tests.
#pragma once

#include <cstdint>

#include "varko/peer/msg_file.hpp"

namespace varko::core::testing {

inline peer::Tid tid_of(std::uint8_t b) {
  peer::Tid t{};
  t.fill(b);
  return t;
}

}  // namespace varko::core::testing
