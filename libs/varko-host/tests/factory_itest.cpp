// The host factory on a private X server and without one: real sinks where
// the desktop allows them, logged fallbacks where it does not, and the
// capture probe's verdicts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "varko/capture/screen_capture.hpp"
#include "varko/clipboard/clipboard.hpp"
#include "varko/host/factory.hpp"
#include "varko/input/testing/xvfb.hpp"

namespace varko::host {
namespace {

struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  LogFn fn() {
    return std::make_shared<const std::function<void(const std::string&)>>([this](const std::string& l) {
      std::lock_guard lock(mu);
      v.push_back(l);
    });
  }
};

FactoryConfig config(VideoMode mode, LogFn log = nullptr) {
  FactoryConfig c;
  c.mode = std::move(mode);
  c.log = std::move(log);
  return c;
}

// Points DISPLAY at a display where no server runs, for one scope.
class NoDisplay {
 public:
  NoDisplay() : saved_(input::testing::shared_display()) { ::setenv("DISPLAY", ":999", 1); }
  ~NoDisplay() { ::setenv("DISPLAY", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(HostFactory, ScreenModeOnAnX11DisplayUsesTheRealSinks) {
  input::testing::shared_display();
  Lines lines;
  Factory f(config(Screen{}, lines.fn()));
  auto p = f.platform();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(lines.v, (std::vector<std::string>{"input origen=sistema mons=1", "portapapeles origen=sistema"}));
  EXPECT_NE(dynamic_cast<input::Injector*>(p->input.get()), nullptr);
  EXPECT_NE(dynamic_cast<clipboard::SystemClipboard*>(p->clipboard.get()), nullptr);
  EXPECT_EQ(p->screen->monitors(), (std::vector<peer::Monitor>{{1, 0, 0, 1920, 1080, 100, true}}));
  const peer::Offer offer{};
  EXPECT_EQ(*p->files->begin_receive(offer), peer::ReceiveStart::refused());  // no download store
  EXPECT_FALSE(p->input->sas_supported());
  EXPECT_EQ(probe_control(Screen{}), input::ControlAccess::Granted);
}

TEST(HostFactory, WithoutADisplayEverySinkFallsBackAndInputIsOnlyLogged) {
  NoDisplay none;
  Lines lines;
  Factory f(config(Screen{}, lines.fn()));
  auto p = f.platform();
  ASSERT_TRUE(p.ok());
  ASSERT_GE(lines.v.size(), 2u);
  EXPECT_EQ(lines.v[0], "input origen=anunciado motivo=este sistema no tiene inyección de teclado y ratón");
  EXPECT_EQ(lines.v[1],
            "portapapeles origen=memoria motivo=portapapeles del sistema no disponible: no soportado en este entorno");
  EXPECT_EQ(p->screen->monitors(), std::vector<peer::Monitor>{peer::single_monitor()});
  EXPECT_EQ(probe_control(Screen{}), input::ControlAccess::Unsupported);
  EXPECT_EQ(probe_control(Synthetic{}), input::ControlAccess::Granted);

  lines.v.clear();
  ASSERT_TRUE(p->input->inject(peer::Key{0x04, "", true, 0}).ok());
  // Refused as the system injector would refuse it.
  EXPECT_EQ(text(p->input->inject(peer::Button{5, true}).error()), "plataforma: botón fuera de rango");
  p->input->release_all();
  EXPECT_EQ(*p->clipboard->get_text(), std::optional<std::string>(""));
  ASSERT_TRUE(p->clipboard->set_text("hola!").ok());
  EXPECT_EQ(*p->clipboard->get_text(), std::optional<std::string>("hola!"));

  // The count goes on in the next session.
  auto q = f.platform();
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(q->input->inject(peer::MouseRel{1, 1}).ok());
  EXPECT_EQ(lines.v[0], "input n=1 tipo=key");
  EXPECT_EQ(lines.v[1], "input n=2 tipo=button");
  EXPECT_EQ(lines.v[2], "input release_all");
  EXPECT_EQ(lines.v[3], "portapapeles escrito bytes=5");
  EXPECT_EQ(lines.v.back(), "input n=3 tipo=mrel");
}

TEST(HostFactory, ScreenVideoComesFromTheCaptureHelper) {
  input::testing::shared_display();
  ::setenv(capture::kHelperVariable, VARKO_CAPTURE_HELPER, 1);
  Factory f(config(Screen{}));
  auto v = f.video(peer::single_monitor());
  ASSERT_TRUE(v.ok());
  auto frame = (*v)->next_frame();
  ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>(frame));
  EXPECT_TRUE(std::get<core::EncodedFrame>(frame).key);
  EXPECT_EQ((*v)->frame_interval(), std::chrono::microseconds(33333));
  EXPECT_TRUE((*v)->keyframe_requester().has_value());
  ::unsetenv(capture::kHelperVariable);
}

TEST(CaptureProbe, ReportsTheRightProblem) {
  input::testing::shared_display();
  ::setenv(capture::kHelperVariable, VARKO_CAPTURE_HELPER, 1);
  EXPECT_TRUE(probe_capture().ok());
  {
    // The helper starts but cannot open the display: it dies at once, six
    // times in a row (about 2 s of relaunches).
    NoDisplay none;
    auto r = probe_capture();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CaptureProblem::Kind::NoImage);
    EXPECT_EQ(text(r.error()), "el ayudante de captura no pudo leer la pantalla X11");
  }
  ::setenv(capture::kHelperVariable, "/nonexistent/varko-captura-x11", 1);
  auto r = probe_capture();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()),
            "la captura de pantalla no arrancó: fuente de vídeo: no se pudo lanzar «/nonexistent/varko-captura-x11»: "
            "No such file or directory");
  ::unsetenv(capture::kHelperVariable);
}

}  // namespace
}  // namespace varko::host
