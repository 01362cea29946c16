// The factory's modes that need no desktop: synthetic and file video, logged
// input and the in-memory clipboard.
#include "varko/host/factory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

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
  auto v = f.video(peer::single_monitor());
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
  auto v = f.video(peer::single_monitor());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind, core::VideoError::Kind::Io);
}

// A run that ended abruptly leaves partial files in the download folder; the
// next run's factory deletes them before any session stores there, and
// leaves everything else alone.
TEST(HostFactoryDownloads, StartingCleansPartialFilesOfAnEarlierRun) {
  namespace fsys = std::filesystem;
  const auto dir = fsys::temp_directory_path() / ("varko-factory-" + std::to_string(::getpid()));
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  const std::set<std::string> left{".varko-0123456789abcdef0123456789abcdef.part", ".varko-ffffffffffffffffffffffffffffffff.part"};
  const std::set<std::string> kept{"informe.pdf", ".varko-x.partial", "varko-1.part"};
  for (const auto& name : left) std::ofstream(dir / name) << "a medias";
  for (const auto& name : kept) std::ofstream(dir / name) << "mío";

  auto lines = std::make_shared<std::vector<std::string>>();
  FactoryConfig c = config(Synthetic{});
  c.log = std::make_shared<const std::function<void(const std::string&)>>(
      [lines](const std::string& l) { lines->push_back(l); });
  c.download = core::DiskStoreConfig{dir, 1 << 20, 0};
  Factory f(c);
  std::set<std::string> now;
  for (const auto& e : fsys::directory_iterator(dir)) now.insert(e.path().filename().string());
  EXPECT_EQ(now, kept);
  EXPECT_TRUE(lines->empty());

  // A folder that cannot be read is reported and the factory is still made.
  c.download->dir = dir / "informe.pdf";
  Factory g(c);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ(lines->front(), "archivos limpieza_fallida=" + std::make_error_code(std::errc::not_a_directory).message());
  fsys::remove_all(dir);
}

TEST(CaptureProblemText, Texts) {
  EXPECT_EQ(text(CaptureProblem{CaptureProblem::Kind::Unsupported, {}}), "este sistema aún no puede compartir su pantalla");
  EXPECT_EQ(text(CaptureProblem{CaptureProblem::Kind::Failed, "x"}), "la captura de pantalla no arrancó: x");
}

}  // namespace
}  // namespace varko::host
