#include "lector.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codigo.hpp"

namespace varko::muestra {

namespace {

std::uint64_t ahoraMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

struct Imagen {
  XImage* img = nullptr;
  explicit Imagen(XImage* i) : img(i) {}
  ~Imagen() {
    if (img != nullptr) XDestroyImage(img);
  }
  Imagen(const Imagen&) = delete;
  Imagen& operator=(const Imagen&) = delete;
  Rgb en(int x, int y) const {
    if (img == nullptr || x < 0 || y < 0 || x >= img->width || y >= img->height) return {};
    const unsigned long p = XGetPixel(img, x, y);
    return Rgb{static_cast<int>(p >> 16 & 255), static_cast<int>(p >> 8 & 255), static_cast<int>(p & 255)};
  }
};

std::unique_ptr<Imagen> tomar(Display* d, int x, int y, int w, int h) {
  return std::make_unique<Imagen>(
      XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap));
}

struct Hallada {
  Tira tira;
  int fila = 0;       // a row through the strip's middle
  int arriba = 0;     // the strip's first and last rows
  int abajo = 0;
};

// The widest strip on the screen: the app's picture of the host, not a
// thumbnail of it.
std::optional<Hallada> buscar(Display* d, int w, int h) {
  auto img = tomar(d, 0, 0, w, h);
  if (img->img == nullptr) return std::nullopt;
  std::optional<Hallada> mejor;
  for (int y = 0; y < h; y += 2) {
    auto t = buscarEnFila([&](int x) { return img->en(x, y); }, w);
    if (t && (!mejor || t->ancho > mejor->tira.ancho + 1)) mejor = Hallada{*t, y, y, y};
    if (t && mejor && std::abs(t->ancho - mejor->tira.ancho) <= 1 && std::abs(t->x0 - mejor->tira.x0) <= 2)
      mejor->abajo = y;
  }
  if (!mejor) return std::nullopt;
  mejor->fila = (mejor->arriba + mejor->abajo) / 2;
  // The rows between the ones scanned.
  while (mejor->arriba > 0 && buscarEnFila([&](int x) { return img->en(x, mejor->arriba - 1); }, w)) --mejor->arriba;
  while (mejor->abajo + 1 < h && buscarEnFila([&](int x) { return img->en(x, mejor->abajo + 1); }, w)) ++mejor->abajo;
  return mejor;
}

double percentil(std::vector<std::uint32_t> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// The mean per-channel difference between the video area and the other
// display's screen, over a grid that leaves out the code strip and the
// clock's line, which change between the two grabs.
std::optional<double> comparar(Display* d, int vx, int vy, int vw, int vh, const std::string& otra) {
  Display* a = XOpenDisplay(otra.c_str());
  if (a == nullptr) return std::nullopt;
  const int aw = DisplayWidth(a, DefaultScreen(a));
  const int ah = DisplayHeight(a, DefaultScreen(a));
  auto host = tomar(a, 0, 0, aw, ah);
  auto aqui = tomar(d, vx, vy, vw, vh);
  XCloseDisplay(a);
  if (host->img == nullptr || aqui->img == nullptr) return std::nullopt;
  const int clockTop = ah / 3 + ah / 24;
  const int clockBottom = clockTop + ah / 8;
  double suma = 0;
  int n = 0;
  for (int gy = 0; gy < 36; ++gy) {
    const int hy = (gy * 2 + 1) * ah / 72;
    if (hy < ah / 15 + 4 || (hy >= clockTop && hy < clockBottom)) continue;
    for (int gx = 0; gx < 64; ++gx) {
      const int hx = (gx * 2 + 1) * aw / 128;
      const Rgb p = host->en(hx, hy);
      const Rgb q = aqui->en(hx * vw / aw, hy * vh / ah);
      suma += (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b)) / 3.0;
      ++n;
    }
  }
  return n == 0 ? std::nullopt : std::optional<double>(suma / n);
}

}  // namespace

int leer(int argc, char** argv) {
  double segundos = -1;
  double espera = 30;
  std::string otra;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i == 1) segundos = std::atof(argv[i]);
    else if (a == "--espera" && i + 1 < argc) espera = std::atof(argv[++i]);
    else if (a == "--comparar" && i + 1 < argc) otra = argv[++i];
    else segundos = -1, i = argc;
  }
  if (segundos <= 0 || espera <= 0) {
    std::fprintf(stderr, "uso: varko-muestra-x11 --lector SEGUNDOS [--espera SEGUNDOS] [--comparar PANTALLA]\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "varko-muestra-x11: no se pudo abrir la pantalla X\n");
    return 1;
  }
  // A grab refused (a screen that changed size) is a grab with nothing in it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const int w = DisplayWidth(d, DefaultScreen(d));
  const int h = DisplayHeight(d, DefaultScreen(d));
  using Reloj = std::chrono::steady_clock;
  const auto limite = Reloj::now() + std::chrono::duration<double>(espera);
  std::optional<Hallada> tira;
  while (!(tira = buscar(d, w, h))) {
    if (Reloj::now() >= limite) {
      std::fprintf(stderr, "varko-muestra-x11: ningún código en %g s\n", espera);
      XCloseDisplay(d);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("primero=%llu\n", static_cast<unsigned long long>(ahoraMs()));
  // The strip spans the host's whole width and a fifteenth of its height.
  const int vx = tira->tira.x0;
  const int vy = tira->arriba;
  const int vw = static_cast<int>(std::lround(tira->tira.ancho * kCeldas));
  const int vh = std::min(h - vy, (tira->abajo - tira->arriba + 1) * 15);
  std::printf("video=%d,%d,%d,%d\n", vx, vy, vw, vh);
  if (!otra.empty()) {
    if (auto dif = comparar(d, vx, vy, vw, vh, otra)) std::printf("diferencia=%.1f\n", *dif);
    else std::printf("diferencia=?\n");
  }
  std::fflush(stdout);

  std::vector<std::uint32_t> edades;
  std::optional<std::uint32_t> ultimo;
  int fallos = 0;
  const auto inicio = Reloj::now();
  const auto fin = inicio + std::chrono::duration<double>(segundos);
  while (Reloj::now() < fin) {
    auto fila = tomar(d, 0, tira->fila, w, 1);
    const auto px = [&](int x) { return fila->en(x, 0); };
    auto v = decodificar(px, tira->tira.x0, tira->tira.ancho);
    if (!v) {
      if (auto t = buscarEnFila(px, w)) v = t->valor;
    }
    const std::uint64_t t = ahoraMs();
    if (v) {
      fallos = 0;
      if (v != ultimo) {
        const std::uint32_t e = edad(t, *v);
        // A code from the future or hours old is another clock: not a sample.
        if (e < 60'000) edades.push_back(e);
        ultimo = v;
      }
    } else if (++fallos >= 200) {
      // The picture moved: find it again.
      if (auto otraVez = buscar(d, w, h)) tira = otraVez;
      fallos = 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const double transcurrido = std::chrono::duration<double>(Reloj::now() - inicio).count();
  XCloseDisplay(d);
  if (edades.empty()) {
    std::printf("fotogramas=0\n");
    return 1;
  }
  std::printf("fotogramas=%zu por_segundo=%.1f p50=%.0f p99=%.0f\n", edades.size(),
              static_cast<double>(edades.size()) / transcurrido, percentil(edades, 0.5), percentil(edades, 0.99));
  return 0;
}

}  // namespace varko::muestra
