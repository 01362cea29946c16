// The picture size of an H.264 stream, read from the sequence parameter set
// of a key frame. Looks at no more than 516 bytes after a start code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varko::sidecar::sps {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(Size, Size) = default;
};

// Reads bits from the most significant bit of the first byte on.
class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<std::uint32_t> bit();
  std::optional<std::uint32_t> bits(unsigned n);  // n <= 32
  // Unsigned Exp-Golomb code; at most 31 leading zeros.
  std::optional<std::uint32_t> ue();
  // Signed Exp-Golomb code, consumed; true when it was complete.
  bool se();
  // A signed Exp-Golomb value (for scaling lists).
  std::optional<std::int64_t> se_value();

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;  // in bits
};

// The payload of one NAL unit without its header byte, at most 512 bytes,
// with emulation prevention bytes (03 after two zeros) removed.
std::vector<std::uint8_t> rbsp(std::span<const std::uint8_t> nal);

bool skip_scaling_list(Bits& b, unsigned size);

// The picture size of an SPS NAL unit (header byte included, no start code).
std::optional<Size> sps_resolution(std::span<const std::uint8_t> nal);

// The picture size of the first SPS of an access unit, looked for only before
// its first slice.
std::optional<Size> frame_resolution(std::span<const std::uint8_t> au);

}  // namespace varko::sidecar::sps
