// The input backend of an X11 desktop. Linux replacement of the system event
// service: XTest fake events on an X connection of its own, driven by a
// thread of its own ("varko-entrada"). The injector's calls are handed to
// that thread through the runtime's loop bridge and return at once, so no
// caller waits on the X server. While the server does not keep up (a grab, a
// stalled server) at most kMaxQueued calls wait: pointer moves in a row
// become one, and any other call past the limit is Rejected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/input/backend.hpp"
#include "varko/peer/msg.hpp"

namespace varko::input {

struct OpenError;

class X11Backend final : public Backend {
 public:
  struct Opened;
  // Opens DISPLAY, checks XTest, reads the monitors and starts the thread.
  static Result<Opened, OpenError> open();
  ~X11Backend() override;
  X11Backend(const X11Backend&) = delete;
  X11Backend& operator=(const X11Backend&) = delete;

  // Keys use the key table's evdev column: X11 keycode = evdev code + 8.
  Result<void, BackendError> key(const KeyRow& row, bool down) override;
  // Typed with the keymap's own keys (with Shift where the character sits
  // on the shifted level), and the characters it lacks through spare
  // keycodes remapped to them before the first key event that uses them.
  Result<void, BackendError> text(std::string_view run) override;
  // Buttons 4 and 5 (vertical), 6 and 7 (horizontal), one click per 120.
  Result<void, BackendError> wheel(std::int32_t dx, std::int32_t dy) override;
  Result<void, BackendError> button(std::uint8_t b, bool down) override;
  Result<void, BackendError> move_abs(std::int32_t x, std::int32_t y) override;
  Result<void, BackendError> move_rel(std::int32_t dx, std::int32_t dy) override;
  // X11 has no secure attention sequence.
  Result<void, BackendError> sas() override;
  bool can_sas() const override { return false; }

  static constexpr std::size_t kMaxQueued = 256;
  // Calls handed to the thread and not run yet.
  std::size_t queued() const;

  struct Loop;

 private:
  explicit X11Backend(std::shared_ptr<Loop> loop);
  Result<void, BackendError> submit(std::function<void(Loop&)> op);
  // Absolute position `to` (when given), then a relative move.
  Result<void, BackendError> submit_move(std::optional<std::pair<std::int32_t, std::int32_t>> to, std::int32_t dx,
                                         std::int32_t dy);
  std::shared_ptr<Loop> loop_;
};

struct X11Backend::Opened {
  std::vector<peer::Monitor> monitors;  // all monitors, numbered
  std::unique_ptr<X11Backend> backend;
};

}  // namespace varko::input
