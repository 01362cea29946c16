// The H.264 side of the helper: BGRX pictures fitted into the 1920x1080
// frame (libswscale) and encoded with libavcodec.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "grabber.hpp"

namespace captura {

inline constexpr int kAncho = 1920;
inline constexpr int kAlto = 1080;
inline constexpr int kFps = 30;
inline constexpr std::int64_t kBitrate = 8'000'000;

class Encoder {
 public:
  // Called once per encoded access unit (Annex B; parameter sets in front of
  // every key frame).
  using Output = std::function<void(std::span<const std::uint8_t> unit, bool key, std::uint64_t pts_us)>;

  // Monitor size of the pictures to come; a failure ends the program.
  Encoder(int monitor_w, int monitor_h, Output out);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // The encoder's name ("libx264", or a hardware encoder).
  const std::string& name() const noexcept;

  // Converts a captured picture into the frame kept for re-encoding.
  void convert(const Image& img);
  // Encodes the kept frame with this time; `key` forces an IDR picture.
  void encode(std::uint64_t pts_us, bool key);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace captura
