// The link's one error: what ended a read or a write on the pipes, or what
// made a frame or a message unacceptable.
#pragma once

#include <cstdint>
#include <string>

#include "varko/base/error.hpp"

namespace varko::link {

struct IoError {
  enum class Kind : std::uint8_t {
    UnexpectedEof,  // the pipe ended inside a header or a payload
    InvalidData,    // a frame or a message the reader refuses; `detail` says why
    InvalidInput,   // a frame the writer refuses ("mensaje demasiado grande")
    Other,          // a message that could not be encoded, a full queue, a closed link
    Os,             // a read or write failed; `code` is errno
  };
  Kind kind = Kind::Other;
  int code = 0;
  std::string detail;

  static IoError eof() { return {Kind::UnexpectedEof, 0, {}}; }
  static IoError invalid_data(std::string what) { return {Kind::InvalidData, 0, std::move(what)}; }
  static IoError invalid_input(std::string what) { return {Kind::InvalidInput, 0, std::move(what)}; }
  static IoError other(std::string what) { return {Kind::Other, 0, std::move(what)}; }
  static IoError os(int errno_value);
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The detail, or for Os the system's text of the error, or for an
// unexpected end "fin de datos inesperado".
std::string text(const IoError& e);
VARKO_ERROR_STREAM(IoError)

inline constexpr const char* kTooLarge = "mensaje demasiado grande";

}  // namespace varko::link
