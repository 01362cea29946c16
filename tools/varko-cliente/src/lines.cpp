#include "varko/client/lines.hpp"

#include <charconv>

#include "varko/base/json_write.hpp"

namespace varko::client {

Line::Line(std::string_view cmd) {
  out_ = "{\"cmd\":";
  json::write_string(out_, cmd);
}

Line& Line::text(std::string_view key, std::string_view value) {
  out_ += ',';
  json::write_string(out_, key);
  out_ += ':';
  json::write_string(out_, value);
  return *this;
}

Line& Line::number(std::string_view key, std::uint64_t value) {
  out_ += ',';
  json::write_string(out_, key);
  out_ += ':';
  out_ += std::to_string(value);
  return *this;
}

Line& Line::json(std::string_view key, std::string_view value) {
  out_ += ',';
  json::write_string(out_, key);
  out_ += ':';
  out_ += value;
  return *this;
}

std::string Line::done() const { return out_ + "}\n"; }

std::string login_line(std::string_view email, std::string_view password) {
  return Line("login").text("email", email).text("password", password).done();
}

std::string access_password_line(std::string_view password) {
  return Line("access_password").text("password", password).done();
}

std::string connect_line(std::string_view session, std::string_view target) {
  return Line("connect").text("session", session).text("target", target).done();
}

std::string password_line(std::string_view session, std::string_view password) {
  return Line("password").text("session", session).text("password", password).done();
}

std::string type_text_line(std::string_view session, std::string_view text) {
  std::string msg = "{\"text\":{\"s\":";
  json::write_string(msg, text);
  msg += "}}";
  return Line("input").text("session", session).json("msg", msg).done();
}

std::string pointer_line(std::string_view session, std::uint32_t monitor, std::uint16_t x, std::uint16_t y) {
  const std::string msg = "{\"mabs\":{\"mon\":" + std::to_string(monitor) + ",\"x\":" + std::to_string(x) +
                          ",\"y\":" + std::to_string(y) + "}}";
  return Line("input").text("session", session).json("msg", msg).done();
}

std::string clipboard_line(std::string_view session, std::string_view text) {
  return Line("clipboard").text("session", session).text("text", text).done();
}

std::string send_file_line(std::string_view session, std::string_view id, std::string_view path) {
  return Line("send_file").text("session", session).text("id", id).text("path", path).done();
}

std::string close_line(std::string_view session) { return Line("close").text("session", session).done(); }

std::optional<std::string> Event::text(std::string_view key) const {
  const json::Value* v = body.find(key);
  if (v == nullptr || !v->is(json::Value::Kind::String)) return std::nullopt;
  return v->as_string();
}

std::optional<std::uint64_t> Event::number(std::string_view key) const {
  const json::Value* v = body.find(key);
  if (v == nullptr || !v->is(json::Value::Kind::Number)) return std::nullopt;
  return v->as_u64();
}

std::optional<bool> Event::flag(std::string_view key) const {
  const json::Value* v = body.find(key);
  if (v == nullptr || !v->is(json::Value::Kind::Bool)) return std::nullopt;
  return v->as_bool();
}

Result<Event, std::string> parse_event(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return err("línea de evento ilegible: " + json::text(value.error()));
  if (!value->is(json::Value::Kind::Object)) return err(std::string("el evento no es un objeto"));
  const json::Value* name = value->find("event");
  if (name == nullptr || !name->is(json::Value::Kind::String)) return err(std::string("evento sin \"event\""));
  Event e{name->as_string(), std::move(*value)};
  return e;
}

std::optional<ActiveState> parse_active(std::string_view state) {
  constexpr std::string_view kActive = "activa ";
  if (!state.starts_with(kActive)) return std::nullopt;
  ActiveState out;
  std::string_view rest = state.substr(kActive.size());
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    std::string_view part = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    if (part.starts_with("ruta=")) {
      out.path = std::string(part.substr(5));
    } else if (part.starts_with("mons=")) {
      std::string_view list = part.substr(5);
      while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        std::uint32_t id = 0;
        auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
        if (ec != std::errc{} || end != item.data() + item.size()) return std::nullopt;
        out.monitors.push_back(id);
      }
    }
  }
  if (out.path.empty()) return std::nullopt;
  return out;
}

}  // namespace varko::client
