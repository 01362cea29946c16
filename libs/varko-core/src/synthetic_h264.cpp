#include "varko/core/synthetic_h264.hpp"

#include <array>

namespace varko::core {
namespace {

constexpr std::uint64_t kMul = 0x2545F4914F6CDD1DULL;

struct XorShift64Star {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * kMul;
  }
};

constexpr std::array<std::uint8_t, 23> kKeyHeader{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0, 0,
                                                  0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65};
constexpr std::array<std::uint8_t, 5> kDeltaHeader{0, 0, 0, 1, 0x41};

}  // namespace

EncodedFrame SyntheticH264::frame(std::uint64_t n) const {
  const bool key = gop_ == 0 ? n == 0 : n % gop_ == 0;
  XorShift64Star gen{seed_ ^ kMul ^ (n * 0x9E3779B97F4A7C15ULL)};
  const std::uint64_t r = gen.next();
  const std::size_t len = key ? 12000 + r % 8000 : 800 + r % 4000;
  EncodedFrame f;
  f.key = key;
  f.pts_us = n * static_cast<std::uint64_t>(interval_.count());
  if (key) {
    f.data.reserve(kKeyHeader.size() + len);
    f.data.assign(kKeyHeader.begin(), kKeyHeader.end());
  } else {
    f.data.reserve(kDeltaHeader.size() + len);
    f.data.assign(kDeltaHeader.begin(), kDeltaHeader.end());
  }
  for (std::size_t i = 0; i < len; ++i) f.data.push_back(static_cast<std::uint8_t>(gen.next() % 255 + 1));
  return f;
}

NextFrame SyntheticH264::next_frame() {
  if (limit_ && next_ >= *limit_) return EndOfStream{};
  return frame(next_++);
}

}  // namespace varko::core
