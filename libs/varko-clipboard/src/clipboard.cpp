#include "varko/clipboard/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "varko/input/x11.hpp"
#include "varko/rt/loop_bridge.hpp"

namespace varko::clipboard {

std::string text(const ClipboardError& e) {
  switch (e.kind) {
    case ClipboardError::Kind::Unavailable:
      return "portapapeles del sistema no disponible: " + e.detail;
    case ClipboardError::Kind::NoThread:
      return "no se pudo crear el hilo del portapapeles";
    case ClipboardError::Kind::Timeout:
      return "el portapapeles del sistema no respondió a tiempo";
    case ClipboardError::Kind::ThreadGone:
      return "el hilo del portapapeles terminó";
    case ClipboardError::Kind::Refused:
      return "el portapapeles del sistema rechazó la operación: " + e.detail;
  }
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;
// How long an owner may take to hand over its text.
constexpr std::chrono::milliseconds kReadLimit{1000};
// Texts above this go out in pieces (the INCR protocol).
constexpr std::size_t kChunk = 256 * 1024;
// At most this many programs take a text in pieces at a time; each must take
// its next piece within kSendLimit or its transfer is dropped.
constexpr std::size_t kMaxSending = 4;
constexpr std::chrono::milliseconds kSendLimit{2000};

std::string latin1_to_utf8(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Characters outside Latin-1 become "?".
std::string utf8_to_latin1(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if ((b >> 5) == 6 && i + 1 < s.size()) {
      const unsigned c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
      i += 2;
    } else {
      out.push_back('?');
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

}  // namespace

struct SystemClipboard::Worker {
  input::x11::Connection conn;
  Display* d = nullptr;
  Window win = 0;
  int wake_fd = -1;
  rt::LoopBridge bridge;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};

  // Shared with the sink.
  std::mutex cache_mu;
  std::optional<std::string> cache;
  std::atomic<bool> refresh{false};
  // Texts the session set that the worker has not written yet: what a read
  // brings back meanwhile is older than them.
  std::atomic<int> writes_pending{0};

  // Worker-thread state.
  Atom clipboard = 0, utf8 = 0, targets = 0, text_atom = 0, incr = 0, timestamp = 0, prop = 0, multiple = 0;
  int fixes_event = 0;
  bool fixes = false;
  bool dirty = true;  // the owner may have changed since the last read
  bool owning = false;
  Time owned_since = CurrentTime;
  std::string owned;
  // The owned text as sent in pieces, made once per form and shared by every
  // transfer of it.
  std::shared_ptr<const std::string> owned_utf8, owned_latin1;
  struct Reading {
    Atom target;
    Clock::time_point deadline;
    bool incr = false;
    std::string data;
    Atom type = 0;
  };
  std::optional<Reading> reading;
  struct Sending {
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point deadline;  // for the requestor to take the next piece
  };
  std::map<Window, Sending> sending;  // INCR transfers to other programs
  std::atomic<std::size_t> transfers{0};  // sending.size(), for the sink

  explicit Worker(input::x11::Connection c)
      : conn(std::move(c)), d(conn.get()), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), bridge([this] {
          const std::uint64_t one = 1;
          (void)!::write(wake_fd, &one, sizeof one);
        }) {}
  ~Worker() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void set_cache(std::string t) {
    std::lock_guard lock(cache_mu);
    cache = std::move(t);
  }
  // What a read of another program's clipboard found; older than a text the
  // session set since.
  void set_read(std::string t) {
    std::lock_guard lock(cache_mu);
    if (writes_pending.load() == 0 && !owning) cache = std::move(t);
  }

  void setup() {
    clipboard = XInternAtom(d, "CLIPBOARD", False);
    utf8 = XInternAtom(d, "UTF8_STRING", False);
    targets = XInternAtom(d, "TARGETS", False);
    text_atom = XInternAtom(d, "TEXT", False);
    incr = XInternAtom(d, "INCR", False);
    timestamp = XInternAtom(d, "TIMESTAMP", False);
    multiple = XInternAtom(d, "MULTIPLE", False);
    prop = XInternAtom(d, "VARKO_PORTAPAPELES", False);
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    // Never mapped: it only owns the selection and receives replies.
    win = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &a);
    int error_base = 0;
    fixes = XFixesQueryExtension(d, &fixes_event, &error_base) != 0;
    if (fixes) {
      XFixesSelectSelectionInput(d, win, clipboard,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    XFlush(d);
  }

  void finish_read() {
    reading.reset();
    refresh = false;
  }

  void read() {
    if (reading) return;  // one at a time; this request is served by it
    if (owning) {
      set_cache(owned);
      refresh = false;
      return;
    }
    if (XGetSelectionOwner(d, clipboard) == None) {
      set_read({});  // no program holds any text
      refresh = false;
      return;
    }
    if (!dirty && fixes) {
      refresh = false;  // same owner, same text
      return;
    }
    dirty = false;
    XDeleteProperty(d, win, prop);
    XConvertSelection(d, clipboard, utf8, prop, win, CurrentTime);
    XFlush(d);
    reading = Reading{utf8, Clock::now() + kReadLimit, false, {}, None};
  }

  // Server time for taking the selection: a zero-length append to our own
  // window's property comes back with the server's time stamp.
  Time server_time() {
    XChangeProperty(d, win, timestamp, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent ev;
    XWindowEvent(d, win, PropertyChangeMask, &ev);
    return ev.xproperty.time;
  }

  Result<void, ClipboardError> write(std::string t) {
    const Time now = server_time();
    XSetSelectionOwner(d, clipboard, win, now);
    if (XGetSelectionOwner(d, clipboard) != win) {
      dirty = true;
      return err(ClipboardError{ClipboardError::Kind::Refused, "ocupado por otro programa"});
    }
    owning = true;
    owned_since = now;
    owned = std::move(t);
    owned_utf8.reset();
    owned_latin1.reset();
    set_cache(owned);
    // A read of the program that held it before would bring its text back.
    if (reading) finish_read();
    return {};
  }

  std::shared_ptr<const std::string> shared_owned(bool latin1) {
    auto& form = latin1 ? owned_latin1 : owned_utf8;
    if (!form) form = std::make_shared<const std::string>(latin1 ? utf8_to_latin1(owned) : owned);
    return form;
  }

  // Ends a transfer in pieces; the requestor's events are no longer needed.
  void drop_sending(std::map<Window, Sending>::iterator it) {
    XSelectInput(d, it->first, NoEventMask);
    sending.erase(it);
    transfers = sending.size();
  }

  // Drops the transfers whose requestor stopped taking pieces.
  void expire_sending() {
    const auto now = Clock::now();
    for (auto it = sending.begin(); it != sending.end();) {
      auto next = std::next(it);
      if (now >= it->second.deadline) {
        spdlog::debug("portapapeles servido causa=el programa que lo pidió dejó de leerlo");
        drop_sending(it);
      }
      it = next;
    }
    XFlush(d);
  }

  void on_selection_notify(const XSelectionEvent& e) {
    if (!reading || e.requestor != win || e.selection != clipboard) return;
    if (e.property == None) {
      if (reading->target == utf8) {
        // No UTF-8 from this owner: ask for Latin-1.
        reading->target = XA_STRING;
        XConvertSelection(d, clipboard, XA_STRING, prop, win, CurrentTime);
        XFlush(d);
        return;
      }
      set_read({});  // the owner holds something that is not text
      finish_read();
      return;
    }
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, win, prop, 0, static_cast<long>(kMaxText / 4 + 1), True, AnyPropertyType, &type, &format,
                           &n, &after, &data) != Success) {
      spdlog::debug("lectura del portapapeles causa=error del sistema");
      finish_read();
      return;
    }
    if (type == incr) {
      // The text comes in pieces; each new value of the property is one.
      reading->incr = true;
      reading->data.clear();
      if (data) XFree(data);
      return;
    }
    std::string bytes(reinterpret_cast<const char*>(data), data ? n * (format / 8) : 0);
    if (data) XFree(data);
    if (after > 0) {
      spdlog::debug("lectura del portapapeles causa=texto de más de {} bytes", kMaxText);
      finish_read();
      return;
    }
    set_read(type == XA_STRING ? latin1_to_utf8(bytes) : std::move(bytes));
    finish_read();
  }

  void on_incoming_piece() {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, win, prop, 0, static_cast<long>(kMaxText / 4 + 1), True, AnyPropertyType, &type, &format,
                           &n, &after, &data) != Success) {
      finish_read();
      return;
    }
    const std::size_t bytes = data ? n * (format / 8) : 0;
    if (bytes == 0) {
      if (data) XFree(data);
      set_read(reading->type == XA_STRING ? latin1_to_utf8(reading->data) : std::move(reading->data));
      finish_read();
      return;
    }
    reading->type = type;
    if (reading->data.size() + bytes > kMaxText) {
      XFree(data);
      spdlog::debug("lectura del portapapeles causa=texto de más de {} bytes", kMaxText);
      finish_read();
      return;
    }
    reading->data.append(reinterpret_cast<const char*>(data), bytes);
    XFree(data);
    // Each piece also moves the time limit on.
    reading->deadline = Clock::now() + kReadLimit;
  }

