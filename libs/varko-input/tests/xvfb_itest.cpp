// The private X server of the tests: it comes up on a display of its own and
// is gone once stopped.
#include <gtest/gtest.h>
// Xlib after GoogleTest: its Bool/None/Status macros break GoogleTest's headers.
#include <X11/Xlib.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "varko/input/testing/xvfb.hpp"

namespace {

using varko::input::testing::Xvfb;

TEST(Xvfb, ServesItsOwnDisplayAndIsGoneAfterStop) {
  Xvfb server;
  ASSERT_EQ(server.display().front(), ':');
  const pid_t pid = server.pid();
  Display* d = XOpenDisplay(server.display().c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 1920);
  EXPECT_EQ(DisplayHeight(d, DefaultScreen(d)), 1080);
  EXPECT_EQ(DefaultDepth(d, DefaultScreen(d)), 24);
  XCloseDisplay(d);

  server.stop();
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: the id is no longer ours
  // The display's number is free again: another test's server running at the
  // same time may take it at once, so opening it proves nothing here.
}

TEST(Xvfb, SharedServerIsTheOneInDisplay) {
  const std::string& name = varko::input::testing::shared_display();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  EXPECT_EQ(name, std::getenv("DISPLAY"));
}

}  // namespace
