#include "varko/input/x11_backend.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <spdlog/spdlog.h>

#include "varko/input/injector.hpp"
#include "varko/input/system.hpp"
#include "varko/input/x11.hpp"
#include "varko/rt/loop_bridge.hpp"

namespace varko::input {

struct X11Backend::Loop {
  x11::Connection conn;
  Display* d = nullptr;
  int min_keycode = 8, max_keycode = 255;
  int wake_fd = -1;
  rt::LoopBridge bridge;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};  // set on the loop thread before the connection goes

  // A pointer move handed over and not made yet; the moves that follow it
  // with no other call in between join it.
  struct Move {
    std::optional<std::pair<std::int32_t, std::int32_t>> to;  // absolute, first
    std::int32_t dx = 0, dy = 0;                              // then relative
  };
  mutable std::mutex queue_mu;  // over the two fields below
  std::size_t queued = 0;       // calls handed over and not run yet
  std::shared_ptr<Move> move;   // the last call handed over, when a pending move

  // Loop-thread state.
  std::vector<KeyCode> spare;                // keycodes without any keysym
  std::map<KeySym, KeyCode> typed;           // spare keycodes in use, by keysym
  std::vector<KeyCode> order;                // in the order they were taken
  std::int32_t wheel_x = 0, wheel_y = 0;     // parts of a notch not yet sent
  unsigned num_lock = 0;                     // the modifier bit of Num Lock
  KeyCode shift_key = 0;                     // Shift_L, for the characters on a shifted level

