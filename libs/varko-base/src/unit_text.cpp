#include "varko/base/unit_text.hpp"

#include <fmt/format.h>

namespace varko::base {
namespace {

bool control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool blank(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes what unit_quote writes, in one pass from the left; any other
// backslash or percent sign stays as it is.
std::string unescape(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    const char next = i + 1 < word.size() ? word[i + 1] : '\0';
    if (c == '%' && next == '%') {
      out.push_back('%');
      ++i;
    } else if (c == '\\' && (next == '\\' || next == '"')) {
      out.push_back(next);
      ++i;
    } else if (c == '\\' && next == 't') {
      out.push_back('\t');
      ++i;
    } else if (c == '\\' && next == 'x' && i + 3 < word.size() && hex_digit(word[i + 2]) >= 0 &&
               hex_digit(word[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(word[i + 2]) * 16 + hex_digit(word[i + 3])));
      i += 3;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> unit_quote(std::string_view text, UnitWord word) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\n') return std::nullopt;
    if (ch == '%') {
      out += "%%";
    } else if (word == UnitWord::Program) {
      if (ch == '"' || ch == '\'' || ch == '\\' || control(c)) return std::nullopt;
      out.push_back(ch);
    } else if (ch == '\\' || ch == '"') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '$') {
      out += "$$";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (control(c)) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> exec_start_program(std::string_view unit_text) {
  constexpr std::string_view kKey = "ExecStart=";
  while (!unit_text.empty()) {
    const std::size_t end = unit_text.find('\n');
    std::string_view line = unit_text.substr(0, end);
    unit_text.remove_prefix(end == std::string_view::npos ? unit_text.size() : end + 1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::string_view word;
    if (value.front() == '"') {
      std::size_t i = 1;
      while (i < value.size() && value[i] != '"') i += value[i] == '\\' ? 2 : 1;
      if (i >= value.size()) return std::nullopt;
      word = value.substr(1, i - 1);
    } else {
      std::size_t i = 0;
      while (i < value.size() && !blank(value[i])) ++i;
      word = value.substr(0, i);
    }
    return unescape(word);
  }
  return std::nullopt;
}

}  // namespace varko::base
