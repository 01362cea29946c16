// The injector over XTest on a private X server, observed by a window of the
// test that records the events it receives.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "varko/input/keymap.hpp"
#include "varko/input/system.hpp"
#include "varko/input/testing/xvfb.hpp"
#include "varko/input/x11.hpp"
#include "varko/input/x11_backend.hpp"

// Xlib last: its macros (Bool, None, Status) clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace varko::input {
namespace asio = boost::asio;
namespace {

// A full-screen window with the keyboard focus that keeps every key, button
// and motion event it receives.
class EventWindow {
 public:
  EventWindow() {
    d_ = XOpenDisplay(testing::shared_display().c_str());
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   StructureNotifyMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w_);
    wait_for(1, [](const XEvent& e) { return e.type == MapNotify; });
    events_.clear();
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~EventWindow() {
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }

  // Waits (at most 3 s) until n events match; returns the matching ones.
  std::vector<XEvent> wait_for(std::size_t n, const std::function<bool(const XEvent&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<XEvent> got;
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        events_.push_back(e);
      }
      got.clear();
      for (const auto& e : events_) {
        if (match(e)) got.push_back(e);
      }
      if (got.size() >= n) return got;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  void clear() { events_.clear(); }
  Display* display() const { return d_; }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
  std::vector<XEvent> events_;
};

bool is_key(const XEvent& e) { return e.type == KeyPress || e.type == KeyRelease; }

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::shared_display();
    auto o = system::open_with(1920, 1080);
    ASSERT_TRUE(o.ok()) << text(o.error());
    opened_ = std::move(*o);
  }
  Result<void, InputError> run(const peer::InputMsg& m) { return opened_.input->apply(m); }

  EventWindow win_;
  system::Opened opened_;
};

TEST_F(X11Input, KeysArriveWithTheirX11Keycodes) {
  struct Row {
    const char* name;
    std::uint16_t hid;
    KeySym sym;
  };
  const Row rows[] = {
      {"A", 0x04, XK_a},          {"Z", 0x1D, XK_z},          {"1", 0x1E, XK_1},
      {"0", 0x27, XK_0},          {"Return", 0x28, XK_Return}, {"Escape", 0x29, XK_Escape},
      {"F1", 0x3A, XK_F1},        {"F12", 0x45, XK_F12},      {"Right", 0x4F, XK_Right},
      {"Up", 0x52, XK_Up},        {"KP Enter", 0x58, XK_KP_Enter}, {"KP 0", 0x62, XK_KP_Insert},
      {"Left Control", 0xE0, XK_Control_L}, {"Left Shift", 0xE1, XK_Shift_L}, {"Left Alt", 0xE2, XK_Alt_L},
      {"Right Shift", 0xE5, XK_Shift_R},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(run(peer::Key{r.hid, "", true, 0}).ok()) << r.name;
    ASSERT_TRUE(run(peer::Key{r.hid, "", false, 0}).ok()) << r.name;
  }
  const auto got = win_.wait_for(2 * std::size(rows), is_key);
  ASSERT_EQ(got.size(), 2 * std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    const unsigned kc = keymap::entry(r.hid)->evdev + 8u;
    EXPECT_EQ(got[2 * i].type, KeyPress) << r.name;
    EXPECT_EQ(got[2 * i].xkey.keycode, kc) << r.name;
    EXPECT_EQ(got[2 * i + 1].type, KeyRelease) << r.name;
    XKeyEvent k = got[2 * i].xkey;
    EXPECT_EQ(XLookupKeysym(&k, 0), r.sym) << r.name;
  }
}

TEST_F(X11Input, TextWithNonAsciiCharactersAndLineBreaks) {
  ASSERT_TRUE(run(peer::Text{"aé€\nñ😀"}).ok());
  const auto presses = win_.wait_for(6, [](const XEvent& e) { return e.type == KeyPress; });
  ASSERT_EQ(presses.size(), 6u);
  const KeySym want[] = {XK_a, XK_eacute, 0x010020AC, XK_Return, XK_ntilde, 0x0101F600};
  for (std::size_t i = 0; i < 6; ++i) {
    XKeyEvent k = presses[i].xkey;
    EXPECT_EQ(XLookupKeysym(&k, 0), want[i]) << i;
  }
}

