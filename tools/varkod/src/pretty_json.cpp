#include "varko/agent/pretty_json.hpp"

#include "varko/base/json_write.hpp"

namespace varko::agent {
namespace {

void write(std::string& out, const json::Value& v, int depth) {
  const std::string inner(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string outer(static_cast<std::size_t>(depth) * 2, ' ');
  switch (v.kind()) {
    case json::Value::Kind::Array:
      if (v.size() == 0) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < v.size(); ++i) {
        out += inner;
        write(out, v.items()[i], depth + 1);
        out += i + 1 < v.size() ? ",\n" : "\n";
      }
      out += outer + "]";
      return;
    case json::Value::Kind::Object:
      if (v.size() == 0) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (std::size_t i = 0; i < v.size(); ++i) {
        out += inner;
        json::write_string(out, v.names()[i]);
        out += ": ";
        write(out, v.items()[i], depth + 1);
        out += i + 1 < v.size() ? ",\n" : "\n";
      }
      out += outer + "}";
      return;
    default:
      json::write_value(out, v);
  }
}

}  // namespace

std::string pretty_json(const json::Value& v) {
  std::string out;
  write(out, v, 0);
  return out;
}

namespace json_field {

std::string missing(std::string_view name) { return "falta el miembro \"" + std::string(name) + "\""; }

namespace {
std::string wrong(std::string_view name, std::string_view what) {
  return "el miembro \"" + std::string(name) + "\" no es " + std::string(what);
}
}  // namespace

Result<std::optional<std::string>, std::string> text(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.find(name);
  if (v == nullptr || v->is(json::Value::Kind::Null)) return std::optional<std::string>();
  if (!v->is(json::Value::Kind::String)) return err(wrong(name, "un texto"));
  return std::optional<std::string>(v->as_string());
}

Result<std::optional<bool>, std::string> boolean(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.find(name);
  if (v == nullptr || v->is(json::Value::Kind::Null)) return std::optional<bool>();
  if (!v->is(json::Value::Kind::Bool)) return err(wrong(name, "true ni false"));
  return std::optional<bool>(v->as_bool());
}

Result<std::optional<std::uint64_t>, std::string> u64(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.find(name);
  if (v == nullptr || v->is(json::Value::Kind::Null)) return std::optional<std::uint64_t>();
  auto n = v->is(json::Value::Kind::Number) ? v->as_u64() : std::nullopt;
  if (!n) return err(wrong(name, "un entero sin signo"));
  return std::optional<std::uint64_t>(*n);
}

}  // namespace json_field
}  // namespace varko::agent
