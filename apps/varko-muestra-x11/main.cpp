// varko-muestra-x11: a test picture for the host's X display. It covers the
// screen with colour bars, a clock and the text typed into it, and marks the
// pointer with a cross, so that a picture taken at the viewer shows that the
// video is live and that typing and pointer moves reached the host.
//
//   varko-muestra-x11 [--eco ARCHIVO] [--codigo]
//   varko-muestra-x11 --lector SEGUNDOS [--espera SEGUNDOS] [--comparar PANTALLA]
//
// With --eco it also writes what it saw ("texto=…", "puntero=x,y", the keys
// pressed with Control as "control=a b …", the wheel's clicks as
// "rueda=UP,DOWN" and its screen size "pantalla=WxH" lines) to that file
// after every change, replacing it whole, for programs that check a session
// from outside. With --codigo the top of the screen carries the clock code
// (codigo.hpp), redrawn sixty times a second.
//
// --lector is the other end of the code, on the viewer's display: it finds
// the strip in what that display shows, reads it back for SEGUNDOS and
// prints how old each new picture was (lector.cpp).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "codigo.hpp"
#include "lector.hpp"
#include "varko/base/files.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

struct Bar {
  unsigned long rgb;
};
constexpr Bar kBars[] = {{0xC0C0C0}, {0xC0C000}, {0x00C0C0}, {0x00C000},
                         {0xC000C0}, {0xC00000}, {0x0000C0}, {0x101010}};

// The core font is small; its glyphs are drawn again as blocks of `scale`
// pixels so that the text reads well in a picture of the whole screen.
class BigText {
 public:
  BigText(Display* d, Drawable target, GC gc) : d_(d), target_(target), gc_(gc) {
    font_ = XLoadQueryFont(d_, "fixed");
  }
  ~BigText() {
    if (font_ != nullptr) XFreeFont(d_, font_);
  }
  BigText(const BigText&) = delete;
  BigText& operator=(const BigText&) = delete;

