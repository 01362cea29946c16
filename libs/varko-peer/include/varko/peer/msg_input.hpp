// Input messages (viewer to host, on the input stream), clipboard messages
// (both ways, on the clipboard stream), and the JSON form of input events
// that local programs hand to a session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "varko/base/json.hpp"
#include "varko/base/result.hpp"
#include "varko/peer/message.hpp"

namespace varko::peer {

// Modifier and lock bits of Key::mods. Bit 0x80 must stay clear.
inline constexpr std::uint8_t kModShift = 0x01;
inline constexpr std::uint8_t kModControl = 0x02;
inline constexpr std::uint8_t kModAlt = 0x04;
inline constexpr std::uint8_t kModMeta = 0x08;
inline constexpr std::uint8_t kModCapsLock = 0x10;
inline constexpr std::uint8_t kModNumLock = 0x20;
inline constexpr std::uint8_t kModAltGraph = 0x40;

// A key pressed or released.
struct Key {
  static constexpr std::string_view wire_name = "key";
  std::uint16_t code = 0;  // USB HID usage (page 0x07); 0 when unknown
  std::string key;         // the character or named key value; at most 32 bytes
  bool down = false;
  std::uint8_t mods = 0;
  static constexpr auto fields() {
    return std::tuple{proto::field("code", &Key::code), proto::field("key", &Key::key),
                      proto::field("down", &Key::down), proto::field("mods", &Key::mods)};
  }
  friend bool operator==(const Key&, const Key&) = default;
};

// Text to type as it is, whatever the keyboard layout; 1..256 bytes.
struct Text {
  static constexpr std::string_view wire_name = "text";
  std::string s;
  static constexpr auto fields() { return std::tuple{proto::field("s", &Text::s)}; }
  friend bool operator==(const Text&, const Text&) = default;
};

// Pointer to a position on one announced monitor, 0..65535 edge to edge.
struct MouseAbs {
  static constexpr std::string_view wire_name = "mabs";
  std::uint32_t mon = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  static constexpr auto fields() {
    return std::tuple{proto::field("mon", &MouseAbs::mon), proto::field("x", &MouseAbs::x),
                      proto::field("y", &MouseAbs::y)};
  }
  friend bool operator==(const MouseAbs&, const MouseAbs&) = default;
};

// Pointer motion in the host's screen points.
struct MouseRel {
  static constexpr std::string_view wire_name = "mrel";
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  static constexpr auto fields() { return std::tuple{proto::field("dx", &MouseRel::dx), proto::field("dy", &MouseRel::dy)}; }
  friend bool operator==(const MouseRel&, const MouseRel&) = default;
};

// 0 primary, 1 secondary, 2 middle, 3 back, 4 forward.
struct Button {
  static constexpr std::string_view wire_name = "button";
  std::uint8_t b = 0;
  bool down = false;
  static constexpr auto fields() { return std::tuple{proto::field("b", &Button::b), proto::field("down", &Button::down)}; }
  friend bool operator==(const Button&, const Button&) = default;
};

// Scrolling in 1/120 of a notch; positive dx right, positive dy up. Senders
// keep each within kWheelLimit and the host clamps to it.
struct Wheel {
  static constexpr std::string_view wire_name = "wheel";
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  static constexpr auto fields() { return std::tuple{proto::field("dx", &Wheel::dx), proto::field("dy", &Wheel::dy)}; }
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
inline constexpr std::int16_t kWheelLimit = 1200;

// The secure attention sequence; only when "sas" was negotiated.
struct Sas {
  static constexpr std::string_view wire_name = "sas";
  static constexpr auto fields() { return std::tuple{}; }
  friend bool operator==(const Sas&, const Sas&) = default;
};

using InputMsg = std::variant<Key, Text, MouseAbs, MouseRel, Button, Wheel, Sas>;

template <>
struct MessageFamily<InputMsg> {
  static constexpr std::size_t kFrameLimit = 1024;
  static constexpr bool kHoldsSecrets = false;
};

Result<void, WireError> validate(const InputMsg& m);

// Clipboard text, 0..1048576 bytes.
struct ClipText {
  static constexpr std::string_view wire_name = "text";
  std::string s;
  static constexpr auto fields() { return std::tuple{proto::field("s", &ClipText::s)}; }
  friend bool operator==(const ClipText&, const ClipText&) = default;
};
inline constexpr std::size_t kMaxClipText = 1048576;

using ClipMsg = std::variant<ClipText>;

template <>
struct MessageFamily<ClipMsg> {
  static constexpr std::size_t kFrameLimit = kMaxClipText + 256;
  static constexpr bool kHoldsSecrets = false;
};

Result<void, WireError> validate(const ClipMsg& m);

// The input event JSON: an object with exactly one member named after the
// variant, holding the record as an object (every field exactly once, any
// order) or as an array of the field values in declaration order. Integers
// only, within each field's width; no nulls. The message must then pass
// validate, as a decoded one does; a refusal is a Schema error naming the
// field's path ("text.s").
Result<InputMsg, json::Error> input_from_json(const json::Value& v);
// The same from JSON text (a whole document).
Result<InputMsg, json::Error> input_from_json(std::string_view text);

}  // namespace varko::peer
