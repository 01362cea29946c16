// The control protocol as the app speaks it: command lines written the way
// the app writes them ("cmd" first, compact, one line), and event lines read
// strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varko/base/json.hpp"
#include "varko/base/result.hpp"

namespace varko::client {

// One command line, built member by member; `done` gives it with its line
// feed.
class Line {
 public:
  explicit Line(std::string_view cmd);
  Line& text(std::string_view key, std::string_view value);
  Line& number(std::string_view key, std::uint64_t value);
  // A member whose value is already JSON text (an input message).
  Line& json(std::string_view key, std::string_view value);
  std::string done() const;

 private:
  std::string out_;
};

// The commands the client sends.
std::string login_line(std::string_view email, std::string_view password);
std::string access_password_line(std::string_view password);
std::string connect_line(std::string_view session, std::string_view target);
std::string password_line(std::string_view session, std::string_view password);
std::string type_text_line(std::string_view session, std::string_view text);
std::string pointer_line(std::string_view session, std::uint32_t monitor, std::uint16_t x, std::uint16_t y);
std::string clipboard_line(std::string_view session, std::string_view text);
std::string send_file_line(std::string_view session, std::string_view id, std::string_view path);
std::string close_line(std::string_view session);

// One event line: its name and the whole object.
struct Event {
  std::string name;
  json::Value body;

  // A text member, or none when absent or of another type.
  std::optional<std::string> text(std::string_view key) const;
  std::optional<std::uint64_t> number(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  const json::Value* member(std::string_view key) const { return body.find(key); }
};

// Reads one event line (without its line feed): an object whose "event" is
// a string.
Result<Event, std::string> parse_event(std::string_view line);

// What the text of an active session's "state" says: "activa ruta=Direct
// marca_de_agua=false intent=control mons=1,2 ...".
struct ActiveState {
  std::string path;                     // "Direct", "Relay" or "Unknown"
  std::vector<std::uint32_t> monitors;  // primary first
};
std::optional<ActiveState> parse_active(std::string_view state);

}  // namespace varko::client
