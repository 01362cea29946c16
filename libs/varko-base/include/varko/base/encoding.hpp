// Text encodings of bytes. Every decoder is strict: it accepts only the one
// form that the matching encoder writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varko {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hexadecimal.
std::string hex_encode(ByteView bytes);
// Accepts an even number of hex digits of either case.
std::optional<Bytes> hex_decode(std::string_view text);

// RFC 4648 base32, upper-case alphabet A-Z 2-7, no padding.
std::string base32_encode(ByteView bytes);

// RFC 4648 section 5 base64url without padding.
std::string base64url_encode(ByteView bytes);
// Refuses padding, characters outside the alphabet, a length of 1 mod 4 and
// non-zero trailing bits.
std::optional<Bytes> base64url_decode(std::string_view text);

// RFC 4648 section 4 base64 with padding.
std::string base64_encode(ByteView bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(ByteView bytes) noexcept;
inline bool is_utf8(std::string_view s) noexcept { return is_utf8(as_bytes(s)); }

}  // namespace varko