  void on_request(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    const Atom property = r.property == None ? r.target : r.property;  // obsolete clients name no property
    const bool ours = owning && r.selection == clipboard && r.owner == win;
    if (ours && r.target == targets) {
      const Atom list[] = {targets, utf8, XA_STRING, text_atom, timestamp};
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 5);
      reply.property = property;
    } else if (ours && r.target == timestamp) {
      const long t = static_cast<long>(owned_since);
      XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      reply.property = property;
    } else if (ours && (r.target == utf8 || r.target == text_atom || r.target == XA_STRING)) {
      const Atom type = r.target == XA_STRING ? XA_STRING : utf8;
      auto data = shared_owned(type == XA_STRING);
      if (data->size() <= kChunk) {
        XChangeProperty(d, r.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        reply.property = property;
      } else if (sending.size() < kMaxSending || sending.count(r.requestor) != 0) {
        // Announce the size, then hand out a piece each time the requestor
        // deletes the property.
        XSelectInput(d, r.requestor, PropertyChangeMask);
        const long size = static_cast<long>(data->size());
        XChangeProperty(d, r.requestor, property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        sending[r.requestor] = Sending{property, type, std::move(data), 0, Clock::now() + kSendLimit};
        transfers = sending.size();
        reply.property = property;
      }
      // else: too many transfers at once; refused, the requestor may ask again.
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  void on_property(const XPropertyEvent& p) {
    if (p.window == win) {
      if (reading && reading->incr && p.atom == prop && p.state == PropertyNewValue) on_incoming_piece();
      return;
    }
    auto it = sending.find(p.window);
    if (it == sending.end() || p.atom != it->second.property || p.state != PropertyDelete) return;
    auto& s = it->second;
    const std::size_t n = std::min(kChunk, s.data->size() - s.offset);
    XChangeProperty(d, p.window, s.property, s.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.data->data() + s.offset), static_cast<int>(n));
    s.offset += n;
    s.deadline = Clock::now() + kSendLimit;
    if (n == 0) drop_sending(it);
    XFlush(d);
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionNotify:
        on_selection_notify(ev.xselection);
        return;
      case SelectionRequest:
        on_request(ev.xselectionrequest);
        return;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard) {
          owning = false;
          owned.clear();
          owned_utf8.reset();
          owned_latin1.reset();
          dirty = true;
        }
        return;
      case PropertyNotify:
        on_property(ev.xproperty);
        return;
      default:
        if (fixes && ev.type == fixes_event + XFixesSelectionNotify) dirty = true;
        return;
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "varko-portapap");
    const int xfd = ConnectionNumber(d);
    while (!stop.load()) {
      std::optional<Clock::time_point> deadline;
      if (reading) deadline = reading->deadline;
      for (const auto& [w, out] : sending) {
        if (!deadline || out.deadline < *deadline) deadline = out.deadline;
      }
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(left.count() + 1, 0));
      }
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {xfd, POLLIN, 0}};
      if (XPending(d) == 0) ::poll(fds, 2, timeout);
      if (fds[1].revents & (POLLHUP | POLLERR)) break;
      if (fds[0].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_fd, &n, sizeof n);
        bridge.drain();
      }
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
      }
      if (reading && Clock::now() >= reading->deadline) {
        // A slow or vanished owner: keep the last text and try again later.
        spdlog::debug("lectura del portapapeles causa=el dueño del portapapeles no respondió a tiempo");
        dirty = true;
        finish_read();
      }
      if (!sending.empty()) expire_sending();
    }
    ended = true;
    bridge.finish();
    if (win != 0) XDestroyWindow(d, win);
    XFlush(d);
  }
};