TEST_F(X11Input, PointerButtonsAndWheel) {
  ASSERT_TRUE(run(peer::MouseAbs{1, 32768, 32768}).ok());
  ASSERT_TRUE(run(peer::MouseRel{10, -5}).ok());
  for (std::uint8_t b = 0; b < 5; ++b) {
    ASSERT_TRUE(run(peer::Button{b, true}).ok());
    ASSERT_TRUE(run(peer::Button{b, false}).ok());
  }
  ASSERT_TRUE(run(peer::Wheel{0, 240}).ok());   // two notches up
  ASSERT_TRUE(run(peer::Wheel{-120, 0}).ok());  // one notch left
  ASSERT_TRUE(run(peer::Wheel{0, 60}).ok());    // half a notch: nothing yet
  ASSERT_TRUE(run(peer::Wheel{0, 60}).ok());    // the other half: one up

  const auto motion = win_.wait_for(2, [](const XEvent& e) { return e.type == MotionNotify; });
  ASSERT_GE(motion.size(), 2u);
  EXPECT_EQ(motion[0].xmotion.x_root, 960);
  EXPECT_EQ(motion[0].xmotion.y_root, 540);
  EXPECT_EQ(motion.back().xmotion.x_root, 970);
  EXPECT_EQ(motion.back().xmotion.y_root, 535);

  const auto presses = win_.wait_for(9, [](const XEvent& e) { return e.type == ButtonPress; });
  ASSERT_EQ(presses.size(), 9u);
  const unsigned want[] = {1, 3, 2, 8, 9, 4, 4, 6, 4};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(presses[i].xbutton.button, want[i]) << i;
}

TEST_F(X11Input, EndOfSessionReleasesEverythingItPressed) {
  ASSERT_TRUE(run(peer::Key{0xE1, "", true, 0}).ok());
  ASSERT_TRUE(run(peer::Key{0x04, "", true, peer::kModShift}).ok());
  ASSERT_TRUE(run(peer::Button{0, true}).ok());
  ASSERT_EQ(win_.wait_for(3, [](const XEvent& e) { return e.type == KeyPress || e.type == ButtonPress; }).size(), 3u);
  opened_.input->release_all();
  const auto up = win_.wait_for(3, [](const XEvent& e) { return e.type == KeyRelease || e.type == ButtonRelease; });
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(up[0].xkey.keycode, 30u + 8);  // A, then Shift, then the button
  EXPECT_EQ(up[1].xkey.keycode, 42u + 8);
  EXPECT_EQ(up[2].type, ButtonRelease);
  EXPECT_TRUE(opened_.input->held().empty());

  // The keycodes borrowed for text are given back when the session's input
  // goes.
  ASSERT_TRUE(run(peer::Text{"ß"}).ok());
  const auto typed = win_.wait_for(1, [](const XEvent& e) { return e.type == KeyPress && e.xkey.keycode > 200; });
  ASSERT_EQ(typed.size(), 1u);
  const auto kc = static_cast<KeyCode>(typed[0].xkey.keycode);
  opened_.input.reset();
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(win_.display(), kc, 1, &per);
  ASSERT_NE(syms, nullptr);
  for (int i = 0; i < per; ++i) EXPECT_EQ(syms[i], static_cast<KeySym>(NoSymbol));
  XFree(syms);
}

