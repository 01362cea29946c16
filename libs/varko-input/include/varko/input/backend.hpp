// The low-level input backend under the injector, and its error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/input/keymap.hpp"

namespace varko::input {

struct BackendError {
  enum class Kind : std::uint8_t {
    NoSession,    // "no hay sesión gráfica a la que inyectar: {}"
    Rejected,     // "el sistema rechazó el evento: {}"
    Unsupported,  // "esta plataforma no lo admite: {}"
  };
  Kind kind = Kind::Rejected;
  std::string detail;
  friend bool operator==(const BackendError&, const BackendError&) = default;
};
std::string text(const BackendError& e);
VARKO_ERROR_STREAM(BackendError)

// What the injector asks of a platform. Values arrive checked: wheel values
// within ±1200, buttons 0..4, text runs without TAB, CR or LF.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<void, BackendError> key(const KeyRow& row, bool down) = 0;
  virtual Result<void, BackendError> text(std::string_view run) = 0;
  virtual Result<void, BackendError> wheel(std::int32_t dx, std::int32_t dy) = 0;
  virtual Result<void, BackendError> button(std::uint8_t b, bool down) = 0;
  virtual Result<void, BackendError> move_abs(std::int32_t x, std::int32_t y) = 0;
  virtual Result<void, BackendError> move_rel(std::int32_t dx, std::int32_t dy) = 0;
  virtual Result<void, BackendError> sas() = 0;
  virtual bool can_sas() const = 0;
};

}  // namespace varko::input
