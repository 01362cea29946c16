// The app's commands on the control connection: one JSON object per line,
// named by its "cmd" member, with the command's fields beside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "varko/base/fields.hpp"
#include "varko/base/result.hpp"
#include "varko/peer/msg.hpp"
#include "varko/peer/msg_input.hpp"

namespace varko::sidecar {

enum class ConnectIntent : std::uint8_t { Control, View };
constexpr std::array<std::string_view, 2> wire_names(ConnectIntent) { return {"control", "view"}; }

enum class AcceptMode : std::uint8_t { View, Control, Reject };
constexpr std::array<std::string_view, 3> wire_names(AcceptMode) { return {"view", "control", "reject"}; }

enum class AccessMode : std::uint8_t { Control, View };
constexpr std::array<std::string_view, 2> wire_names(AccessMode) { return {"control", "view"}; }

// One record per command. `wire_name` is the value of "cmd"; `fields()` the
// members the command reads. A field of type std::optional may be left out
// (for `body` also given as null); `optional_field` names the others that may
// be left out and then keep their default.
namespace cmd {

struct Login {
  static constexpr std::string_view wire_name = "login";
  std::string email;
  peer::Password password;
  static constexpr auto fields() { return std::tuple{field("email", &Login::email), field("password", &Login::password)}; }
};

struct Resume {
  static constexpr std::string_view wire_name = "resume";
  static constexpr auto fields() { return std::tuple{}; }
};

struct Logout {
  static constexpr std::string_view wire_name = "logout";
  static constexpr auto fields() { return std::tuple{}; }
};

struct Api {
  static constexpr std::string_view wire_name = "api";
  std::uint64_t id = 0;
  std::string method;
  std::string path;
  std::optional<std::string> body;
  static constexpr auto fields() {
    return std::tuple{field("id", &Api::id), field("method", &Api::method), field("path", &Api::path),
                      field("body", &Api::body)};
  }
};

struct Connect {
  static constexpr std::string_view wire_name = "connect";
  std::string session;
  std::string target;
  ConnectIntent intent = ConnectIntent::Control;
  static constexpr bool optional_field(std::string_view name) { return name == "intent"; }
  static constexpr auto fields() {
    return std::tuple{field("session", &Connect::session), field("target", &Connect::target),
                      field("intent", &Connect::intent)};
  }
};

struct Input {
  static constexpr std::string_view wire_name = "input";
  std::string session;
  peer::InputMsg msg;
  static constexpr auto fields() { return std::tuple{field("session", &Input::session), field("msg", &Input::msg)}; }
};

struct Clipboard {
  static constexpr std::string_view wire_name = "clipboard";
  std::string session;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{field("session", &Clipboard::session), field("text", &Clipboard::text)};
  }
};

struct Monitor {
  static constexpr std::string_view wire_name = "monitor";
  std::string session;
  std::uint32_t mon = 0;
  static constexpr auto fields() { return std::tuple{field("session", &Monitor::session), field("mon", &Monitor::mon)}; }
};

struct SendFile {
  static constexpr std::string_view wire_name = "send_file";
  std::string session;
  std::string id;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{field("session", &SendFile::session), field("id", &SendFile::id), field("path", &SendFile::path)};
  }
};

struct CancelFile {
  static constexpr std::string_view wire_name = "cancel_file";
  std::string session;
  std::string id;
  static constexpr auto fields() {
    return std::tuple{field("session", &CancelFile::session), field("id", &CancelFile::id)};
  }
};

struct Password {
  static constexpr std::string_view wire_name = "password";
  std::string session;
  peer::Password password;
  static constexpr auto fields() {
    return std::tuple{field("session", &Password::session), field("password", &Password::password)};
  }
};

struct Close {
  static constexpr std::string_view wire_name = "close";
  std::string session;
  static constexpr auto fields() { return std::tuple{field("session", &Close::session)}; }
};

struct Host {
  static constexpr std::string_view wire_name = "host";
  bool allow = false;
  static constexpr auto fields() { return std::tuple{field("allow", &Host::allow)}; }
};

struct Yield {
  static constexpr std::string_view wire_name = "yield";
  bool on = false;
  static constexpr auto fields() { return std::tuple{field("on", &Yield::on)}; }
};

struct Respond {
  static constexpr std::string_view wire_name = "respond";
  std::string session;
  AcceptMode mode = AcceptMode::Reject;
  static constexpr auto fields() { return std::tuple{field("session", &Respond::session), field("mode", &Respond::mode)}; }
};

struct End {
  static constexpr std::string_view wire_name = "end";
  std::string session;
  static constexpr auto fields() { return std::tuple{field("session", &End::session)}; }
};

struct AccessPassword {
  static constexpr std::string_view wire_name = "access_password";
  peer::Password password;
  static constexpr auto fields() { return std::tuple{field("password", &AccessPassword::password)}; }
};

struct AccessClear {
  static constexpr std::string_view wire_name = "access_clear";
  static constexpr auto fields() { return std::tuple{}; }
};

struct AccessMode {
  static constexpr std::string_view wire_name = "access_mode";
  sidecar::AccessMode mode = sidecar::AccessMode::Control;
  static constexpr auto fields() { return std::tuple{field("mode", &AccessMode::mode)}; }
};

struct ControlRequest {
  static constexpr std::string_view wire_name = "control_request";
  static constexpr auto fields() { return std::tuple{}; }
};

}  // namespace cmd

// The twenty commands, in this order.
using Command = std::variant<cmd::Login, cmd::Resume, cmd::Logout, cmd::Api, cmd::Connect, cmd::Input, cmd::Clipboard,
                             cmd::Monitor, cmd::SendFile, cmd::CancelFile, cmd::Password, cmd::Close, cmd::Host,
                             cmd::Yield, cmd::Respond, cmd::End, cmd::AccessPassword, cmd::AccessClear,
                             cmd::AccessMode, cmd::ControlRequest>;

// The name of a command ("connect").
std::string_view command_name(const Command& c);

// The app session id a command is about, for the error it may cause: the
// `session` field of the commands that name one, else none.
std::optional<std::string> command_session(const Command& c);

namespace proto {

// Why a line was not read; for diagnostics only, never shown to the app.
struct ParseError {
  std::string reason;
};
inline const std::string& text(const ParseError& e) { return e.reason; }

// Arrays and objects nest at most this deep in a command line, the command's
// own object counting as the first level.
inline constexpr std::size_t kMaxDepth = 127;

// Reads one control line (without its line end, valid UTF-8). Members that
// are not fields of the named command are ignored however often they occur;
// a second "cmd", a repeated field, a missing field or a value of the wrong
// type makes the line unreadable. No state, no I/O.
Result<Command, ParseError> parse_command(std::string_view line);

}  // namespace proto
}  // namespace varko::sidecar
