// The clipboard worker on a private X server, against xclip as the other
// program, a missing owner and an owner that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include "varko/clipboard/clipboard.hpp"
#include "varko/input/testing/xvfb.hpp"
#include "varko/rt/testing/eventually.hpp"

#include <X11/Xlib.h>

namespace varko::clipboard {
namespace {

// How long a test waits for the worker or another program to act.
constexpr std::chrono::seconds kWait{3};

std::string xclip_out() {
  std::string out;
  if (FILE* p = ::popen("xclip -o -selection clipboard 2>/dev/null", "r")) {
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// What xclip reads once the worker has taken the clipboard with `want`:
// set_text hands the text to the worker's thread and returns, so a read right
// after it may come before the worker owns the selection. Reads again until
// `want` shows or 3 s pass.
std::string xclip_out_once_set(const std::string& want) {
  std::string got;
  rt::testing::eventually([&] { return (got = xclip_out()) == want; }, kWait);
  return got;
}

// xclip takes the selection and stays in the background serving it until
// another program takes it (or the test's X server ends).
void xclip_in(const std::string& text) {
  if (FILE* p = ::popen("xclip -i -selection clipboard 2>/dev/null", "w")) {
    std::fwrite(text.data(), 1, text.size(), p);
    ::pclose(p);
  }
}

// Polls as the host session does, until the text shows or 3 s pass.
std::optional<std::string> wait_text(SystemClipboard& c, const std::string& want) {
  std::optional<std::string> got;
  rt::testing::eventually([&] { return (got = *c.get_text()) == want; }, kWait);
  return got;
}

std::string big_text() {
  std::string s;
  while (s.size() < 1024 * 1024) s += "línea " + std::to_string(s.size()) + " del portapapeles\n";
  return s;
}

// Another program that takes the clipboard and answers no request unless
// the test does it.
struct SilentOwner {
  Display* d = XOpenDisplay(nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);

  SilentOwner() {
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
  }
  ~SilentOwner() {
    if (d) XCloseDisplay(d);
  }
  SilentOwner(const SilentOwner&) = delete;
  SilentOwner& operator=(const SilentOwner&) = delete;

  // Polls `c` as the host does until the worker asks for the text, for up
  // to 3 s; the request, if it came.
  std::optional<XSelectionRequestEvent> asked(SystemClipboard& c) {
    XEvent ev;
    const bool came = rt::testing::eventually(
        [&] {
          if (XCheckTypedWindowEvent(d, w, SelectionRequest, &ev)) return true;
          (void)c.get_text();
          return false;
        },
        kWait);
    if (!came) return std::nullopt;
    return ev.xselectionrequest;
  }
  // Whether the worker took the clipboard from it within 3 s.
  bool taken_back() {
    return rt::testing::eventually([&] { return XGetSelectionOwner(d, clipboard) != w; }, kWait);
  }
};

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    input::testing::shared_display();
    auto c = SystemClipboard::open();
    ASSERT_TRUE(c.ok()) << text(c.error());
    clip_ = std::move(*c);
  }
  std::unique_ptr<SystemClipboard> clip_;
};

TEST_F(Clipboard, TextSetByTheWorkerIsReadByXclip) {
  const std::string t = "hola, ñandú €";
  ASSERT_TRUE(clip_->set_text(t).ok());
  EXPECT_EQ(*clip_->get_text(), t);  // at once, before any read
  EXPECT_EQ(xclip_out_once_set(t), t);
}

TEST_F(Clipboard, TextSetByXclipIsReadByTheWorker) {
  xclip_in("desde xclip: ü");
  EXPECT_EQ(wait_text(*clip_, "desde xclip: ü"), "desde xclip: ü");
  xclip_in("otra vez");
  EXPECT_EQ(wait_text(*clip_, "otra vez"), "otra vez");
}

TEST_F(Clipboard, LargeTextsGoInPiecesBothWays) {
  const std::string t = big_text();
  ASSERT_TRUE(clip_->set_text(t).ok());
  const std::string read_back = xclip_out_once_set(t);
  EXPECT_EQ(read_back.size(), t.size());
  EXPECT_TRUE(read_back == t);
  const std::string u = "x" + t;
  xclip_in(u);
  const auto got = wait_text(*clip_, u);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), u.size());
}

TEST_F(Clipboard, TextAboveTheLimitIsRefused) {
  auto r = clip_->set_text(std::string(kMaxText + 1, 'a'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()),
            "plataforma: el portapapeles del sistema rechazó la operación: texto de 16777217 bytes, máximo 16777216");
}

TEST_F(Clipboard, MissingOwnerReadsAsEmpty) {
  // An owner that comes and goes leaves no owner behind.
  { SilentOwner gone; }
  EXPECT_EQ(wait_text(*clip_, ""), "");
}

