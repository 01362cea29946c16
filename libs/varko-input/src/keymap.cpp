#include "varko/input/keymap.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace varko::input::keymap {
namespace {

// Every key a viewer can press: macOS virtual key, Windows key, HID usage,
// Linux evdev code. Usages 0x31 and 0x32 share their codes.
constexpr std::array<KeyRow, 130> kTable{
    KeyRow{0, {0, 0x1E}, 0x04, 30},  // A
    KeyRow{11, {0, 0x30}, 0x05, 48},  // B
    KeyRow{8, {0, 0x2E}, 0x06, 46},  // C
    KeyRow{2, {0, 0x20}, 0x07, 32},  // D
    KeyRow{14, {0, 0x12}, 0x08, 18},  // E
    KeyRow{3, {0, 0x21}, 0x09, 33},  // F
    KeyRow{5, {0, 0x22}, 0x0A, 34},  // G
    KeyRow{4, {0, 0x23}, 0x0B, 35},  // H
    KeyRow{34, {0, 0x17}, 0x0C, 23},  // I
    KeyRow{38, {0, 0x24}, 0x0D, 36},  // J
    KeyRow{40, {0, 0x25}, 0x0E, 37},  // K
    KeyRow{37, {0, 0x26}, 0x0F, 38},  // L
    KeyRow{46, {0, 0x32}, 0x10, 50},  // M
    KeyRow{45, {0, 0x31}, 0x11, 49},  // N
    KeyRow{31, {0, 0x18}, 0x12, 24},  // O
    KeyRow{35, {0, 0x19}, 0x13, 25},  // P
    KeyRow{12, {0, 0x10}, 0x14, 16},  // Q
    KeyRow{15, {0, 0x13}, 0x15, 19},  // R
    KeyRow{1, {0, 0x1F}, 0x16, 31},  // S
    KeyRow{17, {0, 0x14}, 0x17, 20},  // T
    KeyRow{32, {0, 0x16}, 0x18, 22},  // U
    KeyRow{9, {0, 0x2F}, 0x19, 47},  // V
    KeyRow{13, {0, 0x11}, 0x1A, 17},  // W
    KeyRow{7, {0, 0x2D}, 0x1B, 45},  // X
    KeyRow{16, {0, 0x15}, 0x1C, 21},  // Y
    KeyRow{6, {0, 0x2C}, 0x1D, 44},  // Z
    KeyRow{18, {0, 0x02}, 0x1E, 2},  // 1
    KeyRow{19, {0, 0x03}, 0x1F, 3},  // 2
    KeyRow{20, {0, 0x04}, 0x20, 4},  // 3
    KeyRow{21, {0, 0x05}, 0x21, 5},  // 4
    KeyRow{23, {0, 0x06}, 0x22, 6},  // 5
    KeyRow{22, {0, 0x07}, 0x23, 7},  // 6
    KeyRow{26, {0, 0x08}, 0x24, 8},  // 7
    KeyRow{28, {0, 0x09}, 0x25, 9},  // 8
    KeyRow{25, {0, 0x0A}, 0x26, 10},  // 9
    KeyRow{29, {0, 0x0B}, 0x27, 11},  // 0
    KeyRow{36, {0, 0x1C}, 0x28, 28},  // Return
    KeyRow{53, {0, 0x01}, 0x29, 1},  // Escape
    KeyRow{51, {0, 0x0E}, 0x2A, 14},  // Backspace
    KeyRow{48, {0, 0x0F}, 0x2B, 15},  // Tab
    KeyRow{49, {0, 0x39}, 0x2C, 57},  // Space
    KeyRow{27, {0, 0x0C}, 0x2D, 12},  // Minus
    KeyRow{24, {0, 0x0D}, 0x2E, 13},  // Equals
    KeyRow{33, {0, 0x1A}, 0x2F, 26},  // Left Bracket
    KeyRow{30, {0, 0x1B}, 0x30, 27},  // Right Bracket
    KeyRow{42, {0, 0x2B}, 0x31, 43},  // Backslash
    KeyRow{42, {0, 0x2B}, 0x32, 43},  // Non-US Hash
    KeyRow{41, {0, 0x27}, 0x33, 39},  // Semicolon
    KeyRow{39, {0, 0x28}, 0x34, 40},  // Apostrophe
    KeyRow{50, {0, 0x29}, 0x35, 41},  // Grave Accent
    KeyRow{43, {0, 0x33}, 0x36, 51},  // Comma
    KeyRow{47, {0, 0x34}, 0x37, 52},  // Period
    KeyRow{44, {0, 0x35}, 0x38, 53},  // Slash
    KeyRow{57, {0, 0x3A}, 0x39, 58},  // Caps Lock
    KeyRow{122, {0, 0x3B}, 0x3A, 59},  // F1
    KeyRow{120, {0, 0x3C}, 0x3B, 60},  // F2
    KeyRow{99, {0, 0x3D}, 0x3C, 61},  // F3
    KeyRow{118, {0, 0x3E}, 0x3D, 62},  // F4
    KeyRow{96, {0, 0x3F}, 0x3E, 63},  // F5
    KeyRow{97, {0, 0x40}, 0x3F, 64},  // F6
    KeyRow{98, {0, 0x41}, 0x40, 65},  // F7
    KeyRow{100, {0, 0x42}, 0x41, 66},  // F8
    KeyRow{101, {0, 0x43}, 0x42, 67},  // F9
    KeyRow{109, {0, 0x44}, 0x43, 68},  // F10
    KeyRow{103, {0, 0x57}, 0x44, 87},  // F11
    KeyRow{111, {0, 0x58}, 0x45, 88},  // F12
    KeyRow{std::nullopt, {1, 0x37}, 0x46, 99},  // Print Screen
    KeyRow{std::nullopt, {0, 0x46}, 0x47, 70},  // Scroll Lock
    KeyRow{std::nullopt, {2, 0x13}, 0x48, 119},  // Pause
    KeyRow{114, {1, 0x52}, 0x49, 110},  // Insert
    KeyRow{115, {1, 0x47}, 0x4A, 102},  // Home
    KeyRow{116, {1, 0x49}, 0x4B, 104},  // Page Up
    KeyRow{117, {1, 0x53}, 0x4C, 111},  // Delete Forward
    KeyRow{119, {1, 0x4F}, 0x4D, 107},  // End
    KeyRow{121, {1, 0x51}, 0x4E, 109},  // Page Down
    KeyRow{124, {1, 0x4D}, 0x4F, 106},  // Right Arrow
    KeyRow{123, {1, 0x4B}, 0x50, 105},  // Left Arrow
    KeyRow{125, {1, 0x50}, 0x51, 108},  // Down Arrow
    KeyRow{126, {1, 0x48}, 0x52, 103},  // Up Arrow
    KeyRow{71, {2, 0x90}, 0x53, 69},  // Num Lock / Clear
    KeyRow{75, {1, 0x35}, 0x54, 98},  // Keypad Slash
    KeyRow{67, {0, 0x37}, 0x55, 55},  // Keypad Asterisk
    KeyRow{78, {0, 0x4A}, 0x56, 74},  // Keypad Minus
    KeyRow{69, {0, 0x4E}, 0x57, 78},  // Keypad Plus
    KeyRow{76, {1, 0x1C}, 0x58, 96},  // Keypad Enter
    KeyRow{83, {0, 0x4F}, 0x59, 79},  // Keypad 1
    KeyRow{84, {0, 0x50}, 0x5A, 80},  // Keypad 2
    KeyRow{85, {0, 0x51}, 0x5B, 81},  // Keypad 3
    KeyRow{86, {0, 0x4B}, 0x5C, 75},  // Keypad 4
    KeyRow{87, {0, 0x4C}, 0x5D, 76},  // Keypad 5
    KeyRow{88, {0, 0x4D}, 0x5E, 77},  // Keypad 6
    KeyRow{89, {0, 0x47}, 0x5F, 71},  // Keypad 7
    KeyRow{91, {0, 0x48}, 0x60, 72},  // Keypad 8
    KeyRow{92, {0, 0x49}, 0x61, 73},  // Keypad 9
    KeyRow{82, {0, 0x52}, 0x62, 82},  // Keypad 0
    KeyRow{65, {0, 0x53}, 0x63, 83},  // Keypad Period
    KeyRow{10, {0, 0x56}, 0x64, 86},  // Non-US Backslash
    KeyRow{std::nullopt, {1, 0x5D}, 0x65, 127},  // Application
    KeyRow{81, {0, 0x59}, 0x67, 117},  // Keypad Equals
    KeyRow{105, {0, 0x64}, 0x68, 183},  // F13
    KeyRow{107, {0, 0x65}, 0x69, 184},  // F14
    KeyRow{113, {0, 0x66}, 0x6A, 185},  // F15
    KeyRow{106, {0, 0x67}, 0x6B, 186},  // F16
    KeyRow{64, {0, 0x68}, 0x6C, 187},  // F17
    KeyRow{79, {0, 0x69}, 0x6D, 188},  // F18
    KeyRow{80, {0, 0x6A}, 0x6E, 189},  // F19
    KeyRow{90, {0, 0x6B}, 0x6F, 190},  // F20
    KeyRow{std::nullopt, {0, 0x6C}, 0x70, 191},  // F21
    KeyRow{std::nullopt, {0, 0x6D}, 0x71, 192},  // F22
    KeyRow{std::nullopt, {0, 0x6E}, 0x72, 193},  // F23
    KeyRow{std::nullopt, {0, 0x76}, 0x73, 194},  // F24
    KeyRow{74, {1, 0x20}, 0x7F, 113},  // Mute
    KeyRow{72, {1, 0x30}, 0x80, 115},  // Volume Up
    KeyRow{73, {1, 0x2E}, 0x81, 114},  // Volume Down
    KeyRow{95, {0, 0x7E}, 0x85, 121},  // Keypad Comma
    KeyRow{94, {0, 0x73}, 0x87, 89},  // International 1
    KeyRow{std::nullopt, {0, 0x70}, 0x88, 93},  // International 2
    KeyRow{93, {0, 0x7D}, 0x89, 124},  // International 3
    KeyRow{std::nullopt, {0, 0x79}, 0x8A, 92},  // International 4
    KeyRow{std::nullopt, {0, 0x7B}, 0x8B, 94},  // International 5
    KeyRow{104, {0, 0xF2}, 0x90, 122},  // LANG 1
    KeyRow{102, {0, 0xF1}, 0x91, 123},  // LANG 2
    KeyRow{59, {0, 0x1D}, 0xE0, 29},  // Left Control
    KeyRow{56, {0, 0x2A}, 0xE1, 42},  // Left Shift
    KeyRow{58, {0, 0x38}, 0xE2, 56},  // Left Alt
    KeyRow{55, {1, 0x5B}, 0xE3, 125},  // Left GUI
    KeyRow{62, {1, 0x1D}, 0xE4, 97},  // Right Control
    KeyRow{60, {0, 0x36}, 0xE5, 54},  // Right Shift
    KeyRow{61, {1, 0x38}, 0xE6, 100},  // Right Alt
    KeyRow{54, {1, 0x5C}, 0xE7, 126},  // Right GUI
};

// Named keys, sorted by name for binary search.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 40> kNames{
    std::pair<std::string_view, std::uint16_t>{"Alt", 0xE2},
    std::pair<std::string_view, std::uint16_t>{"AltGraph", 0xE6},
    std::pair<std::string_view, std::uint16_t>{"ArrowDown", 0x51},
    std::pair<std::string_view, std::uint16_t>{"ArrowLeft", 0x50},
    std::pair<std::string_view, std::uint16_t>{"ArrowRight", 0x4F},
    std::pair<std::string_view, std::uint16_t>{"ArrowUp", 0x52},
    std::pair<std::string_view, std::uint16_t>{"AudioVolumeDown", 0x81},
    std::pair<std::string_view, std::uint16_t>{"AudioVolumeMute", 0x7F},
    std::pair<std::string_view, std::uint16_t>{"AudioVolumeUp", 0x80},
    std::pair<std::string_view, std::uint16_t>{"Backspace", 0x2A},
    std::pair<std::string_view, std::uint16_t>{"CapsLock", 0x39},
    std::pair<std::string_view, std::uint16_t>{"ContextMenu", 0x65},
    std::pair<std::string_view, std::uint16_t>{"Control", 0xE0},
    std::pair<std::string_view, std::uint16_t>{"Delete", 0x4C},
    std::pair<std::string_view, std::uint16_t>{"End", 0x4D},
    std::pair<std::string_view, std::uint16_t>{"Enter", 0x28},
    std::pair<std::string_view, std::uint16_t>{"Escape", 0x29},
    std::pair<std::string_view, std::uint16_t>{"F1", 0x3A},
    std::pair<std::string_view, std::uint16_t>{"F10", 0x43},
    std::pair<std::string_view, std::uint16_t>{"F11", 0x44},
    std::pair<std::string_view, std::uint16_t>{"F12", 0x45},
    std::pair<std::string_view, std::uint16_t>{"F2", 0x3B},
    std::pair<std::string_view, std::uint16_t>{"F3", 0x3C},
    std::pair<std::string_view, std::uint16_t>{"F4", 0x3D},
    std::pair<std::string_view, std::uint16_t>{"F5", 0x3E},
    std::pair<std::string_view, std::uint16_t>{"F6", 0x3F},
    std::pair<std::string_view, std::uint16_t>{"F7", 0x40},
    std::pair<std::string_view, std::uint16_t>{"F8", 0x41},
    std::pair<std::string_view, std::uint16_t>{"F9", 0x42},
    std::pair<std::string_view, std::uint16_t>{"Home", 0x4A},
    std::pair<std::string_view, std::uint16_t>{"Insert", 0x49},
    std::pair<std::string_view, std::uint16_t>{"Meta", 0xE3},
    std::pair<std::string_view, std::uint16_t>{"NumLock", 0x53},
    std::pair<std::string_view, std::uint16_t>{"PageDown", 0x4E},
    std::pair<std::string_view, std::uint16_t>{"PageUp", 0x4B},
    std::pair<std::string_view, std::uint16_t>{"Pause", 0x48},
    std::pair<std::string_view, std::uint16_t>{"PrintScreen", 0x46},
    std::pair<std::string_view, std::uint16_t>{"ScrollLock", 0x47},
    std::pair<std::string_view, std::uint16_t>{"Shift", 0xE1},
    std::pair<std::string_view, std::uint16_t>{"Tab", 0x2B},
};

}  // namespace

std::span<const KeyRow> table() { return kTable; }

const KeyRow* entry(std::uint16_t hid) {
  const auto it = std::lower_bound(kTable.begin(), kTable.end(), hid,
                                   [](const KeyRow& r, std::uint16_t h) { return r.hid < h; });
  return it != kTable.end() && it->hid == hid ? &*it : nullptr;
}

const KeyRow* from_evdev(std::uint16_t evdev) {
  if (evdev == 0) return nullptr;
  const auto it = std::find_if(kTable.begin(), kTable.end(), [evdev](const KeyRow& r) { return r.evdev == evdev; });
  return it != kTable.end() ? &*it : nullptr;
}

std::optional<std::uint16_t> named(std::string_view name) {
  const auto it = std::lower_bound(kNames.begin(), kNames.end(), name,
                                   [](const auto& p, std::string_view n) { return p.first < n; });
  if (it == kNames.end() || it->first != name) return std::nullopt;
  return it->second;
}

}  // namespace varko::input::keymap
