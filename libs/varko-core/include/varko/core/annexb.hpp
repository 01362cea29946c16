// Cutting an H.264 Annex B byte stream into access units, and a video source
// that plays such a file in a loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/core/video.hpp"

namespace varko::core {

// The access units of a byte stream, in order, each with pts_us 0. A unit
// ends at each coded slice (NAL types 1 and 5); a type-5 slice makes it a key
// frame. Bytes before the first start code and units after the last slice are
// dropped. Never fails.
std::vector<EncodedFrame> split_annexb(std::span<const std::uint8_t> bytes);

// An H.264 Annex B file played in a loop at a fixed frame rate.
class AnnexBFile final : public VideoSource {
 public:
  // Reads the whole file: Io when it cannot be read, Source "el archivo no
  // tiene slices H.264" when no coded slice is in it. fps 0 counts as 1.
  static Result<AnnexBFile, VideoError> open(const std::filesystem::path& path, std::uint32_t fps);

  NextFrame next_frame() override;
  std::chrono::microseconds frame_interval() const override { return interval_; }
  std::optional<KeyframeRequester> keyframe_requester() const override { return std::nullopt; }

  std::size_t units() const { return frames_.size(); }

 private:
  AnnexBFile(std::vector<EncodedFrame> frames, std::chrono::microseconds interval);

  std::deque<EncodedFrame> pending_;
  std::vector<EncodedFrame> frames_;
  std::chrono::microseconds interval_;
  std::uint64_t count_ = 0;
};

}  // namespace varko::core
