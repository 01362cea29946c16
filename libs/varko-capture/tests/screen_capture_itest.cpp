// The screen source over a stand-in helper: frames pass through, a dead
// helper is started again a bounded number of times, a broken record leads
// to a relaunch (and a key frame) instead of the end of the video.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "varko/capture/screen_capture.hpp"
#include "varko/input/testing/xvfb.hpp"

namespace varko::capture {
namespace {

using core::EncodedFrame;
using core::EndOfStream;
using core::VideoError;

constexpr std::chrono::milliseconds kPause{5};

class ScreenCaptureFake : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::filesystem::temp_directory_path() /
           ("varko-fake-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove(log_);
    ::setenv("VARKO_FAKE_LOG", log_.c_str(), 1);
    ::setenv(kHelperVariable, VARKO_FAKE_CAPTURA, 1);
  }
  void TearDown() override {
    std::filesystem::remove(log_);
    ::unsetenv(kHelperVariable);
  }
  static void plan(const char* p) { ::setenv("VARKO_FAKE_PLAN", p, 1); }
  int launches() const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  static std::unique_ptr<ScreenCapture> open_capture() {
    auto c = ScreenCapture::open(CaptureConfig{}, kPause);
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(*c) : nullptr;
  }
  // The launch number and the frame index that the stand-in writes.
  static std::pair<int, int> id(const core::NextFrame& f) {
    const auto* e = std::get_if<EncodedFrame>(&f);
    if (e == nullptr || e->data.size() != 7) return {-1, -1};
    return {e->data[5], e->data[6]};
  }

  std::filesystem::path log_;
};

TEST_F(ScreenCaptureFake, FramesPassThroughAndQueuedOnesComeBeforeTheRelaunch) {
  plan("3,2,h0");
  auto cap = open_capture();
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->frame_interval(), std::chrono::microseconds(33333));
  const std::pair<int, int> want[] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}};
  for (const auto& w : want) {
    const auto f = cap->next_frame();
    ASSERT_EQ(id(f), w);
    const auto& e = std::get<EncodedFrame>(f);
    EXPECT_EQ(e.key, w.second == 0);
    EXPECT_EQ(e.pts_us, static_cast<std::uint64_t>(w.first * 1000 + w.second));
  }
  EXPECT_EQ(launches(), 2);
}

TEST_F(ScreenCaptureFake, HelperThatKeepsDyingEndsTheStreamAfterFiveRelaunches) {
  plan("die");
  auto cap = open_capture();
  ASSERT_TRUE(cap);
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(cap->next_frame()));
  EXPECT_EQ(launches(), 6);
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(cap->next_frame()));
  EXPECT_EQ(launches(), 6);
}

TEST_F(ScreenCaptureFake, EveryFrameGivesFiveNewChances) {
  // One frame, then four deaths, one frame, five deaths: 1 + 4 + 1 + 5 = 11
  // launches before the end.
  plan("1,die,die,die,die,1,die");
  auto cap = open_capture();
  ASSERT_TRUE(cap);
  EXPECT_EQ(id(cap->next_frame()), std::make_pair(0, 0));
  EXPECT_EQ(id(cap->next_frame()), std::make_pair(5, 0));
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(cap->next_frame()));
  EXPECT_EQ(launches(), 11);
}

TEST_F(ScreenCaptureFake, BrokenStreamLeadsToARelaunchAndAKeyFrame) {
  struct Row {
    const char* name;
    const char* plan;
  };
  for (const Row r : {Row{"length 0", "m2,2"}, Row{"length above 16 MiB", "M2,2"}, Row{"payload cut short", "t2,2"}}) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(log_);
    plan(r.plan);
    auto cap = open_capture();
    ASSERT_TRUE(cap);
    EXPECT_EQ(id(cap->next_frame()), std::make_pair(0, 0));
    EXPECT_EQ(id(cap->next_frame()), std::make_pair(0, 1));
    const auto f = cap->next_frame();  // no error: the helper starts again
    ASSERT_EQ(id(f), std::make_pair(1, 0));
    EXPECT_TRUE(std::get<EncodedFrame>(f).key);
    EXPECT_EQ(launches(), 2);
  }
}

TEST_F(ScreenCaptureFake, KeyRequestsToAClosedInputAreIgnored) {
  plan("h1");
  auto cap = open_capture();
  ASSERT_TRUE(cap);
  EXPECT_EQ(id(cap->next_frame()), std::make_pair(0, 0));  // input closed by now
  auto req = cap->keyframe_requester();
  ASSERT_TRUE(req);
  for (int i = 0; i < 3; ++i) (**req)();
  cap.reset();  // kills the waiting helper
  (**req)();    // after the source is gone: nothing
  EXPECT_EQ(launches(), 1);
}

TEST(ScreenCaptureLaunch, MissingHelperFailsWithTheLaunchText) {
  struct Row {
    const char* name;
    const char* value;  // nullptr: unset
    std::string want;
  };
  const Row rows[] = {
      {"path that does not exist", "/nonexistent/varko-captura-x11",
       "fuente de vídeo: no se pudo lanzar «/nonexistent/varko-captura-x11»: No such file or directory"},
      {"empty means unset", "", "fuente de vídeo: no se pudo lanzar «varko-captura-x11»: No such file or directory"},
      {"unset", nullptr, "fuente de vídeo: no se pudo lanzar «varko-captura-x11»: No such file or directory"},
  };
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  for (const auto& r : rows) {
    if (r.value) {
      ::setenv(kHelperVariable, r.value, 1);
    } else {
      ::unsetenv(kHelperVariable);
    }
    auto c = ScreenCapture::open(CaptureConfig{}, kPause);
    ASSERT_FALSE(c.ok()) << r.name;
    EXPECT_EQ(text(c.error()), r.want) << r.name;
  }
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv(kHelperVariable);
}

// The real helper's process among our children.
pid_t helper_child() {
  DIR* d = ::opendir("/proc");
  pid_t found = -1;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string pid_s, comm, state;
    pid_t ppid = 0;
    stat >> pid_s >> comm >> state >> ppid;
    if (ppid == ::getpid() && comm.find("varko-captura") != std::string::npos) found = pid;
  }
  ::closedir(d);
  return found;
}

TEST(ScreenCaptureReal, KilledHelperIsStartedAgainAndVideoResumesWithAKeyFrame) {
  input::testing::shared_display();
  ::setenv(kHelperVariable, VARKO_CAPTURE_HELPER, 1);
  auto c = ScreenCapture::open(CaptureConfig{}, kPause);
  ::unsetenv(kHelperVariable);
  ASSERT_TRUE(c.ok());
  auto& cap = *c;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(std::holds_alternative<EncodedFrame>(cap->next_frame()));
  const pid_t first = helper_child();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Frames already read may still come; then the new helper's key frame.
  bool resumed = false;
  for (int i = 0; i < 12 && !resumed; ++i) {
    auto f = cap->next_frame();
    ASSERT_TRUE(std::holds_alternative<EncodedFrame>(f)) << i;
    const pid_t now = helper_child();
    if (now != first && now > 0) resumed = std::get<EncodedFrame>(f).key;
  }
  EXPECT_TRUE(resumed);
  cap.reset();
  EXPECT_EQ(helper_child(), -1);  // killed and reaped with the source
}

}  // namespace
}  // namespace varko::capture
