#include "varko/input/x11.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <spdlog/spdlog.h>

namespace varko::input::x11 {
namespace {

int log_protocol_error(Display* d, XErrorEvent* e) {
  char what[256] = {};
  XGetErrorText(d, e->error_code, what, sizeof what);
  spdlog::debug("error de protocolo X11 causa={} peticion={}", what, static_cast<int>(e->request_code));
  return 0;
}

int log_lost_server(Display*) {
  spdlog::warn("se perdió la conexión con la pantalla X11");
  return 0;
}

void keep_running(Display*, void*) {
  // Without this handler Xlib ends the process once the connection breaks;
  // the connection's owner notices the broken connection on its next call.
}

}  // namespace

void install_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(log_protocol_error);
    XSetIOErrorHandler(log_lost_server);
  });
}

void Connection::Close::operator()(_XDisplay* d) const noexcept { XCloseDisplay(d); }

Result<Connection, BackendError> Connection::open() {
  install_error_handlers();
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return err(BackendError{BackendError::Kind::NoSession, "DISPLAY no está definida (hace falta una sesión X11)"});
  }
  Display* d = XOpenDisplay(name);
  if (d == nullptr) {
    return err(BackendError{BackendError::Kind::NoSession, std::string("no se pudo abrir la pantalla X11 ") + name});
  }
  XSetIOErrorExitHandler(d, keep_running, nullptr);
  return Connection(d);
}

bool is_xwayland(_XDisplay* d) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return false;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (res == nullptr) return false;
  bool found = false;
  for (int i = 0; i < res->noutput && !found; ++i) {
    XRROutputInfo* out = XRRGetOutputInfo(d, res, res->outputs[i]);
    if (out == nullptr) continue;
    found = out->name != nullptr && std::string_view(out->name, static_cast<std::size_t>(out->nameLen)).starts_with("XWAYLAND");
    XRRFreeOutputInfo(out);
  }
  XRRFreeScreenResources(res);
  return found;
}

std::vector<RawMonitor> raw_monitors(_XDisplay* d) {
  std::vector<RawMonitor> out;
  const Window root = DefaultRootWindow(d);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; list != nullptr && i < n; ++i) {
      const auto& m = list[i];
      out.push_back(RawMonitor{m.x, m.y, static_cast<std::uint32_t>(std::max(m.width, 0)),
                               static_cast<std::uint32_t>(std::max(m.height, 0)), 100, m.primary != 0});
    }
    if (list != nullptr) XRRFreeMonitors(list);
  }
  if (out.empty()) {
    const int s = DefaultScreen(d);
    out.push_back(RawMonitor{0, 0, static_cast<std::uint32_t>(DisplayWidth(d, s)),
                             static_cast<std::uint32_t>(DisplayHeight(d, s)), 100, true});
  }
  return out;
}

Result<std::vector<peer::Monitor>, BackendError> monitors(_XDisplay* d) {
  auto list = layout::number(raw_monitors(d));
  if (list.empty()) return err(BackendError{BackendError::Kind::NoSession, "no hay pantallas activas"});
  return list;
}

}  // namespace varko::input::x11
