// The host's real screen as a video source: runs the capture helper
// varko-captura-x11 as a child process, reads its capture unit records and
// asks it for key frames, starting it again when it dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "varko/base/result.hpp"
#include "varko/core/video.hpp"

namespace varko::capture {

// Callers pass 1920, 1080, 30 and 8,000,000. Only fps is used here: the
// helper encodes at its own fixed size, rate and bit rate.
struct CaptureConfig {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 8'000'000;
  bool system = false;
};

inline constexpr const char* kHelperName = "varko-captura-x11";
inline constexpr const char* kHelperVariable = "VK_X11_CAPTURE_HELPER";
inline constexpr std::uint32_t kMaxRelaunches = 5;

// Where the helper is: VK_X11_CAPTURE_HELPER when set and not empty, else
// varko-captura-x11 beside the running program when it is there, else the
// bare name (searched in PATH).
std::string locate_helper();

namespace backend {
class Conducto;
}

class ScreenCapture final : public core::VideoSource {
 public:
  // How long to wait before starting a dead helper again.
  static constexpr std::chrono::milliseconds kRelaunchPause{400};

  static Result<std::unique_ptr<ScreenCapture>, core::VideoError> open(const CaptureConfig& config);
  // The same with the pause before a relaunch given (tests).
  static Result<std::unique_ptr<ScreenCapture>, core::VideoError> open(const CaptureConfig& config,
                                                                      std::chrono::milliseconds relaunch_pause);
  ~ScreenCapture() override;

  // Blocks until a frame arrives, relaunching a dead helper up to five times
  // in a row; the end of the stream once the helper keeps dying.
  core::NextFrame next_frame() override;
  std::chrono::microseconds frame_interval() const override { return interval_; }
  std::optional<core::KeyframeRequester> keyframe_requester() const override;

 private:
  ScreenCapture(std::unique_ptr<backend::Conducto> c, std::chrono::microseconds interval);
  std::unique_ptr<backend::Conducto> conducto_;
  std::chrono::microseconds interval_;
};

}  // namespace varko::capture