SystemClipboard::SystemClipboard(std::shared_ptr<Worker> w) : worker_(std::move(w)) {}

SystemClipboard::~SystemClipboard() {
  worker_->stop = true;
  const std::uint64_t one = 1;
  (void)!::write(worker_->wake_fd, &one, sizeof one);
  if (worker_->thread.joinable()) worker_->thread.join();
}

Result<std::unique_ptr<SystemClipboard>, ClipboardError> SystemClipboard::open() {
  auto conn = input::x11::Connection::open();
  if (!conn) return err(ClipboardError{ClipboardError::Kind::Unavailable, "no soportado en este entorno"});
  auto w = std::make_shared<Worker>(std::move(*conn));
  if (w->wake_fd < 0) return err(ClipboardError{ClipboardError::Kind::NoThread, {}});
  w->setup();
  try {
    w->thread = std::thread([p = w.get()] { p->run(); });
  } catch (const std::system_error&) {
    return err(ClipboardError{ClipboardError::Kind::NoThread, {}});
  }
  std::unique_ptr<SystemClipboard> c(new SystemClipboard(std::move(w)));
  c->request_read();
  return c;
}

void SystemClipboard::request_read() {
  if (worker_->refresh.exchange(true)) return;  // a read is pending
  if (worker_->ended.load()) {
    worker_->refresh = false;
    return;
  }
  worker_->bridge.post([w = worker_.get()] {
    if (w->ended.load()) return;  // the loop has gone: nothing to read with
    w->read();
  });
}