  explicit Loop(x11::Connection c)
      : conn(std::move(c)), d(conn.get()), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), bridge([this] {
          const std::uint64_t one = 1;
          (void)!::write(wake_fd, &one, sizeof one);
        }) {}
  ~Loop() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void find_spare() {
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode), max_keycode - min_keycode + 1, &per);
    if (map == nullptr) return;
    // From the top: the low keycodes are the ones real keyboards use.
    for (int kc = max_keycode; kc >= min_keycode; --kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(kc - min_keycode) * per + i] == NoSymbol;
      if (empty) spare.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
  }

  // How a character is typed: its key, with Shift held around it or not.
  struct Stroke {
    KeyCode kc;
    bool shift;
  };

  // The keymap's own key that types `sym` under the modifiers now in effect,
  // with or without Shift. Any modifier but Num Lock (a held Shift, Caps
  // Lock, AltGr) changes what those keys type: then there is none.
  std::optional<Stroke> own_stroke(KeySym sym, const XkbStateRec& state) {
    if ((state.mods & ~num_lock) != 0) return std::nullopt;
    const KeyCode own = XKeysymToKeycode(d, sym);
    if (own == 0 || is_spare(own)) return std::nullopt;
    for (const unsigned mods : {0u, static_cast<unsigned>(ShiftMask)}) {
      unsigned used = 0;
      KeySym got = NoSymbol;
      if (XkbLookupKeySym(d, own, XkbBuildCoreState(mods | (state.mods & num_lock), state.group), &used, &got) &&
          got == sym) {
        return Stroke{own, mods != 0};
      }
    }
    return std::nullopt;
  }

  bool is_spare(KeyCode kc) const { return std::find(spare.begin(), spare.end(), kc) != spare.end(); }

  // The spare keycode to remap next: a free one, else the one used longest
  // ago unless `busy` (taken for the text being typed); 0 when none is left.
  KeyCode take_spare(const std::vector<KeyCode>& busy) {
    if (order.size() < spare.size()) return spare[order.size()];
    const KeyCode kc = order.front();
    if (std::find(busy.begin(), busy.end(), kc) != busy.end()) return 0;
    order.erase(order.begin());
    for (auto it = typed.begin(); it != typed.end(); ++it) {
      if (it->second == kc) {
        typed.erase(it);
        break;
      }
    }
    return kc;
  }

  // Remaps the keycodes of `changes` to their keysyms, one request per run
  // of neighbouring keycodes, and waits until the server has applied them:
  // a key event sent after that is read with the new keymap by every client,
  // including one that loads its keymap only when its first key event comes.
  void remap(std::vector<std::pair<KeyCode, KeySym>> changes) {
    if (changes.empty()) return;
    std::sort(changes.begin(), changes.end());
    std::vector<KeySym> syms;
    for (std::size_t i = 0; i < changes.size();) {
      std::size_t j = i;
      syms.clear();
      while (j < changes.size() && changes[j].first == changes[i].first + (j - i)) {
        syms.push_back(changes[j].second);
        syms.push_back(changes[j].second);
        ++j;
      }
      XChangeKeyboardMapping(d, changes[i].first, 2, syms.data(), static_cast<int>(j - i));
      i = j;
    }
    XSync(d, False);
  }

  // Types `cps`. The keycodes a batch of characters needs are all remapped
  // before the first of its key events; a text with more new characters than
  // there are spare keycodes goes in several batches.
  void type(const std::vector<char32_t>& cps) {
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    std::vector<Stroke> strokes;
    std::vector<std::pair<KeyCode, KeySym>> changes;
    std::vector<KeyCode> busy;
    const auto flush = [&] {
      remap(std::move(changes));
      changes.clear();
      busy.clear();
      for (const Stroke& st : strokes) {
        const bool shift = st.shift && shift_key != 0;
        if (shift) XTestFakeKeyEvent(d, shift_key, True, CurrentTime);
        XTestFakeKeyEvent(d, st.kc, True, CurrentTime);
        XTestFakeKeyEvent(d, st.kc, False, CurrentTime);
        if (shift) XTestFakeKeyEvent(d, shift_key, False, CurrentTime);
      }
      strokes.clear();
    };
    for (const char32_t c : cps) {
      // Latin-1 characters have their code point as keysym; the rest of
      // Unicode sits at 0x01000000 + code point.
      const KeySym sym = (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF) ? c : 0x01000000 + c;
      if (auto it = typed.find(sym); it != typed.end()) {
        strokes.push_back(Stroke{it->second, false});
        busy.push_back(it->second);
        continue;
      }
      if (auto own = own_stroke(sym, state)) {
        strokes.push_back(*own);
        continue;
      }
      KeyCode kc = take_spare(busy);
      if (kc == 0) {
        flush();
        kc = take_spare(busy);
        if (kc == 0) return;  // no spare keycode at all
      }
      typed[sym] = kc;
      order.push_back(kc);
      changes.emplace_back(kc, sym);
      busy.push_back(kc);
      strokes.push_back(Stroke{kc, false});
    }
    flush();
  }

  void restore_spare() {
    for (const KeyCode kc : order) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, kc, 2, none, 1);
    }
    order.clear();
    typed.clear();
    XSync(d, False);
  }

  void run() {
    pthread_setname_np(pthread_self(), "varko-entrada");
    const int xfd = ConnectionNumber(d);
    while (!stop.load()) {
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {xfd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_fd, &n, sizeof n);
        bridge.drain();
      }
      if (fds[1].revents & (POLLHUP | POLLERR)) break;
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);  // keeps the queue empty, and the keymap read here fresh
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
      }
    }
    bridge.drain();
    restore_spare();
    closed = true;
    bridge.finish();
  }
};

std::string text(const OpenError& e) {
  switch (e.kind) {
    case OpenError::Kind::NoAccessibility:
      return "la pantalla X11 no ofrece XTest";
    case OpenError::Kind::Unsupported:
      return "este sistema no tiene inyección de teclado y ratón";
    case OpenError::Kind::Backend:
      return input::text(e.backend);
  }
  return {};
}

