#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "children.hpp"
#include "varko/capture/child.hpp"
#include "varko/link/hub.hpp"
#include "varko/rt/testing/eventually.hpp"
#include "varko/link/supervisor.hpp"

namespace varko::agent {
namespace {

using namespace std::chrono_literals;

TEST(VarkodHelper, WithItsInputClosedItWritesOnlyHello) {
  std::FILE* p = ::popen(VARKOD_BIN " helper --synthetic </dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(out, std::string("\x13\0\0\0\0", 5) + R"({"t":"hello","v":2})");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::vector<pid_t> children(const std::string& what, bool zombies = false) {
  return testing::children_of(::getpid(), what, zombies);
}

TEST(VarkodHelper, AKilledHelperIsRelaunchedAndTheStreamGoesOn) {
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto log = std::make_shared<Log>();
  auto fn = std::make_shared<const std::function<void(const std::string&)>>([log](const std::string& l) {
    std::lock_guard lock(log->mu);
    log->lines.push_back(l);
  });
  auto hub = link::Hub::create(fn);
  auto sup = link::Supervisor::start(hub, std::make_unique<link::ChildLauncher>(VARKOD_BIN, std::vector<std::string>{"--synthetic"}), fn);
  auto platform = hub->platform();
  ASSERT_TRUE(platform) << platform.error();
  const auto monitors = platform->screen->monitors();
  ASSERT_FALSE(monitors.empty());
  auto video = hub->video(monitors[0]);
  ASSERT_TRUE(video) << video.error();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>((*video)->next_frame()));

  const std::string helper = std::string(VARKOD_BIN) + std::string(1, '\0') + "helper";
  auto pids = children(helper);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  const auto t0 = std::chrono::steady_clock::now();
  // The same source goes on with the next helper.
  bool resumed = false;
  for (int i = 0; i < 600 && !resumed; ++i) {
    auto f = (*video)->next_frame();
    ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>(f));
    resumed = children(helper).size() == 1 && children(helper)[0] != pids[0];
  }
  ASSERT_TRUE(resumed);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>((*video)->next_frame()));
  std::printf("hueco tras matar al ayudante: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
  (void)rt::testing::eventually([&] { return static_cast<bool>(platform->input->inject(peer::Text{"hola"})); }, 5s);
  EXPECT_TRUE(platform->input->inject(peer::Text{"hola"}));
  {
    std::lock_guard lock(log->mu);
    const auto& l = log->lines;
    // A helper killed inside a frame ends its link with an error.
    const auto ended = std::find_if(l.begin(), l.end(), [](const std::string& x) { return x.rfind("ayudante terminó", 0) == 0; });
    ASSERT_NE(ended, l.end());
    EXPECT_NE(std::find(ended, l.end(), "ayudante lanzado"), l.end());
    // One start only, and no end of the stream in between.
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.find("vídeo terminado") != std::string::npos; }), 0);
  }
  // The engine stops reading the stream: its queue fills, and shutdown still
  // ends the helper through the end of its input, well before the 2 s after
  // which it would be killed.
  std::this_thread::sleep_for(500ms);
  const auto t1 = std::chrono::steady_clock::now();
  sup.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1900ms);
  video->reset();
  platform = err(std::string());
  // Every helper reaped: no child is left.
  EXPECT_TRUE(children(VARKOD_BIN).empty());
  EXPECT_TRUE(children("", true).empty());
}

}  // namespace
}  // namespace varko::agent
