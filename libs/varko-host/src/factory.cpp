#include "varko/host/factory.hpp"

#include <fmt/format.h>

#include "varko/capture/screen_capture.hpp"
#include "varko/clipboard/clipboard.hpp"
#include "varko/core/annexb.hpp"
#include "varko/core/platform.hpp"
#include "varko/core/synthetic_h264.hpp"
#include "varko/input/fake.hpp"

namespace varko::host {
namespace {

constexpr std::uint32_t kFrameW = 1920, kFrameH = 1080;

const char* kind_of(const peer::InputMsg& m) {
  static constexpr const char* kNames[] = {"key", "text", "mabs", "mrel", "button", "wheel", "sas"};
  return kNames[m.index()];
}

capture::CaptureConfig capture_config(bool system) {
  return capture::CaptureConfig{kFrameW, kFrameH, 30, 8'000'000, system};
}

}  // namespace

Factory::Factory(FactoryConfig config) : config_(std::move(config)) {
  // Partial files of receptions that an earlier run left unfinished (it
  // ended abruptly) go before any session of this run stores into the folder.
  if (config_.download) {
    auto cleaned = core::clean_stale_partials(config_.download->dir);
    if (!cleaned) log("archivos limpieza_fallida=" + cleaned.error().message());
  }
}

void Factory::log(const std::string& line) const {
  if (config_.log && *config_.log) (*config_.log)(line);
}

Result<peer::Platform, std::string> Factory::platform() {
  if (std::holds_alternative<Screen>(config_.mode)) {
    auto opened = input::system::open_with(kFrameW, kFrameH);
    if (opened) {
      log(fmt::format("input origen=sistema mons={}", opened->monitors.size()));
      std::unique_ptr<peer::InputSink> in = std::move(opened->input);
      if (config_.system) in = std::make_unique<FollowDesktop>(std::move(in));
      return peer::Platform{std::move(in), clipboard(), std::make_unique<peer::FixedScreen>(opened->monitors),
                            file_store()};
    }
    log(fmt::format("input origen=anunciado motivo={}", text(opened.error())));
  }
  return peer::Platform{std::make_unique<LoggedInput>(inputs_, config_.log), clipboard(),
                        std::make_unique<peer::FixedScreen>(std::vector<peer::Monitor>{peer::single_monitor()}),
                        file_store()};
}

Result<std::unique_ptr<core::VideoSource>, core::VideoError> Factory::video(const peer::Monitor&) {
  if (std::holds_alternative<Synthetic>(config_.mode)) {
    return std::unique_ptr<core::VideoSource>(std::make_unique<core::SyntheticH264>(core::SyntheticH264::standard()));
  }
  if (const auto* f = std::get_if<File>(&config_.mode)) {
    auto file = core::AnnexBFile::open(f->path, f->fps);
    if (!file) return err(file.error());
    return std::unique_ptr<core::VideoSource>(std::make_unique<core::AnnexBFile>(std::move(*file)));
  }
  auto cap = capture::ScreenCapture::open(capture_config(config_.system));
  if (!cap) return err(cap.error());
  return std::unique_ptr<core::VideoSource>(std::move(*cap));
}

std::unique_ptr<peer::ClipboardSink> Factory::clipboard() {
  if (config_.system_clipboard) {
    auto sys = clipboard::SystemClipboard::open();
    if (sys) {
      log("portapapeles origen=sistema");
      return std::move(*sys);
    }
    log(fmt::format("portapapeles origen=memoria motivo={}", text(sys.error())));
  }
  return std::make_unique<LoggedClipboard>(config_.log);
}

std::unique_ptr<peer::FileStore> Factory::file_store() {
  if (!config_.download) return std::make_unique<core::NoFiles>();
  auto store = std::make_unique<core::DiskFileStore>(*config_.download);
  if (config_.saved) store->with_notify(*config_.saved);
  return store;
}

LoggedInput::LoggedInput(std::shared_ptr<std::atomic<std::uint64_t>> counter, LogFn log)
    : injector_({peer::single_monitor()}, std::make_unique<input::Recorder>(false), std::nullopt),
      counter_(std::move(counter)),
      log_(std::move(log)) {}

Result<void, peer::SinkError> LoggedInput::inject(const peer::InputMsg& msg) {
  const std::uint64_t n = ++*counter_;
  if (log_ && *log_) (*log_)(fmt::format("input n={} tipo={}", n, kind_of(msg)));
  return injector_.inject(msg);
}

void LoggedInput::release_all() noexcept {
  if (log_ && *log_) (*log_)("input release_all");
  injector_.release_all();
}

Result<void, peer::SinkError> LoggedClipboard::set_text(std::string_view t) {
  if (log_ && *log_) (*log_)(fmt::format("portapapeles escrito bytes={}", t.size()));
  return mem_.set_text(t);
}

Result<std::optional<std::string>, peer::SinkError> LoggedClipboard::get_text() {
  auto t = mem_.get_text();
  if (!t) return t;
  return std::optional<std::string>(t->value_or(std::string()));
}

Result<void, peer::SinkError> FollowDesktop::inject(const peer::InputMsg& msg) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ > std::chrono::milliseconds(100)) last_ = now;
  return inner_->inject(msg);
}

void FollowDesktop::release_all() noexcept {
  last_ = std::chrono::steady_clock::now();
  inner_->release_all();
}

std::string text(const CaptureProblem& p) {
  switch (p.kind) {
    case CaptureProblem::Kind::Unsupported:
      return "este sistema aún no puede compartir su pantalla";
    case CaptureProblem::Kind::NoImage:
      return "el ayudante de captura no pudo leer la pantalla X11";
    case CaptureProblem::Kind::Failed:
      return "la captura de pantalla no arrancó: " + p.detail;
  }
  return {};
}

Result<void, CaptureProblem> probe_capture() {
  auto cap = capture::ScreenCapture::open(capture_config(false));
  if (!cap) return err(CaptureProblem{CaptureProblem::Kind::Failed, text(cap.error())});
  auto f = (*cap)->next_frame();
  if (std::holds_alternative<core::EncodedFrame>(f)) return {};
  if (std::holds_alternative<core::EndOfStream>(f)) return err(CaptureProblem{CaptureProblem::Kind::NoImage, {}});
  return err(CaptureProblem{CaptureProblem::Kind::Failed, text(std::get<core::VideoError>(f))});
}

input::ControlAccess probe_control(const VideoMode& mode) {
  return std::holds_alternative<Screen>(mode) ? input::system::control_access() : input::ControlAccess::Granted;
}

input::ControlAccess request_control(const VideoMode& mode) {
  return std::holds_alternative<Screen>(mode) ? input::system::request_control_access()
                                              : input::ControlAccess::Granted;
}

}  // namespace varko::host
