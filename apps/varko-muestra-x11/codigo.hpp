// The clock code of the test picture: a strip across the top of the screen
// whose cells carry the host's clock in milliseconds, for a program on the
// viewer's side that reads the strip back from the app's window and knows
// how old the picture it shows is. The strip survives scaling and video
// compression: 32 equal cells, a red one, 24 bits of the clock (modulo
// 2^24 ms, about four and a half hours), 6 bits that check them, a blue one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace varko::muestra {

inline constexpr int kCeldas = 32;
inline constexpr int kBitsDeReloj = 24;
inline constexpr std::uint32_t kModulo = 1u << kBitsDeReloj;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The colour of each cell for the clock `ms`.
struct Codigo {
  Rgb celdas[kCeldas];
};
Codigo codificar(std::uint64_t ms);

// Reads the strip from a row of pixels whose cells start at `x0` and are
// `ancho` pixels wide; nothing when the cells do not carry a valid code.
std::optional<std::uint32_t> decodificar(const std::function<Rgb(int x)>& pixel, int x0, double ancho);

// Where a strip starts in a row, and how wide its cells are: the red run
// with a blue cell 31 cells further on.
struct Tira {
  int x0 = 0;
  double ancho = 0;
  std::uint32_t valor = 0;
};
std::optional<Tira> buscarEnFila(const std::function<Rgb(int x)>& pixel, int anchoDeFila);

// How many milliseconds `ahora` is past `codigo`, both modulo 2^24.
inline std::uint32_t edad(std::uint64_t ahoraMs, std::uint32_t codigo) {
  return (static_cast<std::uint32_t>(ahoraMs % kModulo) + kModulo - codigo) % kModulo;
}

}  // namespace varko::muestra
