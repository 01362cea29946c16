#include "grabber.hpp"

// Linux replacement of the system capture service: MIT-SHM reads of the
// root window over the primary monitor's rectangle, the pointer from XFixes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "log.hpp"
#include "varko/input/x11.hpp"

namespace captura {

struct Grabber::State {
  varko::input::x11::Connection conn;
  Display* d = nullptr;
  Window root = 0;
  varko::input::RawMonitor mon;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  bool attached = false;
  bool fixes = false;

  explicit State(varko::input::x11::Connection c) : conn(std::move(c)), d(conn.get()) {}
  ~State() {
    if (attached) XShmDetach(d, &shm);
    if (image != nullptr) XDestroyImage(image);
    if (shm.shmaddr != nullptr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
  }
};

Grabber::Grabber() {
  auto conn = varko::input::x11::Connection::open();
  if (!conn) fail(conn.error().detail);
  s_ = std::make_unique<State>(std::move(*conn));
  Display* d = s_->d;
  s_->root = DefaultRootWindow(d);
  if (!XShmQueryExtension(d)) fail("la pantalla no admite memoria compartida (MIT-SHM)");
  int ev = 0, er = 0;
  s_->fixes = XFixesQueryExtension(d, &ev, &er) != 0;

  // Monitor 1 as the injector numbers them, so that pointer positions and
  // the picture meet on the same monitor.
  auto list = varko::input::layout::number(varko::input::x11::raw_monitors(d));
  if (list.empty()) fail("no hay pantalla");
  const auto& m = list.front();
  s_->mon = varko::input::RawMonitor{m.x, m.y, m.w, m.h, 100, true};

  const int screen = DefaultScreen(d);
  s_->image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                              nullptr, &s_->shm, m.w, m.h);
  if (s_->image == nullptr) fail("no se pudo crear la imagen compartida");
  if (s_->image->bits_per_pixel != 32) {
    fail("formato de imagen no admitido: " + std::to_string(s_->image->bits_per_pixel) + " bits por píxel");
  }
  s_->shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(s_->image->bytes_per_line) * s_->image->height,
                         IPC_CREAT | 0600);
  if (s_->shm.shmid < 0) fail("shmget falló");
  s_->shm.shmaddr = s_->image->data = static_cast<char*>(shmat(s_->shm.shmid, nullptr, 0));
  if (s_->shm.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(s_->shm.shmid, IPC_RMID, nullptr);
    fail("shmat falló");
  }
  s_->shm.readOnly = False;
  const bool attached = XShmAttach(d, &s_->shm) != 0;
  XSync(d, False);
  // Marked for removal once the server holds it: the segment goes with its
  // last user, even when the helper is killed.
  shmctl(s_->shm.shmid, IPC_RMID, nullptr);
  if (!attached) fail("XShmAttach falló");
  s_->attached = true;
}

Grabber::~Grabber() = default;

int Grabber::width() const noexcept { return static_cast<int>(s_->mon.w); }
int Grabber::height() const noexcept { return static_cast<int>(s_->mon.h); }

namespace {

// Blends the pointer (premultiplied ARGB) into the BGRX picture.
void draw_pointer(Display* d, XImage* img, const varko::input::RawMonitor& mon) {
  XFixesCursorImage* c = XFixesGetCursorImage(d);
  if (c == nullptr) return;
  const int left = c->x - c->xhot - mon.x, top = c->y - c->yhot - mon.y;
  for (int cy = 0; cy < c->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= img->height) continue;
    auto* row = reinterpret_cast<std::uint8_t*>(img->data) + static_cast<std::ptrdiff_t>(y) * img->bytes_per_line;
    for (int cx = 0; cx < c->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= img->width) continue;
      const auto argb = static_cast<std::uint32_t>(c->pixels[cy * c->width + cx]);
      const std::uint32_t a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* px = row + x * 4;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t src = (argb >> (8 * k)) & 0xFF;
        px[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src + px[k] * (255 - a) / 255));
      }
    }
  }
  XFree(c);
}

}  // namespace

Image Grabber::grab() {
  if (!XShmGetImage(s_->d, s_->root, s_->image, s_->mon.x, s_->mon.y, AllPlanes)) {
    fail("captura parada: XShmGetImage falló (¿cambió la pantalla o se cerró el servidor X?)");
  }
  if (s_->fixes) draw_pointer(s_->d, s_->image, s_->mon);
  return Image{reinterpret_cast<const std::uint8_t*>(s_->image->data), s_->image->bytes_per_line, s_->image->width,
               s_->image->height};
}

}  // namespace captura
