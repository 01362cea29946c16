// Monitor numbering and the mapping of a viewer's normalised pointer position
// onto the host's desktop.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "varko/peer/msg.hpp"
#include "varko/peer/msg_input.hpp"

namespace varko::input {

// A display as detected, before numbering; desktop coordinates.
struct RawMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t scale = 100;  // percent
  bool primary = false;
};

struct Size {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

namespace layout {

// Keeps the monitors a Monitor record can carry, orders them left to right
// then top to bottom, puts the primary one (or the one at 0,0, or the first)
// in front and numbers them from 1; only monitor 1 is primary.
std::vector<peer::Monitor> number(std::vector<RawMonitor> raw);

// The size of a monitor's picture fitted into a frame with bars on two
// sides. The capture helper scales the monitor to exactly this size, so that
// pointer positions map back onto the same pixels.
Size fit(std::uint32_t monitor_w, std::uint32_t monitor_h, Size frame);

// The global desktop position of a normalised (0..65535) position on one
// monitor; with a frame size the position is taken in the fitted frame.
// Nothing when no monitor has the id.
std::optional<Point> map_abs_fit(const std::vector<peer::Monitor>& monitors, const peer::MouseAbs& msg,
                                 std::optional<Size> frame);

}  // namespace layout
}  // namespace varko::input
