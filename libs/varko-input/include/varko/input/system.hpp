// System input on this host: the X11 input backend (XTest), opened per host
// session, and whether this host can be controlled at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/input/backend.hpp"
#include "varko/input/injector.hpp"

namespace varko::input {

enum class ControlAccess : std::uint8_t { Denied = 0, Unsupported = 1, Granted = 2 };

struct OpenError {
  enum class Kind : std::uint8_t {
    NoAccessibility,  // "falta el permiso de Accesibilidad" (never on X11: there is no permission to ask for)
    Unsupported,      // "este sistema no tiene inyección de teclado y ratón"
    Backend,          // the backend error's own text
  };
  Kind kind = Kind::Unsupported;
  BackendError backend;
  friend bool operator==(const OpenError&, const OpenError&) = default;
};
std::string text(const OpenError& e);
VARKO_ERROR_STREAM(OpenError)

namespace system {

struct Opened {
  std::vector<peer::Monitor> monitors;  // the exposed ones: the primary monitor only, id 1
  std::unique_ptr<Injector> input;
};

// Opens system input for one session: an injector over the X11 backend on
// its own X connection and thread, whose absolute positions are fitted into
// a frame of width x height. A display that cannot be opened or has no XTest
// is Unsupported.
Result<Opened, OpenError> open_with(std::uint32_t width, std::uint32_t height);

// Granted when the display opens and offers XTest, else Unsupported; X11
// has no permission to ask for, so nothing is ever Denied.
ControlAccess control_access();
// X11 has no prompt to show: this only reports the state of control_access.
ControlAccess request_control_access();

}  // namespace system
}  // namespace varko::input
