// The JSON messages of kind-0 frames: commands (agent to helper) and events
// (helper to agent). Each is one compact object whose "t" names the message;
// its fields follow in declaration order. Reading is strict about the shape
// of what it knows (types, ranges, fields given twice, the seven keys of a
// monitor) and ignores keys a message does not have.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "varko/base/fields.hpp"
#include "varko/base/json.hpp"
#include "varko/base/result.hpp"
#include "varko/peer/msg.hpp"
#include "varko/peer/msg_input.hpp"

namespace varko::link {

inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::size_t kMaxDepth = 128;

namespace cmd {

struct Open {
  static constexpr std::string_view wire_name = "open";
  std::uint32_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &Open::id)}; }
  friend bool operator==(const Open&, const Open&) = default;
};
struct Close {
  static constexpr std::string_view wire_name = "close";
  std::uint32_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &Close::id)}; }
  friend bool operator==(const Close&, const Close&) = default;
};
struct Input {
  static constexpr std::string_view wire_name = "input";
  std::uint32_t id = 0;
  peer::InputMsg ev;
  static constexpr auto fields() { return std::tuple{field("id", &Input::id), field("ev", &Input::ev)}; }
  friend bool operator==(const Input&, const Input&) = default;
};
struct Release {
  static constexpr std::string_view wire_name = "release";
  std::uint32_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &Release::id)}; }
  friend bool operator==(const Release&, const Release&) = default;
};
struct ClipSet {
  static constexpr std::string_view wire_name = "clip_set";
  std::uint32_t id = 0;
  std::string text;
  static constexpr auto fields() { return std::tuple{field("id", &ClipSet::id), field("text", &ClipSet::text)}; }
  friend bool operator==(const ClipSet&, const ClipSet&) = default;
};
struct VideoStart {
  static constexpr std::string_view wire_name = "video_start";
  std::uint32_t id = 0;
  peer::Monitor mon;
  bool resume = false;  // may be left out: false
  static constexpr std::array<std::string_view, 1> may_be_absent{"resume"};
  static constexpr auto fields() {
    return std::tuple{field("id", &VideoStart::id), field("mon", &VideoStart::mon), field("resume", &VideoStart::resume)};
  }
  friend bool operator==(const VideoStart&, const VideoStart&) = default;
};
struct VideoStop {
  static constexpr std::string_view wire_name = "video_stop";
  std::uint32_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &VideoStop::id)}; }
  friend bool operator==(const VideoStop&, const VideoStop&) = default;
};
struct VideoKey {
  static constexpr std::string_view wire_name = "video_key";
  std::uint32_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &VideoKey::id)}; }
  friend bool operator==(const VideoKey&, const VideoKey&) = default;
};

}  // namespace cmd

using Cmd = std::variant<cmd::Open, cmd::Close, cmd::Input, cmd::Release, cmd::ClipSet, cmd::VideoStart,
                         cmd::VideoStop, cmd::VideoKey>;

namespace evt {

struct Hello {
  static constexpr std::string_view wire_name = "hello";
  std::uint32_t v = 0;
  static constexpr auto fields() { return std::tuple{field("v", &Hello::v)}; }
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Opened {
  static constexpr std::string_view wire_name = "opened";
  std::uint32_t id = 0;
  std::vector<peer::Monitor> monitors;
  bool sas = false;
  static constexpr auto fields() {
    return std::tuple{field("id", &Opened::id), field("monitors", &Opened::monitors), field("sas", &Opened::sas)};
  }
  friend bool operator==(const Opened&, const Opened&) = default;
};
struct OpenFailed {
  static constexpr std::string_view wire_name = "open_failed";
  std::uint32_t id = 0;
  std::string error;
  static constexpr auto fields() { return std::tuple{field("id", &OpenFailed::id), field("error", &OpenFailed::error)}; }
  friend bool operator==(const OpenFailed&, const OpenFailed&) = default;
};
struct Clip {
  static constexpr std::string_view wire_name = "clip";
  std::uint32_t id = 0;
  std::string text;
  static constexpr auto fields() { return std::tuple{field("id", &Clip::id), field("text", &Clip::text)}; }
  friend bool operator==(const Clip&, const Clip&) = default;
};
struct VideoStarted {
  static constexpr std::string_view wire_name = "video_started";
  std::uint32_t id = 0;
  static constexpr auto fields() { return std::tuple{field("id", &VideoStarted::id)}; }
  friend bool operator==(const VideoStarted&, const VideoStarted&) = default;
};
struct VideoEnded {
  static constexpr std::string_view wire_name = "video_ended";
  std::uint32_t id = 0;
  std::optional<std::string> error;  // absent or null: the source ran out
  static constexpr auto fields() { return std::tuple{field("id", &VideoEnded::id), field("error", &VideoEnded::error)}; }
  friend bool operator==(const VideoEnded&, const VideoEnded&) = default;
};
struct Log {
  static constexpr std::string_view wire_name = "log";
  std::string line;
  static constexpr auto fields() { return std::tuple{field("line", &Log::line)}; }
  friend bool operator==(const Log&, const Log&) = default;
};

}  // namespace evt

using Evt = std::variant<evt::Hello, evt::Opened, evt::OpenFailed, evt::Clip, evt::VideoStarted, evt::VideoEnded,
                         evt::Log>;

// Compact JSON; cannot fail for messages built in memory.
std::string encode(const Cmd& c);
std::string encode(const Evt& e);

// One JSON object, optionally surrounded by white space, nested at most 128
// deep; the error is the decoder's text.
Result<Cmd, json::Error> decode_cmd(std::span<const std::uint8_t> payload);
Result<Evt, json::Error> decode_evt(std::span<const std::uint8_t> payload);

}  // namespace varko::link