// DISPLAY set to `value` (unset when null) for one scope.
class DisplayIs {
 public:
  explicit DisplayIs(const char* value) {
    if (const char* v = std::getenv("DISPLAY")) saved_ = v;
    if (value == nullptr) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", value, 1);
    }
  }
  ~DisplayIs() {
    if (saved_) {
      ::setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Waits (at most 5 s) until `done`.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The test picture, freshly started on the shared display: it reads its
// keymap only on MappingNotify and writes what it was typed to a file.
class Picture {
 public:
  Picture() {
    char dir[] = "/tmp/varko-muestra-XXXXXX";
    dir_ = ::mkdtemp(dir);
    echo_ = dir_ + "/eco";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("DISPLAY", testing::shared_display().c_str(), 1);
      ::execl(VARKO_MUESTRA_BIN, VARKO_MUESTRA_BIN, "--eco", echo_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Picture() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::filesystem::remove_all(dir_);
  }
  // The "texto=" line of its last echo; none before the first.
  std::optional<std::string> typed() const {
    std::ifstream in(echo_);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("texto=")) return line.substr(6);
    }
    return std::nullopt;
  }

 private:
  std::string dir_, echo_;
  pid_t pid_ = -1;
};

TEST(X11Typing, MixedCaseAndSymbolsReachAFreshClientWhole) {
  testing::shared_display();
  auto o = system::open_with(1920, 1080);
  ASSERT_TRUE(o.ok()) << text(o.error());
  Picture picture;
  ASSERT_TRUE(eventually([&] { return picture.typed() == std::string(); })) << "the picture is up";
  // Letters and symbols of the keymap (some on the Shift level), then
  // characters it lacks, typed through remapped keys; the picture keeps
  // them in Latin-1.
  const std::string ascii = R"(hola README Hola Mundo x=1+2*3; {a|b} ~/ruta_@#$%^&!()[]<>?:"'`,.\ FIN )";
  const std::string utf8 = "ñÑéÉüß¿¡«» año";
  const std::string latin1 = "\xF1\xD1\xE9\xC9\xFC\xDF\xBF\xA1\xAB\xBB a\xF1o";
  ASSERT_TRUE(o->input->apply(peer::Text{ascii + utf8}).ok());
  std::optional<std::string> got;
  eventually([&] { return (got = picture.typed()) == ascii + latin1; });
  EXPECT_EQ(got, ascii + latin1);
}

// While the X server reads nothing, the calls waiting for it stay bounded:
// pointer moves in a row become one, other calls past the limit are refused.
TEST(X11Queue, AServerThatStopsReadingBoundsTheWaitingCalls) {
  testing::Xvfb server;
  DisplayIs shown(server.display().c_str());
  auto opened = X11Backend::open();
  ASSERT_TRUE(opened.ok());
  auto& backend = *opened->backend;
  const KeyRow a = *keymap::entry(0x04);
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server.pid()};

  // Moves alone: however many, none is refused and few wait.
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(backend.move_abs(i % 1920, i % 1080).ok()) << i;
    ASSERT_TRUE(backend.move_rel(1, -1).ok()) << i;
  }
  EXPECT_LE(backend.queued(), 2u);

  // Keys until the socket is full and the limit is reached.
  std::optional<BackendError> refused;
  int accepted = 0;
  for (; accepted < 1'000'000 && !refused; ++accepted) {
    auto r = backend.key(a, accepted % 2 == 0);
    if (!r) refused = r.error();
  }
  ASSERT_TRUE(refused) << "no call was refused";
  EXPECT_EQ(refused->kind, BackendError::Kind::Rejected);
  EXPECT_EQ(text(*refused), "el sistema rechazó el evento: la pantalla X11 no da abasto");
  EXPECT_EQ(backend.queued(), X11Backend::kMaxQueued);
  // A move after other calls waits as one more call: refused when full.
  EXPECT_FALSE(backend.move_rel(1, 1).ok());
  EXPECT_FALSE(backend.text("x").ok());

  // Once the server reads again, everything waiting is done.
  ::kill(server.pid(), SIGCONT);
  ASSERT_TRUE(eventually([&] { return backend.queued() == 0; }));
  EXPECT_TRUE(backend.key(a, false).ok());
}

TEST(X11Monitors, TwoMonitorsAreNumberedAndOnlyThePrimaryIsControlled) {
  testing::shared_display();
  Display* d = XOpenDisplay(nullptr);
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  XRRMonitorInfo* a = XRRAllocateMonitor(d, 1);
  a->name = XInternAtom(d, "VARKO-A", False);
  a->x = 0, a->y = 0, a->width = 1280, a->height = 1080, a->mwidth = 300, a->mheight = 286;
  a->primary = True;
  a->outputs[0] = res->outputs[0];
  XRRMonitorInfo* b = XRRAllocateMonitor(d, 0);
  b->name = XInternAtom(d, "VARKO-B", False);
  b->x = 1280, b->y = 0, b->width = 640, b->height = 1080, b->mwidth = 150, b->mheight = 286;
  XRRSetMonitor(d, root, b);
  XRRSetMonitor(d, root, a);
  XSync(d, False);

  const auto all = x11::monitors(d);
  auto o = system::open_with(1920, 1080);
  XRRDeleteMonitor(d, root, a->name);
  XRRDeleteMonitor(d, root, b->name);
  XSync(d, False);
  XFree(a);
  XFree(b);
  XRRFreeScreenResources(res);
  XCloseDisplay(d);

  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (peer::Monitor{1, 0, 0, 1280, 1080, 100, true}));
  EXPECT_EQ((*all)[1], (peer::Monitor{2, 1280, 0, 640, 1080, 100, false}));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->monitors, std::vector<peer::Monitor>{(*all)[0]});
  auto r = o->input->inject(peer::MouseAbs{2, 0, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "monitor desconocido para el injector");
}

