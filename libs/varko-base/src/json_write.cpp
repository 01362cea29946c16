#include "varko/base/json_write.hpp"

#include <algorithm>
#include <numeric>

namespace varko::json {

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Number: out += v.number_text(); break;
    case Value::Kind::String: write_string(out, v.as_string()); break;
    case Value::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        write_value(out, v.items()[i]);
      }
      out += ']';
      break;
    case Value::Kind::Object: {
      std::vector<std::size_t> order(v.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return v.names()[a] < v.names()[b]; });
      out += '{';
      bool first = true;
      for (std::size_t i : order) {
        if (!first) out += ',';
        first = false;
        write_string(out, v.names()[i]);
        out += ':';
        write_value(out, v.items()[i]);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace varko::json
