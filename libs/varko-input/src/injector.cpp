#include "varko/input/injector.hpp"

#include <algorithm>
#include <type_traits>

#include <spdlog/spdlog.h>

namespace varko::input {

std::string text(const InputError& e) {
  switch (e.kind) {
    case InputError::Kind::UnknownKey:
      return "tecla sin equivalente en el host";
    case InputError::Kind::TooManyKeys:
      return "demasiadas teclas pulsadas a la vez (máx. " + std::to_string(kMaxHeldKeys) + ")";
    case InputError::Kind::ButtonOutOfRange:
      return "botón fuera de rango";
    case InputError::Kind::UnknownMonitor:
      return "monitor desconocido para el injector";
    case InputError::Kind::ControlCharacters:
      return "texto con caracteres de control";
    case InputError::Kind::NoSas:
      return "este host no puede generar sas";
    case InputError::Kind::Backend:
      return input::text(e.backend);
  }
  return {};
}

namespace {

struct Decoded {
  char32_t c;
  std::size_t len;  // bytes it took
};

// UTF-8 with each invalid byte taken as U+FFFD on its own.
std::vector<Decoded> decode(std::string_view s) {
  std::vector<Decoded> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (ok) {
      out.push_back({c, len});
      i += len;
    } else {
      out.push_back({0xFFFD, 1});
      ++i;
    }
  }
  return out;
}

}  // namespace

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (const auto& d : decode(s)) out.push_back(d.c);
  return out;
}

namespace {

InputError backend_error(BackendError e) { return InputError{InputError::Kind::Backend, std::move(e)}; }
InputError plain(InputError::Kind k) { return InputError{k, {}}; }

void no_effect(const char* why) { spdlog::debug("input sin efecto why={}", why); }

// The mods bits that keep a held modifier down.
std::uint8_t keeps(std::uint16_t hid) {
  switch (hid) {
    case 0xE0:
    case 0xE4:
      return peer::kModControl;
    case 0xE1:
    case 0xE5:
      return peer::kModShift;
    case 0xE2:
      return peer::kModAlt;
    case 0xE6:
      return peer::kModAlt | peer::kModAltGraph;
    case 0xE3:
    case 0xE7:
      return peer::kModMeta;
    default:
      return 0;
  }
}

constexpr std::uint16_t kTab = 0x2B;
constexpr std::uint16_t kReturn = 0x28;

}  // namespace

Injector::Injector(std::vector<peer::Monitor> monitors, std::unique_ptr<Backend> backend, std::optional<Size> fit)
    : monitors_(std::move(monitors)), backend_(std::move(backend)), fit_(fit) {}

Result<void, peer::SinkError> Injector::inject(const peer::InputMsg& msg) {
  auto r = apply(msg);
  if (!r) return err(peer::SinkError{input::text(r.error())});
  return {};
}

Result<void, InputError> Injector::apply(const peer::InputMsg& msg) {
  return std::visit(
      [&](const auto& m) -> Result<void, InputError> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, peer::Key>) {
          return key(m);
        } else if constexpr (std::is_same_v<M, peer::Text>) {
          return text(m.s);
        } else if constexpr (std::is_same_v<M, peer::MouseAbs>) {
          const auto p = layout::map_abs_fit(monitors_, m, fit_);
          if (!p) return err(plain(InputError::Kind::UnknownMonitor));
          if (auto r = backend_->move_abs(p->x, p->y); !r) return err(backend_error(r.error()));
          return {};
        } else if constexpr (std::is_same_v<M, peer::MouseRel>) {
          if (auto r = backend_->move_rel(m.dx, m.dy); !r) return err(backend_error(r.error()));
          return {};
        } else if constexpr (std::is_same_v<M, peer::Button>) {
          if (m.b >= 5) return err(plain(InputError::Kind::ButtonOutOfRange));
          const std::uint8_t bit = static_cast<std::uint8_t>(1u << m.b);
          const bool held = (buttons_ & bit) != 0;
          if (m.down && held) {
            no_effect("botón ya pulsado");
            return {};
          }
          if (!m.down && !held) {
            no_effect("botón no pulsado por la sesión");
            return {};
          }
          if (auto r = backend_->button(m.b, m.down); !r) return err(backend_error(r.error()));
          buttons_ ^= bit;
          return {};
        } else if constexpr (std::is_same_v<M, peer::Wheel>) {
          const std::int32_t dx = std::clamp<std::int32_t>(m.dx, -peer::kWheelLimit, peer::kWheelLimit);
          const std::int32_t dy = std::clamp<std::int32_t>(m.dy, -peer::kWheelLimit, peer::kWheelLimit);
          if (dx == 0 && dy == 0) {
            no_effect("rueda sin movimiento");
            return {};
          }
          if (auto r = backend_->wheel(dx, dy); !r) return err(backend_error(r.error()));
          return {};
        } else {
          if (!backend_->can_sas()) return err(plain(InputError::Kind::NoSas));
          release_all();
          if (auto r = backend_->sas(); !r) return err(backend_error(r.error()));
          return {};
        }
      },
      msg);
}

