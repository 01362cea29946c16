// System input on this host: the X11 input backend (XTest), opened per host
// session, and the desktop's probes: whether this host can be controlled and
// whether its screen can be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/input/backend.hpp"
#include "varko/input/injector.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"

namespace varko::input {

enum class ControlAccess : std::uint8_t { Denied = 0, Unsupported = 1, Granted = 2 };

struct OpenError {
  enum class Kind : std::uint8_t {
    NoAccessibility,  // "la pantalla X11 no ofrece XTest": the display opens without XTest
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
// a frame of width x height. A display that cannot be opened, or is
// Xwayland, is Unsupported; one without XTest is NoAccessibility.
Result<Opened, OpenError> open_with(std::uint32_t width, std::uint32_t height);

// Whether this host can be controlled: Unsupported when DISPLAY is unset,
// names no server or is Xwayland (whose XTest reaches X clients only),
// Denied when the display offers no XTest, Granted otherwise. Blocks on the
// X server (which may never answer): never on a runtime thread; see Probes.
ControlAccess control_access();
// X11 has no prompt to show: asking is probing again.
ControlAccess request_control_access();
// Whether the screen can be read: the display opens, is no Xwayland, and a
// 1x1 image of its root window comes back. Blocks like control_access.
bool screen_access();

// The two probes run on threads of their own ("varko-sondeo"), at most one
// of each kind at a time. A caller waits for the answer at most `limit`; past it it gets the
// last answer (Unsupported / false before the first), and while that probe
// is still stuck (an X connection that hangs cannot be cancelled) later
// callers get the last answer at once.
struct ProbeFns {
  std::function<ControlAccess()> control = control_access;
  std::function<bool()> screen = screen_access;
};
class Probes {
 public:
  explicit Probes(rt::ClockHandle clock, rt::Duration limit = std::chrono::seconds(2), ProbeFns fns = ProbeFns{});
  rt::Task<ControlAccess> control();
  rt::Task<bool> screen();
  ControlAccess last_control() const;
  bool last_screen() const;
  // Probes started and not finished yet (0 to 2).
  int in_flight() const;

  template <class T>
  struct Kind;

 private:
  rt::ClockHandle clock_;
  rt::Duration limit_;
  std::shared_ptr<Kind<ControlAccess>> control_;
  std::shared_ptr<Kind<bool>> screen_;
};

}  // namespace system
}  // namespace varko::input