TEST(X11Control, ProbesOnEveryKindOfDisplay) {
  testing::Xvfb without_xtest({"-extension", "XTEST"});
  struct Row {
    const char* name;
    std::optional<std::string> display;
    ControlAccess control;
    bool screen;
    const char* open_error;  // null: input opens
  };
  const Row rows[] = {
      {"XTest", testing::shared_display(), ControlAccess::Granted, true, nullptr},
      {"sin XTest", without_xtest.display(), ControlAccess::Denied, true, "la pantalla X11 no ofrece XTest"},
      {"DISPLAY sin definir", std::nullopt, ControlAccess::Unsupported, false,
       "este sistema no tiene inyección de teclado y ratón"},
      {"ningún servidor", ":999", ControlAccess::Unsupported, false,
       "este sistema no tiene inyección de teclado y ratón"},
  };
  for (const auto& r : rows) {
    DisplayIs shown(r.display ? r.display->c_str() : nullptr);
    EXPECT_EQ(system::control_access(), r.control) << r.name;
    EXPECT_EQ(system::request_control_access(), r.control) << r.name;
    EXPECT_EQ(system::screen_access(), r.screen) << r.name;
    auto o = system::open_with(1920, 1080);
    if (r.open_error == nullptr) {
      EXPECT_TRUE(o.ok()) << r.name;
    } else {
      ASSERT_FALSE(o.ok()) << r.name;
      EXPECT_EQ(text(o.error()), r.open_error) << r.name;
    }
  }
}

// A TCP "X server" on loopback that accepts connections and never answers:
// XOpenDisplay waits on it for ever. Closing it resets the waiting clients.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int n = 100; n < 200; ++n) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0) {
        display_ = "127.0.0.1:" + std::to_string(n);
        return;
      }
    }
  }
  ~SilentServer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::string display_;
};

TEST(X11Control, ProbesKeepTheLastAnswerWhileTheServerNeverAnswers) {
  testing::shared_display();
  rt::Runtime runtime(1, 2);
  auto clock = std::make_shared<rt::FakeClock>();
  system::Probes probes(clock);
  const auto spawn = [&](auto task) { return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future); };

  // A server that answers: no wait on the clock.
  EXPECT_EQ(spawn(probes.control()).get(), ControlAccess::Granted);
  EXPECT_TRUE(spawn(probes.screen()).get());
  EXPECT_EQ(probes.in_flight(), 0);

  SilentServer silent;
  ASSERT_FALSE(silent.display().empty());
  {
    DisplayIs shown(silent.display().c_str());
    auto control = spawn(probes.control());
    auto screen = spawn(probes.screen());
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 2; }));
    EXPECT_EQ(probes.in_flight(), 2);
    clock->advance(std::chrono::seconds(2));
    EXPECT_EQ(control.get(), ControlAccess::Granted);  // the last answer
    EXPECT_TRUE(screen.get());
    // The stuck probes are not started again, nor waited for.
    EXPECT_EQ(spawn(probes.control()).get(), ControlAccess::Granted);
    EXPECT_TRUE(spawn(probes.screen()).get());
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ(probes.in_flight(), 2);
    // Once the server goes, the stuck probes end and give their answer.
    silent.close();
    ASSERT_TRUE(eventually([&] { return probes.in_flight() == 0; }));
    EXPECT_EQ(probes.last_control(), ControlAccess::Unsupported);
    EXPECT_FALSE(probes.last_screen());
  }
}

TEST(X11Control, BeforeTheFirstAnswerControlIsUnsupportedAndTheScreenUnreadable) {
  rt::Runtime runtime(1, 1);
  auto clock = std::make_shared<rt::FakeClock>();
  std::promise<void> release;
  auto gate = release.get_future().share();
  system::Probes probes(clock, std::chrono::seconds(2),
                        {[gate] {
                           gate.wait();
                           return ControlAccess::Granted;
                         },
                         [] { return true; }});
  auto control = asio::co_spawn(runtime.executor(), probes.control(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(control.get(), ControlAccess::Unsupported);
  EXPECT_FALSE(probes.last_screen());
  release.set_value();
  ASSERT_TRUE(eventually([&] { return probes.in_flight() == 0; }));
  EXPECT_EQ(probes.last_control(), ControlAccess::Granted);
}

}  // namespace
}  // namespace varko::input