X11Backend::X11Backend(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

X11Backend::~X11Backend() {
  loop_->stop = true;
  const std::uint64_t one = 1;
  (void)!::write(loop_->wake_fd, &one, sizeof one);
  if (loop_->thread.joinable()) loop_->thread.join();
}

Result<X11Backend::Opened, OpenError> X11Backend::open() {
  auto conn = x11::Connection::open();
  if (!conn) return err(OpenError{OpenError::Kind::Unsupported, {}});
  Display* d = conn->get();
  if (x11::is_xwayland(d)) return err(OpenError{OpenError::Kind::Unsupported, {}});
  int ev = 0, er = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &er, &major, &minor)) return err(OpenError{OpenError::Kind::NoAccessibility, {}});
  auto mons = x11::monitors(d);
  if (!mons) return err(OpenError{OpenError::Kind::Backend, mons.error()});
  auto loop = std::make_shared<Loop>(std::move(*conn));
  if (loop->wake_fd < 0) return err(OpenError{OpenError::Kind::Backend, {BackendError::Kind::NoSession, "eventfd"}});
  XDisplayKeycodes(loop->d, &loop->min_keycode, &loop->max_keycode);
  loop->find_spare();
  loop->num_lock = XkbKeysymToModifiers(loop->d, XK_Num_Lock);
  loop->shift_key = XKeysymToKeycode(loop->d, XK_Shift_L);
  // Pointer motion is taken as it is, however the server accelerates.
  XTestGrabControl(loop->d, True);
  XFlush(loop->d);
  try {
    loop->thread = std::thread([l = loop.get()] { l->run(); });
  } catch (const std::system_error&) {
    return err(OpenError{OpenError::Kind::Backend, {BackendError::Kind::NoSession, "no se pudo crear el hilo de entrada"}});
  }
  return Opened{std::move(*mons), std::unique_ptr<X11Backend>(new X11Backend(std::move(loop)))};
}

Result<void, BackendError> X11Backend::submit(std::function<void(Loop&)> op) {
  if (loop_->closed.load()) {
    return err(BackendError{BackendError::Kind::NoSession, "la conexión con la pantalla X11 se cerró"});
  }
  {
    std::lock_guard lock(loop_->queue_mu);
    if (loop_->queued >= kMaxQueued) {
      return err(BackendError{BackendError::Kind::Rejected, "la pantalla X11 no da abasto"});
    }
    ++loop_->queued;
    loop_->move.reset();  // a later move must not overtake this call
  }
  loop_->bridge.post([l = loop_, op = std::move(op)] {
    // Once the loop has ended, calls run here on the caller's thread: the
    // connection may be gone, so they do nothing.
    if (!l->closed.load()) {
      op(*l);
      XFlush(l->d);
    }
    std::lock_guard lock(l->queue_mu);
    --l->queued;
  });
  return {};
}

Result<void, BackendError> X11Backend::submit_move(std::optional<std::pair<std::int32_t, std::int32_t>> to,
                                                   std::int32_t dx, std::int32_t dy) {
  if (loop_->closed.load()) {
    return err(BackendError{BackendError::Kind::NoSession, "la conexión con la pantalla X11 se cerró"});
  }
  std::shared_ptr<Loop::Move> move;
  {
    std::lock_guard lock(loop_->queue_mu);
    if (loop_->move) {
      // The last call handed over is a move not made yet: this one joins it.
      if (to) {
        loop_->move->to = to;
        loop_->move->dx = loop_->move->dy = 0;
      }
      loop_->move->dx += dx;
      loop_->move->dy += dy;
      return {};
    }
    if (loop_->queued >= kMaxQueued) {
      return err(BackendError{BackendError::Kind::Rejected, "la pantalla X11 no da abasto"});
    }
    ++loop_->queued;
    move = std::make_shared<Loop::Move>(Loop::Move{to, dx, dy});
    loop_->move = move;
  }
  loop_->bridge.post([l = loop_, move] {
    Loop::Move now;
    {
      std::lock_guard lock(l->queue_mu);
      now = *move;
      if (l->move == move) l->move.reset();  // later moves start a new call
    }
    if (!l->closed.load()) {
      if (now.to) XTestFakeMotionEvent(l->d, -1, now.to->first, now.to->second, CurrentTime);
      if (now.dx != 0 || now.dy != 0) XTestFakeRelativeMotionEvent(l->d, now.dx, now.dy, CurrentTime);
      XFlush(l->d);
    }
    std::lock_guard lock(l->queue_mu);
    --l->queued;
  });
  return {};
}