std::size_t SystemClipboard::transfers() const { return worker_->transfers.load(); }

Result<std::optional<std::string>, peer::SinkError> SystemClipboard::get_text() {
  std::optional<std::string> copy;
  {
    std::lock_guard lock(worker_->cache_mu);
    copy = worker_->cache;
  }
  request_read();
  return copy;
}

namespace {

std::optional<ClipboardError> too_long(std::size_t size) {
  if (size <= kMaxText) return std::nullopt;
  return ClipboardError{ClipboardError::Kind::Refused,
                        "texto de " + std::to_string(size) + " bytes, máximo " + std::to_string(kMaxText)};
}

}  // namespace

Result<void, peer::SinkError> SystemClipboard::set_text(std::string_view t) {
  if (auto e = too_long(t.size())) return err(peer::SinkError{text(*e)});
  if (worker_->ended.load()) return err(peer::SinkError{text(ClipboardError{ClipboardError::Kind::ThreadGone, {}})});
  worker_->writes_pending.fetch_add(1);
  worker_->set_cache(std::string(t));
  worker_->bridge.post([w = worker_.get(), s = std::string(t)]() mutable {
    if (!w->ended.load()) {
      if (auto r = w->write(std::move(s)); !r) spdlog::warn("{}", text(r.error()));
    }
    w->writes_pending.fetch_sub(1);
  });
  return {};
}

void SystemClipboard::write_text(std::string t, std::function<void(Result<void, peer::SinkError>)> done) {
  if (auto e = too_long(t.size())) return done(err(peer::SinkError{text(*e)}));
  if (worker_->ended.load()) return done(err(peer::SinkError{text(ClipboardError{ClipboardError::Kind::ThreadGone, {}})}));
  worker_->writes_pending.fetch_add(1);
  worker_->set_cache(t);
  // Once the worker has ended, this runs on the caller's thread (or on the
  // worker's, as it ends): the write is then not done.
  worker_->bridge.post([w = worker_, s = std::move(t), done = std::move(done)]() mutable {
    Result<void, ClipboardError> r = err(ClipboardError{ClipboardError::Kind::ThreadGone, {}});
    if (!w->ended.load()) r = w->write(std::move(s));
    w->writes_pending.fetch_sub(1);
    if (r) {
      done({});
    } else {
      done(err(peer::SinkError{text(r.error())}));
    }
  });
}

}  // namespace varko::clipboard
