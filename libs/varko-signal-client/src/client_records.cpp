#include <cstdint>

#include "varko/signal/client.hpp"

namespace varko::signal {
namespace {

// Decodes one UTF-8 sequence at `i`; its length goes to `len` (1 for a byte
// that starts no valid sequence, which is then kept as it is).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return cp;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool all_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<Target, Error> Target::parse(std::string_view input) {
  std::string kept;
  kept.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    std::size_t len = 1;
    char32_t cp = decode_at(input, i, len);
    if (!is_white_space(cp)) kept.append(input.substr(i, len));
    i += len;
  }
  if (kept.size() == 9 && all_ascii_digits(kept)) return Target{Kind::DisplayId, std::move(kept)};
  if (kept.size() == 6 && all_ascii_digits(kept)) return Target{Kind::Code, std::move(kept)};
  if (kept.size() == 29 && kept.starts_with("dv_")) return Target{Kind::DevId, std::move(kept)};
  return err(Error::of(Error::Kind::BadTarget));
}

namespace client {

Config Config::make(std::string url, std::string build, std::shared_ptr<const SharedKeyRing> ring,
                    SignedClock clock) {
  return Config{std::move(url), std::move(build), SecretBytes{}, std::chrono::seconds(10), Backoff{},
                std::move(ring), std::move(clock), nullptr, nullptr};
}

}  // namespace client
}  // namespace varko::signal
