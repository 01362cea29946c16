// A load generator with the byte structure of H.264: start codes, parameter
// sets and slice headers, then pseudo-random slice payloads. Frame n is a pure
// function of the seed, the key-frame period, the interval and n.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "varko/core/video.hpp"

namespace varko::core {

class SyntheticH264 final : public VideoSource {
 public:
  // `limit` frames, then the end (none: endless); a key frame every `gop`
  // frames (0: only frame 0).
  SyntheticH264(std::optional<std::uint64_t> limit, std::chrono::microseconds interval, std::uint64_t seed,
                std::uint64_t gop)
      : limit_(limit), interval_(interval), seed_(seed), gop_(gop) {}

  // Endless, 33 ms, seed 1, a key frame every 30 frames.
  static SyntheticH264 standard() { return SyntheticH264(std::nullopt, std::chrono::milliseconds(33), 1, 30); }

  EncodedFrame frame(std::uint64_t n) const;

  NextFrame next_frame() override;
  std::chrono::microseconds frame_interval() const override { return interval_; }
  std::optional<KeyframeRequester> keyframe_requester() const override { return std::nullopt; }

 private:
  std::optional<std::uint64_t> limit_;
  std::chrono::microseconds interval_;
  std::uint64_t seed_;
  std::uint64_t gop_;
  std::uint64_t next_ = 0;
};

}  // namespace varko::core
