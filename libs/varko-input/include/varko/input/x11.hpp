// The X11 display of this host: connections, the monitor layout (XRandR) and
// what the input backend needs of them. On Linux the desktop is the X11
// display named by DISPLAY; Wayland sessions are not supported.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/input/backend.hpp"
#include "varko/input/layout.hpp"

struct _XDisplay;  // Xlib's Display, kept out of this header (its macros clash)

namespace varko::input::x11 {

// Xlib must neither end the process on a protocol error nor on a lost
// server; this installs handlers that only log. Idempotent, thread-safe.
void install_error_handlers();

// One X connection; closed once when the owner goes.
class Connection {
 public:
  // Opens the display named by DISPLAY.
  static Result<Connection, BackendError> open();
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  _XDisplay* get() const noexcept { return d_.get(); }

 private:
  struct Close {
    void operator()(_XDisplay* d) const noexcept;
  };
  explicit Connection(_XDisplay* d) : d_(d) {}
  std::unique_ptr<_XDisplay, Close> d_;
};

// Whether the server is Xwayland (a RandR output named "XWAYLAND…"): it shows
// and reaches only X clients, so neither capture nor input works through it.
bool is_xwayland(_XDisplay* d);

// The display's monitors as XRandR (1.5) reports them, before numbering
// (X11 has no per-monitor scale: every monitor is at 100 %);
// the whole screen when the server has no monitor list.
std::vector<RawMonitor> raw_monitors(_XDisplay* d);

// The numbered monitors of the display (monitor 1 is the primary one).
Result<std::vector<peer::Monitor>, BackendError> monitors(_XDisplay* d);

}  // namespace varko::input::x11