Result<void, InputError> Injector::key(const peer::Key& k) {
  std::uint16_t hid = k.code;
  if (hid == 0) {
    if (auto n = keymap::named(k.key)) {
      hid = *n;
    } else {
      const auto cps = code_points(k.key);
      if (cps.size() == 1 && !is_control(cps[0]) && cps[0] != 0xFFFD) {
        if (!k.down) {
          no_effect("soltar un carácter");
          return {};
        }
        if (auto r = backend_->text(k.key); !r) return err(backend_error(r.error()));
        return {};
      }
      return err(plain(InputError::Kind::UnknownKey));
    }
  }
  const KeyRow* row = keymap::entry(hid);
  if (row == nullptr) return err(plain(InputError::Kind::UnknownKey));

  const bool is_held = std::find(held_.begin(), held_.end(), hid) != held_.end();
  if (!k.down) {
    if (!is_held) {
      no_effect("tecla no pulsada por la sesión");
      return {};
    }
    if (auto r = backend_->key(*row, false); !r) return err(backend_error(r.error()));
    std::erase(held_, hid);
    return {};
  }
  if (!keymap::is_modifier(hid)) {
    // Modifiers the viewer no longer holds go up before the key goes down.
    const std::vector<std::uint16_t> snapshot = held_;
    for (const std::uint16_t h : snapshot) {
      if (keymap::is_modifier(h) && (k.mods & keeps(h)) == 0) release_key(h);
    }
  }
  if (is_held) {
    if (auto r = backend_->key(*row, true); !r) return err(backend_error(r.error()));
    return {};
  }
  if (held_.size() >= kMaxHeldKeys) return err(plain(InputError::Kind::TooManyKeys));
  if (auto r = backend_->key(*row, true); !r) return err(backend_error(r.error()));
  held_.push_back(hid);
  return {};
}

Result<void, InputError> Injector::press_release(std::uint16_t hid) {
  const KeyRow* row = keymap::entry(hid);
  if (auto r = backend_->key(*row, true); !r) return err(backend_error(r.error()));
  if (auto r = backend_->key(*row, false); !r) return err(backend_error(r.error()));
  return {};
}

Result<void, InputError> Injector::text(const std::string& s) {
  if (s.empty()) return {};
  const auto cps = decode(s);
  for (const auto& d : cps) {
    if (is_control(d.c) && d.c != 9 && d.c != 10 && d.c != 13) return err(plain(InputError::Kind::ControlCharacters));
  }
  std::string run;
  std::size_t pos = 0;
  char32_t prev = 0;
  const auto flush = [&]() -> Result<void, InputError> {
    if (run.empty()) return {};
    auto r = backend_->text(run);
    run.clear();
    if (!r) return err(backend_error(r.error()));
    return {};
  };
  for (const auto& d : cps) {
    if (d.c == 9 || d.c == 10 || d.c == 13) {
      if (auto r = flush(); !r) return r;
      if (!(d.c == 10 && prev == 13)) {
        if (auto r = press_release(d.c == 9 ? kTab : kReturn); !r) return r;
      }
    } else {
      run.append(s, pos, d.len);
    }
    pos += d.len;
    prev = d.c;
  }
  return flush();
}

void Injector::release_key(std::uint16_t hid) noexcept {
  if (const KeyRow* row = keymap::entry(hid)) {
    if (auto r = backend_->key(*row, false); !r) spdlog::warn("no se pudo soltar una tecla error={}", r.error());
  }
  std::erase(held_, hid);
}

void Injector::release_all() noexcept {
  while (!held_.empty()) release_key(held_.back());
  for (std::uint8_t b = 0; b < 5; ++b) {
    if ((buttons_ & (1u << b)) != 0) {
      if (auto r = backend_->button(b, false); !r) spdlog::warn("no se pudo soltar un botón error={}", r.error());
    }
  }
  buttons_ = 0;
}

}  // namespace varko::input