std::size_t X11Backend::queued() const {
  std::lock_guard lock(loop_->queue_mu);
  return loop_->queued;
}

Result<void, BackendError> X11Backend::key(const KeyRow& row, bool down) {
  const int kc = row.evdev + 8;
  if (row.evdev == 0 || kc < loop_->min_keycode || kc > loop_->max_keycode) {
    return err(BackendError{BackendError::Kind::Unsupported, "tecla sin equivalente en X11"});
  }
  return submit([kc, down](Loop& l) { XTestFakeKeyEvent(l.d, static_cast<unsigned>(kc), down, CurrentTime); });
}

Result<void, BackendError> X11Backend::text(std::string_view run) {
  if (run.empty()) return {};
  if (loop_->spare.empty()) {
    return err(BackendError{BackendError::Kind::Unsupported, "no hay teclas libres para escribir texto"});
  }
  auto cps = code_points(run);
  return submit([cps = std::move(cps)](Loop& l) { l.type(cps); });
}

Result<void, BackendError> X11Backend::wheel(std::int32_t dx, std::int32_t dy) {
  return submit([dx, dy](Loop& l) {
    const auto clicks = [&](std::int32_t& acc, std::int32_t v, unsigned plus, unsigned minus) {
      acc += v;
      while (acc >= 120) {
        XTestFakeButtonEvent(l.d, plus, True, CurrentTime);
        XTestFakeButtonEvent(l.d, plus, False, CurrentTime);
        acc -= 120;
      }
      while (acc <= -120) {
        XTestFakeButtonEvent(l.d, minus, True, CurrentTime);
        XTestFakeButtonEvent(l.d, minus, False, CurrentTime);
        acc += 120;
      }
    };
    clicks(l.wheel_y, dy, 4, 5);  // positive dy: up
    clicks(l.wheel_x, dx, 7, 6);  // positive dx: right
  });
}

Result<void, BackendError> X11Backend::button(std::uint8_t b, bool down) {
  // primary, secondary, middle, back, forward
  static constexpr unsigned kX11Button[5] = {1, 3, 2, 8, 9};
  if (b >= 5) return err(BackendError{BackendError::Kind::Unsupported, "botón"});
  const unsigned xb = kX11Button[b];
  return submit([xb, down](Loop& l) { XTestFakeButtonEvent(l.d, xb, down, CurrentTime); });
}

Result<void, BackendError> X11Backend::move_abs(std::int32_t x, std::int32_t y) {
  return submit_move(std::pair{x, y}, 0, 0);
}

Result<void, BackendError> X11Backend::move_rel(std::int32_t dx, std::int32_t dy) {
  return submit_move(std::nullopt, dx, dy);
}

Result<void, BackendError> X11Backend::sas() {
  return err(BackendError{BackendError::Kind::Unsupported, "sas"});
}

namespace system {

Result<Opened, OpenError> open_with(std::uint32_t width, std::uint32_t height) {
  auto opened = X11Backend::open();
  if (!opened) return err(opened.error());
  // Only the primary monitor is shown and controlled: monitor 1.
  std::vector<peer::Monitor> exposed{opened->monitors.front()};
  auto injector = std::make_unique<Injector>(exposed, std::move(opened->backend), Size{width, height});
  return Opened{std::move(exposed), std::move(injector)};
}

ControlAccess control_access() {
  auto conn = x11::Connection::open();
  if (!conn || x11::is_xwayland(conn->get())) return ControlAccess::Unsupported;
  int ev = 0, er = 0, major = 0, minor = 0;
  return XTestQueryExtension(conn->get(), &ev, &er, &major, &minor) ? ControlAccess::Granted : ControlAccess::Denied;
}

ControlAccess request_control_access() { return control_access(); }

bool screen_access() {
  auto conn = x11::Connection::open();
  if (!conn || x11::is_xwayland(conn->get())) return false;
  Display* d = conn->get();
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  XDestroyImage(image);
  return true;
}

}  // namespace system
}  // namespace varko::input
