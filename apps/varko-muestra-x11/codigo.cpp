#include "codigo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace varko::muestra {

namespace {

constexpr Rgb kRojo{255, 0, 0};
constexpr Rgb kAzul{0, 0, 255};
constexpr Rgb kBlanco{255, 255, 255};
constexpr Rgb kNegro{0, 0, 0};

// Not zero for a zero clock, so that an even area never reads as a code.
std::uint32_t comprobacion(std::uint32_t v) { return (((v ^ 0x5A5A5Au) * 2654435761u) >> 26) & 63u; }

bool rojo(Rgb c) { return c.r > 150 && c.g < 100 && c.b < 100; }
bool azul(Rgb c) { return c.b > 150 && c.r < 100 && c.g < 100; }
int luz(Rgb c) { return (c.r * 3 + c.g * 6 + c.b) / 10; }
bool gris(Rgb c) { return std::abs(c.r - c.g) < 60 && std::abs(c.g - c.b) < 60 && std::abs(c.r - c.b) < 60; }

}  // namespace

Codigo codificar(std::uint64_t ms) {
  const auto v = static_cast<std::uint32_t>(ms % kModulo);
  const std::uint32_t todo = v | comprobacion(v) << kBitsDeReloj;
  Codigo c;
  c.celdas[0] = kRojo;
  c.celdas[kCeldas - 1] = kAzul;
  for (int i = 0; i < kCeldas - 2; ++i) c.celdas[i + 1] = (todo >> i & 1u) != 0 ? kBlanco : kNegro;
  return c;
}

std::optional<std::uint32_t> decodificar(const std::function<Rgb(int x)>& pixel, int x0, double ancho) {
  const auto centro = [&](int i) { return x0 + static_cast<int>(std::lround((i + 0.5) * ancho)); };
  if (!rojo(pixel(centro(0))) || !azul(pixel(centro(kCeldas - 1)))) return std::nullopt;
  std::uint32_t todo = 0;
  for (int i = 0; i < kCeldas - 2; ++i) {
    const Rgb c = pixel(centro(i + 1));
    if (!gris(c)) return std::nullopt;
    const int l = luz(c);
    // Grey between the two is neither: a cell caught mid-change.
    if (l > 160) todo |= 1u << i;
    else if (l > 95) return std::nullopt;
  }
  const std::uint32_t v = todo & (kModulo - 1);
  if (todo >> kBitsDeReloj != comprobacion(v)) return std::nullopt;
  return v;
}

std::optional<Tira> buscarEnFila(const std::function<Rgb(int x)>& pixel, int anchoDeFila) {
  int x = 0;
  while (x < anchoDeFila) {
    if (!rojo(pixel(x))) {
      ++x;
      continue;
    }
    int fin = x;
    while (fin + 1 < anchoDeFila && rojo(pixel(fin + 1))) ++fin;
    const int largo = fin - x + 1;
    if (largo >= 4) {
      // The cells' width from the red run's start to the blue cell's, which
      // is steadier than the run's own length under scaling.
      int azulEn = fin + 1;
      const int limite = std::min(anchoDeFila, x + largo * 45);
      while (azulEn < limite && !azul(pixel(azulEn))) ++azulEn;
      if (azulEn < limite) {
        const double ancho = (azulEn - x) / static_cast<double>(kCeldas - 1);
        if (auto v = decodificar(pixel, x, ancho)) return Tira{x, ancho, *v};
      }
    }
    x = fin + 1;
  }
  return std::nullopt;
}

}  // namespace varko::muestra
