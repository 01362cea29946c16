// The host factory: per hosted session, the real desktop sinks (X11 input,
// the system clipboard, the capture helper's video) or fallbacks that keep a
// session working without them (input that is only logged, a clipboard in
// memory, one fixed monitor, no file store, a synthetic or file video).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/core/disk_store.hpp"
#include "varko/core/video.hpp"
#include "varko/input/injector.hpp"
#include "varko/input/system.hpp"
#include "varko/peer/memory_sinks.hpp"
#include "varko/rt/queue.hpp"

namespace varko::host {

struct Synthetic {
  friend bool operator==(const Synthetic&, const Synthetic&) = default;
};
struct File {
  std::string path;
  std::uint32_t fps = 30;
  friend bool operator==(const File&, const File&) = default;
};
struct Screen {
  friend bool operator==(const Screen&, const Screen&) = default;
};
using VideoMode = std::variant<Synthetic, File, Screen>;

// Where the factory reports its choices, one text line each.
using LogFn = std::shared_ptr<const std::function<void(const std::string&)>>;

struct FactoryConfig {
  VideoMode mode = Screen{};
  LogFn log;
  bool system_clipboard = true;
  bool system = false;  // wrap system input in FollowDesktop
  // The download store of received files and where stored files are
  // announced; without it every file is refused.
  std::optional<core::DiskStoreConfig> download;
  std::optional<rt::Sender<core::SavedFile>> saved;
};

class Factory final : public core::HostFactory {
 public:
  // Built once, when its program starts: with a download folder, deletes the
  // partial files that an earlier run left in it.
  explicit Factory(FactoryConfig config);

  // Never fails: what cannot be opened is replaced by its fallback.
  Result<peer::Platform, std::string> platform() override;
  // The capture helper picks the monitor it captures itself.
  Result<std::unique_ptr<core::VideoSource>, core::VideoError> video(const peer::Monitor& monitor) override;

  std::unique_ptr<peer::ClipboardSink> clipboard();
  std::unique_ptr<peer::FileStore> file_store();
  const VideoMode& mode() const noexcept { return config_.mode; }

 private:
  void log(const std::string& line) const;
  FactoryConfig config_;
  std::shared_ptr<std::atomic<std::uint64_t>> inputs_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// ---- fallback sinks ----

// Input that is checked exactly as the system injector would check it, but
// only logged ("input n={} tipo={}"), over a Recorder.
class LoggedInput final : public peer::InputSink {
 public:
  LoggedInput(std::shared_ptr<std::atomic<std::uint64_t>> counter, LogFn log);
  Result<void, peer::SinkError> inject(const peer::InputMsg& msg) override;
  void release_all() noexcept override;
  bool sas_supported() override { return false; }

 private:
  input::Injector injector_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  LogFn log_;
};

// A clipboard in memory whose writes are logged; empty until written.
class LoggedClipboard final : public peer::ClipboardSink {
 public:
  explicit LoggedClipboard(LogFn log) : log_(std::move(log)) {}
  Result<void, peer::SinkError> set_text(std::string_view text) override;
  Result<std::optional<std::string>, peer::SinkError> get_text() override;

 private:
  peer::MemoryClipboard mem_;
  LogFn log_;
};

// Passes everything on and keeps the instant of the last input (refreshed
// when older than 100 ms); nothing reads it yet.
class FollowDesktop final : public peer::InputSink {
 public:
  explicit FollowDesktop(std::unique_ptr<peer::InputSink> inner)
      : inner_(std::move(inner)), last_(std::chrono::steady_clock::now()) {}
  Result<void, peer::SinkError> inject(const peer::InputMsg& msg) override;
  void release_all() noexcept override;
  bool sas_supported() override { return inner_->sas_supported(); }

 private:
  std::unique_ptr<peer::InputSink> inner_;
  std::chrono::steady_clock::time_point last_;
};

// ---- probes ----

struct CaptureProblem {
  enum class Kind : std::uint8_t { Unsupported, NoImage, Failed };
  Kind kind = Kind::Failed;
  std::string detail;
  friend bool operator==(const CaptureProblem&, const CaptureProblem&) = default;
};
std::string text(const CaptureProblem& p);
VARKO_ERROR_STREAM(CaptureProblem)

// Starts the capture and waits for its first frame (helper relaunches
// included, a few seconds at most). Blocks: run it off the runtime's threads.
Result<void, CaptureProblem> probe_capture();
// In Screen mode whether this display can be controlled; else Granted (the
// other modes only log input).
input::ControlAccess probe_control(const VideoMode& mode);
// X11 has no prompt to show; reports the state like probe_control.
input::ControlAccess request_control(const VideoMode& mode);

}  // namespace varko::host