TEST_F(Clipboard, SlowOwnerNeverStallsTheSession) {
  ASSERT_TRUE(clip_->set_text("antes").ok());
  ASSERT_EQ(xclip_out_once_set("antes"), "antes");
  SilentOwner owner;
  // Polls keep answering with the last text while the worker waits for it.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*clip_->get_text(), "antes");
  EXPECT_TRUE(owner.asked(*clip_));
  // Writes still go through, and once the read has given up the worker
  // serves other programs again. (xclip would wait for ever on the silent
  // owner: it reads once the worker has taken the clipboard back.)
  ASSERT_TRUE(clip_->set_text("después").ok());
  EXPECT_EQ(*clip_->get_text(), "después");
  ASSERT_TRUE(owner.taken_back());
  EXPECT_EQ(xclip_out_once_set("después"), "después");
}

// The session sets a text while the worker is still reading the program
// that held the clipboard: that program's late answer is older than the
// session's text and must not replace it (the host would send it back).
TEST_F(Clipboard, ALateAnswerDoesNotBringBackTheTextItReplaced) {
  SilentOwner owner;
  Display* d = owner.d;
  const auto request = owner.asked(*clip_);
  ASSERT_TRUE(request);
  ASSERT_TRUE(clip_->set_text("nuevo").ok());
  ASSERT_TRUE(owner.taken_back());
  // Now the old owner answers.
  const XSelectionRequestEvent& r = *request;
  const std::string old = "viejo";
  XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(old.data()), static_cast<int>(old.size()));
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.property = r.property;
  reply.xselection.time = r.time;
  XSendEvent(d, r.requestor, False, NoEventMask, &reply);
  XSync(d, False);
  // xclip's request reaches the worker after that answer: once xclip has
  // its text, the worker has handled the answer.
  EXPECT_EQ(xclip_out_once_set("nuevo"), "nuevo");
  EXPECT_EQ(*clip_->get_text(), "nuevo");
}

TEST_F(Clipboard, WriteTextReportsTheOutcome) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"written", "escrito y comprobado", std::nullopt},
      {"too long", std::string(kMaxText + 1, 'x'),
       "plataforma: el portapapeles del sistema rechazó la operación: texto de 16777217 bytes, máximo 16777216"},
  };
  for (const auto& r : rows) {
    std::mutex mu;
    std::optional<Result<void, peer::SinkError>> got;
    clip_->write_text(r.text, [&](Result<void, peer::SinkError> res) {
      std::lock_guard lock(mu);
      got = std::move(res);
    });
    ASSERT_TRUE(rt::testing::eventually([&] {
      std::lock_guard lock(mu);
      return got.has_value();
    }, kWait)) << r.name;
    std::lock_guard lock(mu);
    if (r.error) {
      ASSERT_FALSE(*got) << r.name;
      EXPECT_EQ(text(got->error()), *r.error) << r.name;
    } else {
      EXPECT_TRUE(*got) << r.name;
      EXPECT_EQ(xclip_out(), r.text) << r.name;  // the write is done when it is reported
    }
  }
}

// Programs that ask for a large text and then stop taking its pieces: at
// most four are served at a time, and those that stop are dropped.
TEST_F(Clipboard, RequestersThatStopTakingPiecesAreBoundedAndDropped) {
  const std::string big = big_text();
  ASSERT_TRUE(clip_->set_text(big).ok());
  ASSERT_EQ(xclip_out_once_set(big), big);
  Display* d = XOpenDisplay(nullptr);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  const Atom prop = XInternAtom(d, "PRUEBA", False);
  std::vector<Window> windows;
  for (int i = 0; i < 5; ++i) {
    windows.push_back(XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0));
    XConvertSelection(d, clipboard, utf8, prop, windows.back(), CurrentTime);
  }
  XSync(d, False);
  int served = 0, refused = 0;
  for (const Window w : windows) {
    XEvent ev;
    ASSERT_TRUE(rt::testing::eventually([&] { return XCheckTypedWindowEvent(d, w, SelectionNotify, &ev) != 0; }, kWait));
    if (ev.xselection.property == None) {
      ++refused;
      continue;
    }
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(d, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data), Success);
    if (data) XFree(data);
    EXPECT_EQ(type, incr);
    ++served;  // and never deletes the property to ask for a piece
  }
  EXPECT_EQ(served, 4);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(clip_->transfers(), 4u);
  // Two seconds later they are dropped; a program that reads on is served.
  EXPECT_TRUE(rt::testing::eventually([&] { return clip_->transfers() == 0; }, kWait));
  EXPECT_EQ(xclip_out(), big);
  for (const Window w : windows) XDestroyWindow(d, w);
  XCloseDisplay(d);
}

TEST(ClipboardOpen, NoDisplayIsUnavailable) {
  input::testing::shared_display();
  const std::string saved = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":999", 1);
  auto c = SystemClipboard::open();
  ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(text(c.error()), "portapapeles del sistema no disponible: no soportado en este entorno");
}

}  // namespace
}  // namespace varko::clipboard
