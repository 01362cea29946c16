#include "varko/link/error.hpp"

#include <cstring>

namespace varko::link {

IoError IoError::os(int errno_value) { return {Kind::Os, errno_value, {}}; }

std::string text(const IoError& e) {
  switch (e.kind) {
    case IoError::Kind::UnexpectedEof:
      return e.detail.empty() ? "fin de datos inesperado" : e.detail;
    case IoError::Kind::Os:
      return std::strerror(e.code);
    default:
      return e.detail;
  }
}

}  // namespace varko::link
