#include "varko/core/file_name.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "varko/peer/msg_file.hpp"

namespace varko::core {
namespace {

constexpr std::size_t kMaxStoredName = 200;
constexpr std::size_t kMaxExtension = 22;  // with the dot; an extension must be shorter

struct Range {
  char32_t first, last;
};

// Unicode category Cf (format characters), 15.1, together with U+2065 (not
// assigned, but inside the block of invisible operators and isolates).
constexpr std::array kFormat{
    Range{0x00AD, 0x00AD},   Range{0x0600, 0x0605},   Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},
    Range{0x070F, 0x070F},   Range{0x0890, 0x0891},   Range{0x08E2, 0x08E2},   Range{0x180E, 0x180E},
    Range{0x200B, 0x200F},   Range{0x202A, 0x202E},   Range{0x2060, 0x206F},   Range{0xFEFF, 0xFEFF},
    Range{0xFFF9, 0xFFFB},   Range{0x110BD, 0x110BD}, Range{0x110CD, 0x110CD}, Range{0x13430, 0x1343F},
    Range{0x1BCA0, 0x1BCA3}, Range{0x1D173, 0x1D17A}, Range{0xE0001, 0xE0001}, Range{0xE0020, 0xE007F},
};

// Decodes one code point of valid UTF-8 (the name passed valid_file_name)
// at `i`; returns it and its length.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) return {b, 1};
  if (b < 0xE0) return {(char32_t(b & 0x1F) << 6) | cont(1), 2};
  if (b < 0xF0) return {(char32_t(b & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  return {(char32_t(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool replaced(char32_t c) {
  constexpr std::string_view kRefused = "\"*/:<>?\\|";
  return is_control(c) || (c < 0x80 && kRefused.find(static_cast<char>(c)) != std::string_view::npos);
}

bool trimmed(char c) { return c == '.' || c == ' '; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && trimmed(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && trimmed(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool reserved_device(std::string_view name) {
  std::string_view head = trim_end(name.substr(0, std::min(name.find('.'), name.size())));
  std::string up;
  for (char c : head) up.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' && up[3] <= '9';
}

}  // namespace

bool is_format_char(char32_t c) {
  return std::any_of(kFormat.begin(), kFormat.end(), [c](Range r) { return c >= r.first && c <= r.last; });
}

std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot >= kMaxExtension) {
    return {name, {}};
  }
  return {name.substr(0, dot), name.substr(dot)};
}

std::string shorten_file_name(std::string name) {
  if (name.size() <= kMaxStoredName) return name;
  const auto [stem, ext] = split_extension(name);
  std::string_view kept = trim_end(cut(stem, kMaxStoredName - ext.size()));
  return (kept.empty() ? std::string("archivo") : std::string(kept)) + std::string(ext);
}

std::optional<std::string> sanitize_file_name(std::string_view offered) {
  if (!peer::valid_file_name(offered)) return std::nullopt;
  std::string clean;
  clean.reserve(offered.size());
  for (std::size_t i = 0; i < offered.size();) {
    const auto [c, len] = decode(offered, i);
    if (!is_format_char(c)) {
      if (replaced(c)) {
        clean.push_back('_');
      } else {
        clean.append(offered.substr(i, len));
      }
    }
    i += len;
  }
  std::string name(trim(clean));
  if (name.empty()) name = "archivo";
  name = shorten_file_name(std::move(name));
  if (reserved_device(name)) name.insert(name.begin(), '_');
  return name;
}

}  // namespace varko::core
