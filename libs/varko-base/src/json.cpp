#include "varko/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "varko/base/encoding.hpp"

namespace varko::json {

std::string text(const Error& e) {
  switch (e.kind) {
    case Error::Kind::Syntax:
      return fmt::format("JSON no válido en el byte {}", e.offset);
    case Error::Kind::Depth:
      return fmt::format("JSON anidado a demasiada profundidad en el byte {}", e.offset);
    case Error::Kind::Duplicate:
      return fmt::format("miembro JSON repetido: \"{}\"", e.detail);
    case Error::Kind::Schema:
      return fmt::format("JSON fuera del esquema: {}", e.detail);
  }
  return "JSON no válido";
}

namespace {

bool integer_syntax(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

std::optional<std::uint64_t> Value::as_u64() const {
  if (kind_ != Kind::Number || !integer_syntax(str_) || str_.empty()) return std::nullopt;
  std::string_view s = str_;
  if (s == "-0") return 0;
  if (s.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (kind_ != Kind::Number || !integer_syntax(str_) || str_.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(str_.data(), str_.data() + str_.size(), v);
  if (ec != std::errc{} || end != str_.data() + str_.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::as_double() const {
  if (kind_ != Kind::Number) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(str_.data(), str_.data() + str_.size(), v);
  if (ec != std::errc{} || end != str_.data() + str_.size()) return std::nullopt;
  return v;
}

void Value::wipe() noexcept {
  varko::wipe(str_.data(), str_.size());
  for (auto& n : names_) varko::wipe(n.data(), n.size());
  for (auto& v : items_) v.wipe();
}

const Value* Value::find(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return &items_[i];
  }
  return nullptr;
}

namespace {

class Parser {
 public:
  Parser(std::string_view in, ParseOptions o) : in_(in), opt_(o) {}

  Result<Value, Error> run() {
    Value v;
    skip_ws();
    if (!value(v, 0)) return err(std::move(error_));
    skip_ws();
    if (pos_ != in_.size()) return err(Error{Error::Kind::Syntax, pos_, {}});
    return v;
  }

 private:
  bool fail(Error::Kind k = Error::Kind::Syntax, std::string detail = {}) {
    error_ = Error{k, pos_, std::move(detail)};
    return false;
  }
  bool at_end() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return fail();
    pos_ += word.size();
    return true;
  }

  bool value(Value& out, std::size_t depth) {
    if (at_end()) return fail();
    switch (peek()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Value::string(std::move(s));
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = Value::boolean(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value::boolean(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = Value::null();
        return true;
      default:
        return number(out);
    }
  }

  bool object(Value& out, std::size_t depth) {
    if (depth > opt_.max_depth) return fail(Error::Kind::Depth);
    ++pos_;  // '{'
    out = Value::object();
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end() || peek() != '"') return fail();
      std::string name;
      if (!string(name)) return false;
      skip_ws();
      if (at_end() || peek() != ':') return fail();
      ++pos_;
      skip_ws();
      Value v;
      if (!value(v, depth)) return false;
      out.insert(std::move(name), std::move(v));
      skip_ws();
      if (at_end()) return fail();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != '}') return fail();
      ++pos_;
      break;
    }
    // Repeated names, found by sorting a list of indices: n log n also for
    // hostile objects with many members.
    const auto& names = out.names();
    if (names.size() > 1 && !(depth == 1 && opt_.outer_duplicates)) {
      std::vector<std::size_t> order(names.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
      for (std::size_t i = 1; i < order.size(); ++i) {
        if (names[order[i]] == names[order[i - 1]]) return fail(Error::Kind::Duplicate, names[order[i]]);
      }
    }
    return true;
  }

  bool array(Value& out, std::size_t depth) {
    if (depth > opt_.max_depth) return fail(Error::Kind::Depth);
    ++pos_;  // '['
    out = Value::array();
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      Value v;
      if (!value(v, depth)) return false;
      out.push(std::move(v));
      skip_ws();
      if (at_end()) return fail();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != ']') return fail();
      ++pos_;
      return true;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Value& out) {
    const std::size_t start = pos_;
    if (!at_end() && peek() == '-') ++pos_;
    if (at_end() || !digit(peek())) return fail();
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !digit(peek())) return fail();
      while (!at_end() && digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !digit(peek())) return fail();
      while (!at_end() && digit(peek())) ++pos_;
    }
    out = Value::number(std::string(in_.substr(start, pos_ - start)));
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& v) {
    if (in_.size() - pos_ < 4) return fail();
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(in_[pos_ + static_cast<std::size_t>(i)]);
      if (d < 0) return fail();
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    pos_ += 4;
    return true;
  }

  static void put_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool string(std::string& out) {
    ++pos_;  // '"'
    const std::size_t start = pos_;
    // Room for the whole text at once (decoding never lengthens it): a text
    // that grew in steps would leave copies of itself, a token say, in the
    // blocks it outgrew.
    std::size_t end = pos_;
    while (end < in_.size() && in_[end] != '"') end += in_[end] == '\\' ? 2 : 1;
    out.reserve(std::min(end, in_.size()) - pos_);
    for (;;) {
      // Copy a run of plain bytes at once.
      std::size_t run = pos_;
      while (run < in_.size()) {
        auto c = static_cast<unsigned char>(in_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(in_.substr(pos_, run - pos_));
      pos_ = run;
      if (at_end()) return fail();
      auto c = static_cast<unsigned char>(peek());
      if (c < 0x20) return fail();
      if (c == '"') {
        ++pos_;
        break;
      }
      ++pos_;  // '\\'
      if (at_end()) return fail();
      char e = peek();
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (in_.substr(pos_, 2) != "\\u") return fail();
            pos_ += 2;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          --pos_;
          return fail();
      }
    }
    if (!is_utf8(std::string_view(out))) {
      pos_ = start;
      return fail();
    }
    return true;
  }

  std::string_view in_;
  ParseOptions opt_;
  std::size_t pos_ = 0;
  Error error_;
};

}  // namespace

Result<Value, Error> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

}  // namespace varko::json
