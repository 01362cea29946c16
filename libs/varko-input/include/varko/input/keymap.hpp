// The key vocabulary shared by every input backend: USB HID usages (keyboard
// page) with their platform key codes, and the key names a viewer may send.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace varko::input {

struct WinKey {
  std::uint8_t kind = 0;  // 0 scan code, 1 scan code with the E0 prefix, 2 virtual-key code
  std::uint16_t code = 0;
  friend bool operator==(const WinKey&, const WinKey&) = default;
};

struct KeyRow {
  std::optional<std::uint16_t> mac;  // macOS virtual key code
  WinKey win;
  std::uint16_t hid = 0;    // USB HID usage, keyboard/keypad page
  std::uint16_t evdev = 0;  // Linux input key code; X11 keycode = evdev + 8
  friend bool operator==(const KeyRow&, const KeyRow&) = default;
};

namespace keymap {

// The whole table, sorted by HID usage, no usage twice.
std::span<const KeyRow> table();

// The row of a HID usage, or nothing.
const KeyRow* entry(std::uint16_t hid);

// The row of a Linux input key code (an X11 keycode minus 8), or nothing;
// code 0 is no key.
const KeyRow* from_evdev(std::uint16_t evdev);

// The HID usage of a key name ("Enter", "F5", "ArrowUp", …), compared byte
// for byte; single characters are not names.
std::optional<std::uint16_t> named(std::string_view name);

inline bool is_modifier(std::uint16_t hid) { return hid >= 0xE0 && hid <= 0xE7; }

}  // namespace keymap
}  // namespace varko::input
