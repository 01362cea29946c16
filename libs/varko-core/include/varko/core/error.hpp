// The error of the session engine.
#pragma once

#include <cstdint>
#include <string>

#include "varko/base/error.hpp"
#include "varko/peer/password.hpp"

namespace varko::core {

struct CoreError {
  enum class Kind : std::uint8_t {
    Io,     // "E/S: {}" with the system error's text
    Guard,  // the access password's own error text
  };
  Kind kind = Kind::Io;
  std::string io;          // Io
  peer::GuardError guard;  // Guard

  static CoreError of_io(std::string what) { return CoreError{Kind::Io, std::move(what), {}}; }
  static CoreError of_guard(peer::GuardError e) { return CoreError{Kind::Guard, {}, std::move(e)}; }
  friend bool operator==(const CoreError&, const CoreError&) = default;
};

std::string text(const CoreError& e);
VARKO_ERROR_STREAM(CoreError)

}  // namespace varko::core
