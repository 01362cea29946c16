// The agent's side of the link against real helpers on a private X server:
// varkod helper in screen mode, with the capture helper, X input and the X
// clipboard, kept running by the supervisor.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "children.hpp"
#include "varko/input/testing/xvfb.hpp"
#include "varko/link/hub.hpp"
#include "varko/rt/testing/eventually.hpp"
#include "varko/link/supervisor.hpp"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varko::agent {
namespace {

using namespace std::chrono_literals;
using testing::children_of;

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  link::LogFn fn() {
    return std::make_shared<const std::function<void(const std::string&)>>([this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A full-screen window with the focus that keeps the text of the keys typed.
class TypedText {
 public:
  TypedText() {
    d_ = XOpenDisplay(input::testing::shared_display().c_str());
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | StructureNotifyMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w_);
    XSync(d_, False);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~TypedText() {
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  // What has been typed so far, waiting up to `limit` for `want` in it.
  std::string wait_for(const std::string& want, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text_.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (e.type != KeyPress) continue;
        char buf[16];
        KeySym sym = 0;
        const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
        text_.append(buf, static_cast<std::size_t>(std::max(n, 0)));
      }
      // Until the server has more to say, or the time is up.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd x{ConnectionNumber(d_), POLLIN, 0};
      if (left.count() > 0) ::poll(&x, 1, static_cast<int>(left.count()));
    }
    return text_;
  }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
  std::string text_;
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    input::testing::shared_display();
    ::setenv("VK_X11_CAPTURE_HELPER", VARKO_CAPTURE_HELPER, 1);
    hub_ = link::Hub::create(log_.fn());
    sup_.emplace(link::Supervisor::start(hub_, std::make_unique<link::ChildLauncher>(VARKOD_BIN, std::vector<std::string>{}),
                                         log_.fn()));
  }
  void TearDown() override {
    if (sup_) sup_->shutdown();
    // Every helper reaped, and no capture helper left behind.
    EXPECT_TRUE(children_of(::getpid(), VARKOD_BIN).empty());
    EXPECT_TRUE(children_of(::getpid(), "", true).empty());
  }
  std::string helper_prefix() const { return std::string(VARKOD_BIN) + std::string(1, '\0') + "helper"; }

  Log log_;
  std::shared_ptr<link::Hub> hub_;
  std::optional<link::Supervisor> sup_;
};

TEST_F(Desktop, AHelperKilledMidSessionIsReplacedAndTheSessionGoesOn) {
  TypedText typed;
  auto platform = hub_->platform();
  ASSERT_TRUE(platform) << platform.error();
  auto monitors = platform->screen->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  auto video = hub_->video(monitors[0]);
  ASSERT_TRUE(video) << video.error();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>((*video)->next_frame()));

  auto helpers = children_of(::getpid(), helper_prefix());
  ASSERT_EQ(helpers.size(), 1u);
  const pid_t old = helpers[0];
  const auto captures = children_of(old, VARKO_CAPTURE_HELPER);
  ASSERT_EQ(captures.size(), 1u);
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  const auto t0 = std::chrono::steady_clock::now();
  // The stream goes on under the same source, without a new start.
  bool replaced = false;
  while (!replaced) {
    auto f = (*video)->next_frame();
    ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>(f)) << std::get<core::VideoError>(f);
    helpers = children_of(::getpid(), helper_prefix());
    replaced = helpers.size() == 1 && helpers[0] != old;
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>((*video)->next_frame()));
  std::printf("hueco sin imagen tras matar al ayudante: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
  // The killed helper's capture helper went with it.
  (void)rt::testing::eventually([&] { return ::kill(captures[0], 0) != 0; }, 3s);
  EXPECT_NE(::kill(captures[0], 0), 0);

  (void)rt::testing::eventually([&] { return static_cast<bool>(platform->input->inject(peer::Text{"hola"})); }, 5s);
  EXPECT_NE(typed.wait_for("hola", 10s).find("hola"), std::string::npos);
  const auto lines = log_.snapshot();
  // A helper killed inside a frame ends its link with an error.
    const auto ended = std::find_if(lines.begin(), lines.end(), [](const std::string& x) { return x.rfind("ayudante terminó", 0) == 0; });
  ASSERT_NE(ended, lines.end());
  EXPECT_NE(std::find(ended, lines.end(), "ayudante lanzado"), lines.end());
  EXPECT_TRUE(hub_->connected());
}

// Sets the X clipboard through xclip, which stays as its owner.
void copy(const std::string& bytes) {
  std::FILE* p = ::popen("xclip -selection clipboard -i", "w");
  ASSERT_NE(p, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), p);
  ::pclose(p);
}

TEST_F(Desktop, ClipboardTextsTheLinkCannotCarryKeepTheLinkUp) {
  auto platform = hub_->platform();
  ASSERT_TRUE(platform) << platform.error();
  auto wait_clip = [&](const std::string& want) {
    return rt::testing::eventually([&] {
      auto t = platform->clipboard->get_text();
      return t && *t == want;
    });
  };
  copy("primero");
  ASSERT_TRUE(wait_clip("primero"));
  copy(std::string(20u << 20, 'x'));
  copy("a\xff" "b");
  EXPECT_TRUE(wait_clip("a\xEF\xBF\xBD" "b"));
  copy("después");
  EXPECT_TRUE(wait_clip("después"));
  EXPECT_TRUE(hub_->connected());
  const auto lines = log_.snapshot();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ayudante lanzado"), 1);
}

}  // namespace
}  // namespace varko::agent
