// The error of every operation on peer messages: decoding, validation and
// framing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varko/base/error.hpp"

namespace varko::peer {

struct WireError {
  enum class Kind : std::uint8_t {
    Encoding,  // strict decoding failed, or the message cannot be encoded
    Field,     // a value outside its limit, named by `path`
    TooLarge,  // `len` bytes against the family's limit `max`
    Empty,     // an empty frame or message
  };

  Kind kind = Kind::Encoding;
  // Field: the fixed path text of the refused field ("bye.reason",
  // "cursor_shape.w/h", "hello.caps orden"). Always a string literal.
  std::string_view path;
  std::uint64_t len = 0;
  std::uint64_t max = 0;

  static constexpr WireError encoding() { return {}; }
  static constexpr WireError field(std::string_view p) { return {Kind::Field, p, 0, 0}; }
  static constexpr WireError too_large(std::uint64_t l, std::uint64_t m) { return {Kind::TooLarge, {}, l, m}; }
  static constexpr WireError empty() { return {Kind::Empty, {}, 0, 0}; }

  friend bool operator==(const WireError&, const WireError&) = default;
};

// "CBOR no canónico, campo o tipo desconocido, o bytes sobrantes",
// "campo fuera del esquema: <path>", "mensaje de <len> bytes, máximo <max>",
// "trama vacía".
std::string text(const WireError& e);
VARKO_ERROR_STREAM(WireError)

}  // namespace varko::peer
