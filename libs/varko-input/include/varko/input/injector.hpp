// The host's input sink: turns the viewer's input messages into backend
// calls and keeps the keys and buttons the session holds down, so that all of
// them go up again when the session ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/input/backend.hpp"
#include "varko/input/layout.hpp"
#include "varko/peer/sinks.hpp"

namespace varko::input {

inline constexpr std::size_t kMaxHeldKeys = 16;

struct InputError {
  enum class Kind : std::uint8_t {
    UnknownKey,         // "tecla sin equivalente en el host"
    TooManyKeys,        // "demasiadas teclas pulsadas a la vez (máx. 16)"
    ButtonOutOfRange,   // "botón fuera de rango"
    UnknownMonitor,     // "monitor desconocido para el injector"
    ControlCharacters,  // "texto con caracteres de control"
    NoSas,              // "este host no puede generar sas"
    Backend,            // the backend error's own text
  };
  Kind kind = Kind::UnknownKey;
  BackendError backend;
  friend bool operator==(const InputError&, const InputError&) = default;
};
std::string text(const InputError& e);
VARKO_ERROR_STREAM(InputError)

class Injector final : public peer::InputSink {
 public:
  // `fit`: the video frame into which the monitor's picture is fitted, for
  // absolute positions; none takes positions as they are.
  Injector(std::vector<peer::Monitor> monitors, std::unique_ptr<Backend> backend, std::optional<Size> fit);

  // The typed form of inject.
  Result<void, InputError> apply(const peer::InputMsg& msg);

  Result<void, peer::SinkError> inject(const peer::InputMsg& msg) override;
  void release_all() noexcept override;
  bool sas_supported() override { return backend_->can_sas(); }

  const std::vector<std::uint16_t>& held() const noexcept { return held_; }
  std::uint8_t buttons() const noexcept { return buttons_; }

 private:
  Result<void, InputError> key(const peer::Key& k);
  Result<void, InputError> text(const std::string& s);
  Result<void, InputError> press_release(std::uint16_t hid);
  void release_key(std::uint16_t hid) noexcept;

  std::vector<peer::Monitor> monitors_;
  std::vector<std::uint16_t> held_;
  std::unique_ptr<Backend> backend_;
  std::optional<Size> fit_;
  std::uint8_t buttons_ = 0;
};

// The code points of a UTF-8 text (an invalid byte counts as U+FFFD).
std::vector<char32_t> code_points(std::string_view s);
// Below 32 or 127..159.
inline bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

}  // namespace varko::input