  void draw(int x, int y, std::string_view text, int scale, unsigned long colour) {
    if (font_ == nullptr || text.empty()) return;
    const int w = XTextWidth(font_, text.data(), static_cast<int>(text.size()));
    const int h = font_->ascent + font_->descent;
    Pixmap mask = XCreatePixmap(d_, target_, static_cast<unsigned>(w), static_cast<unsigned>(h), 1);
    GC mgc = XCreateGC(d_, mask, 0, nullptr);
    XSetFont(d_, mgc, font_->fid);
    XSetForeground(d_, mgc, 0);
    XFillRectangle(d_, mask, mgc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSetForeground(d_, mgc, 1);
    XDrawString(d_, mask, mgc, 0, font_->ascent, text.data(), static_cast<int>(text.size()));
    XImage* img = XGetImage(d_, mask, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 1, XYPixmap);
    std::vector<XRectangle> cells;
    if (img != nullptr) {
      for (int py = 0; py < h; ++py) {
        for (int px = 0; px < w; ++px) {
          if (XGetPixel(img, px, py) != 0) {
            cells.push_back(XRectangle{static_cast<short>(x + px * scale), static_cast<short>(y + py * scale),
                                       static_cast<unsigned short>(scale), static_cast<unsigned short>(scale)});
          }
        }
      }
      XDestroyImage(img);
    }
    XSetForeground(d_, gc_, colour);
    if (!cells.empty()) XFillRectangles(d_, target_, gc_, cells.data(), static_cast<int>(cells.size()));
    XFreeGC(d_, mgc);
    XFreePixmap(d_, mask);
  }

 private:
  Display* d_;
  Drawable target_;
  GC gc_;
  XFontStruct* font_ = nullptr;
};

std::string clock_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path echo;
  bool code = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--eco" && i + 1 < argc) {
      echo = argv[++i];
    } else if (a == "--codigo") {
      code = true;
    } else if (a == "--lector" && i == 1) {
      return varko::muestra::leer(argc - 1, argv + 1);
    } else {
      std::fprintf(stderr,
                   "uso: varko-muestra-x11 [--eco ARCHIVO] [--codigo]\n"
                   "     varko-muestra-x11 --lector SEGUNDOS [--espera SEGUNDOS] [--comparar PANTALLA]\n");
      return 2;
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "varko-muestra-x11: no se pudo abrir la pantalla X\n");
    return 1;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  const int screen = DefaultScreen(d);
  const auto width = static_cast<unsigned>(DisplayWidth(d, screen));
  const auto height = static_cast<unsigned>(DisplayHeight(d, screen));
  const Window root = RootWindow(d, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = KeyPressMask | ButtonPressMask | PointerMotionMask | ExposureMask;
  attrs.background_pixel = BlackPixel(d, screen);
  const Window win = XCreateWindow(d, root, 0, 0, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWEventMask | CWBackPixel, &attrs);
  XStoreName(d, win, "varko-muestra");
  XMapRaised(d, win);
  // Keys go where the pointer is when no window manager sets the focus; the
  // window takes it itself so that typed text reaches it wherever the
  // pointer stands.
  XSync(d, False);
  XSetInputFocus(d, win, RevertToParent, CurrentTime);

  const Pixmap frame = XCreatePixmap(d, win, width, height, static_cast<unsigned>(DefaultDepth(d, screen)));
  const GC gc = XCreateGC(d, frame, 0, nullptr);
  BigText big(d, frame, gc);

  std::string typed;
  std::string control;
  int wheel_up = 0, wheel_down = 0;
  int pointer_x = 0, pointer_y = 0;
  {
    Window r, c;
    int wx, wy;
    unsigned mask;
    XQueryPointer(d, win, &r, &c, &pointer_x, &pointer_y, &wx, &wy, &mask);
  }
  std::string last_echo;
  auto write_echo = [&] {
    if (echo.empty()) return;
    std::string text = "texto=" + typed + "\npuntero=" + std::to_string(pointer_x) + "," +
                       std::to_string(pointer_y) + "\ncontrol=" + control + "\nrueda=" +
                       std::to_string(wheel_up) + "," + std::to_string(wheel_down) + "\npantalla=" + std::to_string(width) + "x" +
                       std::to_string(height) + "\n";
    if (text == last_echo) return;
    if (varko::fs::replace_file(echo, varko::as_bytes(text), 0644)) last_echo = std::move(text);
  };

  auto redraw = [&] {
    const int bar_w = static_cast<int>(width) / 8;
    for (int i = 0; i < 8; ++i) {
      XSetForeground(d, gc, kBars[i].rgb);
      XFillRectangle(d, frame, gc, i * bar_w, 0, static_cast<unsigned>(bar_w), height / 3);
    }
    XSetForeground(d, gc, 0x202830);
    XFillRectangle(d, frame, gc, 0, static_cast<int>(height / 3), width, height - height / 3);
    // A grey ramp under the bars.
    for (int i = 0; i < 16; ++i) {
      const unsigned long v = static_cast<unsigned long>(i * 17);
      XSetForeground(d, gc, v << 16 | v << 8 | v);
      XFillRectangle(d, frame, gc, i * static_cast<int>(width) / 16, static_cast<int>(height / 3),
                     width / 16 + 1, height / 24);
    }
    const int scale = std::max(2, static_cast<int>(width) / 240);
    const int line = 16 * scale;
    const int top = static_cast<int>(height / 3 + height / 24) + line / 2;
    big.draw(line / 2, top, "varko " + clock_text(), scale, 0xFFFFFF);
    big.draw(line / 2, top + line * 3 / 2, "> " + typed.substr(typed.size() > 30 ? typed.size() - 30 : 0), scale,
             0xFFE060);
    if (code) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      const auto c = varko::muestra::codificar(static_cast<std::uint64_t>(now));
      const int cell = static_cast<int>(width) / varko::muestra::kCeldas;
      for (int i = 0; i < varko::muestra::kCeldas; ++i) {
        const auto& rgb = c.celdas[i];
        XSetForeground(d, gc, static_cast<unsigned long>(rgb.r) << 16 | static_cast<unsigned long>(rgb.g) << 8 |
                                  static_cast<unsigned long>(rgb.b));
        XFillRectangle(d, frame, gc, i * cell, 0, static_cast<unsigned>(cell), height / 15);
      }
    }
    // The pointer's cross.
    XSetForeground(d, gc, 0xFF3030);
    XSetLineAttributes(d, gc, 3, LineSolid, CapButt, JoinMiter);
    XDrawLine(d, frame, gc, pointer_x - 20, pointer_y, pointer_x + 20, pointer_y);
    XDrawLine(d, frame, gc, pointer_x, pointer_y - 20, pointer_x, pointer_y + 20);
    XCopyArea(d, frame, win, gc, 0, 0, width, height, 0, 0);
    XFlush(d);
  };

  redraw();
  write_echo();
  const int xfd = ConnectionNumber(d);
  auto next_tick = std::chrono::steady_clock::now();
  while (stop_requested == 0) {
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress) {
        char buf[32];
        KeySym sym = NoSymbol;
        const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        if ((ev.xkey.state & ControlMask) != 0 && sym >= XK_a && sym <= XK_z) {
          if (!control.empty()) control += ' ';
          control += static_cast<char>('a' + (sym - XK_a));
          if (control.size() > 200) control.erase(0, control.size() - 200);
        } else if (sym == XK_BackSpace) {
          if (!typed.empty()) typed.pop_back();
        } else if (sym == XK_Return) {
          typed += ' ';
        } else if (n > 0) {
          for (int i = 0; i < n; ++i) {
            if (static_cast<unsigned char>(buf[i]) >= 0x20) typed += buf[i];
          }
        }
        if (typed.size() > 4096) typed.erase(0, typed.size() - 4096);
        changed = true;
      } else if (ev.type == ButtonPress && (ev.xbutton.button == 4 || ev.xbutton.button == 5)) {
        ++(ev.xbutton.button == 4 ? wheel_up : wheel_down);
        changed = true;
      } else if (ev.type == MappingNotify) {
        // Text typed on another machine arrives on keycodes remapped for it.
        XRefreshKeyboardMapping(&ev.xmapping);
      } else if (ev.type == MotionNotify) {
        pointer_x = ev.xmotion.x_root;
        pointer_y = ev.xmotion.y_root;
        changed = true;
      } else if (ev.type == Expose) {
        changed = true;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (changed || now >= next_tick) {
      redraw();
      write_echo();
      next_tick = now + std::chrono::milliseconds(code ? 16 : 100);
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(xfd, &fds);
    timeval tv{0, code ? 4'000 : 20'000};
    select(xfd + 1, &fds, nullptr, nullptr, &tv);
  }
  XFreeGC(d, gc);
  XFreePixmap(d, frame);
  XDestroyWindow(d, win);
  XCloseDisplay(d);
  return 0;
}
