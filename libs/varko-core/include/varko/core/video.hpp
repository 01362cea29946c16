// The seam through which the engine reaches the machine for video: a host
// session asks its HostFactory for the platform sinks and a VideoSource; a
// viewer session hands every reassembled frame to a VideoSink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/peer/sinks.hpp"

namespace varko::core {

// One H.264 access unit in Annex B form; a key frame carries its parameter
// sets in front of its IDR slice. Moved by value: the holder owns the bytes.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t pts_us = 0;
  bool key = false;
};

struct VideoError {
  enum class Kind : std::uint8_t {
    Io,      // "E/S: {error}"
    Source,  // "fuente de vídeo: {text}"
  };
  Kind kind = Kind::Source;
  std::string detail;

  static VideoError io(std::string what) { return {Kind::Io, std::move(what)}; }
  static VideoError source(std::string what) { return {Kind::Source, std::move(what)}; }
  friend bool operator==(const VideoError&, const VideoError&) = default;
};

std::string text(const VideoError& e);
VARKO_ERROR_STREAM(VideoError)

// Asks a source for a key frame. Callable from any thread, any number of
// times, also after the source has stopped (then it does nothing).
using KeyframeRequester = std::shared_ptr<const std::function<void()>>;

// What next_frame yields: a frame, the end of the stream, or an error.
struct EndOfStream {
  friend bool operator==(EndOfStream, EndOfStream) = default;
};
using NextFrame = std::variant<EncodedFrame, EndOfStream, VideoError>;

// A host video source. Opened by the factory, then moved to the session's
// video thread, which alone calls next_frame and frame_interval.
class VideoSource {
 public:
  virtual ~VideoSource() = default;
  // May block the calling (non-runtime) thread until a frame is ready.
  virtual NextFrame next_frame() = 0;
  virtual std::chrono::microseconds frame_interval() const = 0;
  virtual std::optional<KeyframeRequester> keyframe_requester() const = 0;
};

// The viewer's consumer of video, called one call at a time from the
// viewer's video task; it must return without blocking.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual void on_frame(std::uint32_t monitor, std::uint64_t frame, std::uint64_t pts_us, bool key,
                        std::vector<std::uint8_t> data) = 0;
  virtual void on_keyframe_needed(std::uint32_t monitor) = 0;
};

// Shared by every host session of a device; callable from several tasks at
// once.
class HostFactory {
 public:
  virtual ~HostFactory() = default;
  virtual Result<peer::Platform, std::string> platform() = 0;
  // The source of one of the monitors the platform's screen announced.
  virtual Result<std::unique_ptr<VideoSource>, VideoError> video(const peer::Monitor& monitor) = 0;
};

}  // namespace varko::core
