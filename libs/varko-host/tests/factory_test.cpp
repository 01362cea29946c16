// The factory's modes that need no desktop: synthetic and file video, logged
// input and the in-memory clipboard.
#include "varko/host/factory.hpp"

#include <gtest/gtest.h>

namespace varko::host {
namespace {

FactoryConfig config(VideoMode mode) {
  FactoryConfig c;
  c.mode = std::move(mode);
  c.system_clipboard = false;
  return c;
}

TEST(HostFactoryModes, SyntheticVideoAndLoggedSinks) {
  Factory f(config(Synthetic{}));
  auto v = f.video();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->frame_interval(), std::chrono::milliseconds(33));
  auto first = (*v)->next_frame();
  ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>(first));
  EXPECT_TRUE(std::get<core::EncodedFrame>(first).key);

  auto p = f.platform();
  ASSERT_TRUE(p.ok());
  EXPECT_NE(dynamic_cast<LoggedInput*>(p->input.get()), nullptr);
  EXPECT_NE(dynamic_cast<LoggedClipboard*>(p->clipboard.get()), nullptr);
  EXPECT_EQ(p->screen->monitors(), std::vector<peer::Monitor>{peer::single_monitor()});
  EXPECT_EQ(*p->files->begin_receive(peer::Offer{}), peer::ReceiveStart::refused());
  // The logging sink still refuses what the system injector refuses.
  EXPECT_EQ(text(p->input->inject(peer::Key{0x66, "", true, 0}).error()),
            "plataforma: tecla sin equivalente en el host");
  EXPECT_EQ(probe_control(Synthetic{}), input::ControlAccess::Granted);
  EXPECT_EQ(request_control(File{"x", 30}), input::ControlAccess::Granted);
}

TEST(HostFactoryModes, FileVideoPassesTheSourceErrorOn) {
  Factory f(config(File{"/nonexistent/video.h264", 30}));
  auto v = f.video();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, core::VideoError::Kind::Io);
}

TEST(CaptureProblemText, Texts) {
  EXPECT_EQ(text(CaptureProblem{CaptureProblem::Kind::Unsupported, {}}), "este sistema aún no puede compartir su pantalla");
  EXPECT_EQ(text(CaptureProblem{CaptureProblem::Kind::Failed, "x"}), "la captura de pantalla no arrancó: x");
}

}  // namespace
}  // namespace varko::host
