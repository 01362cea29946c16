// The screen side of the helper: the primary monitor of the X11 display read
// through MIT-SHM, with the pointer (XFixes) drawn in.
#pragma once

#include <cstdint>
#include <memory>

#include "varko/input/layout.hpp"

struct _XDisplay;

namespace captura {

struct Image {
  const std::uint8_t* pixels = nullptr;  // BGRX, 4 bytes per pixel
  int stride = 0;
  int width = 0;
  int height = 0;
};

class Grabber {
 public:
  // Opens DISPLAY and the shared-memory image of monitor 1 (the primary
  // monitor as the input side numbers them); a failure ends the program.
  Grabber();
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  int width() const noexcept;
  int height() const noexcept;
  // Reads the monitor and draws the pointer; a failure ends the program.
  Image grab();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace captura
