#include "varko/sidecar/sps.hpp"

#include <algorithm>

namespace varko::sidecar::sps {

namespace {
constexpr std::size_t kMaxPayload = 512;
constexpr std::size_t kMaxWindow = 516;
}  // namespace

std::optional<std::uint32_t> Bits::bit() {
  if (pos_ >= data_.size() * 8) return std::nullopt;
  const std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
  ++pos_;
  return b;
}

std::optional<std::uint32_t> Bits::bits(unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    auto b = bit();
    if (!b) return std::nullopt;
    v = (v << 1) | *b;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> Bits::ue() {
  unsigned zeros = 0;
  for (;;) {
    auto b = bit();
    if (!b) return std::nullopt;
    if (*b == 1) break;
    if (++zeros == 32) return std::nullopt;
  }
  auto rest = bits(zeros);
  if (!rest) return std::nullopt;
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
}

bool Bits::se() { return ue().has_value(); }

std::optional<std::int64_t> Bits::se_value() {
  auto k = ue();
  if (!k) return std::nullopt;
  const std::int64_t v = *k;
  return (v % 2 == 1) ? (v + 1) / 2 : -(v / 2);
}

std::vector<std::uint8_t> rbsp(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> out;
  if (nal.size() <= 1) return out;
  auto body = nal.subspan(1, std::min(nal.size() - 1, kMaxPayload));
  out.reserve(body.size());
  unsigned zeros = 0;
  for (std::uint8_t b : body) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = (b == 0) ? zeros + 1 : 0;
  }
  return out;
}

bool skip_scaling_list(Bits& b, unsigned size) {
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (unsigned j = 0; j < size; ++j) {
    if (next != 0) {
      auto delta = b.se_value();
      if (!delta || *delta < -128 || *delta > 127) return false;
      next = (last + *delta + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

std::optional<Size> sps_resolution(std::span<const std::uint8_t> nal) {
  if (nal.empty() || (nal[0] & 0x9F) != 7) return std::nullopt;
  const std::vector<std::uint8_t> p = rbsp(nal);
  if (p.size() < 4) return std::nullopt;
  const std::uint8_t profile = p[0];
  Bits b(std::span<const std::uint8_t>(p).subspan(3));  // after constraint flags and level
  auto sps_id = b.ue();
  if (!sps_id || *sps_id > 31) return std::nullopt;

  std::uint32_t chroma = 1;
  bool separate_planes = false;
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      auto c = b.ue();
      if (!c || *c >= 4) return std::nullopt;
      chroma = *c;
      if (chroma == 3) {
        auto sep = b.bit();
        if (!sep) return std::nullopt;
        separate_planes = *sep == 1;
      }
      auto luma_depth = b.ue();
      if (!luma_depth || *luma_depth >= 7) return std::nullopt;
      auto chroma_depth = b.ue();
      if (!chroma_depth || *chroma_depth >= 7) return std::nullopt;
      if (!b.bit()) return std::nullopt;  // qpprime_y_zero_transform_bypass_flag
      auto matrix = b.bit();
      if (!matrix) return std::nullopt;
      if (*matrix == 1) {
        const unsigned lists = chroma == 3 ? 12 : 8;
        for (unsigned i = 0; i < lists; ++i) {
          auto present = b.bit();
          if (!present) return std::nullopt;
          if (*present == 1 && !skip_scaling_list(b, i < 6 ? 16 : 64)) return std::nullopt;
        }
      }
      break;
    }
    default:
      break;
  }

  auto frame_num_bits = b.ue();
  if (!frame_num_bits || *frame_num_bits >= 13) return std::nullopt;
  auto poc_type = b.ue();
  if (!poc_type) return std::nullopt;
  if (*poc_type == 0) {
    auto lsb = b.ue();
    if (!lsb || *lsb >= 13) return std::nullopt;
  } else if (*poc_type == 1) {
    if (!b.bit() || !b.se() || !b.se()) return std::nullopt;
    auto cycle = b.ue();
    if (!cycle || *cycle >= 256) return std::nullopt;
    for (std::uint32_t i = 0; i < *cycle; ++i) {
      if (!b.se()) return std::nullopt;
    }
  } else if (*poc_type != 2) {
    return std::nullopt;
  }

  if (!b.ue() || !b.bit()) return std::nullopt;  // max_num_ref_frames, gaps_in_frame_num_value_allowed_flag
  auto w_minus1 = b.ue();
  auto h_minus1 = b.ue();
  auto frame_mbs_only = b.bit();
  if (!w_minus1 || !h_minus1 || !frame_mbs_only) return std::nullopt;
  if (*frame_mbs_only == 0 && !b.bit()) return std::nullopt;  // mb_adaptive_frame_field_flag
  if (!b.bit()) return std::nullopt;                           // direct_8x8_inference_flag
  auto cropping = b.bit();
  if (!cropping) return std::nullopt;
  std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (*cropping == 1) {
    auto l = b.ue(), r = b.ue(), t = b.ue(), bo = b.ue();
    if (!l || !r || !t || !bo) return std::nullopt;
    left = *l, right = *r, top = *t, bottom = *bo;
  }

  const std::uint64_t w_mbs = std::uint64_t{*w_minus1} + 1;
  const std::uint64_t h_units = std::uint64_t{*h_minus1} + 1;
  if (w_mbs > 1024 || h_units > 1024) return std::nullopt;

  const std::uint64_t fmo = *frame_mbs_only;
  std::uint64_t unit_x = 1;
  std::uint64_t unit_y = 2 - fmo;
  if (!separate_planes && chroma == 2) {
    unit_x = 2;
  } else if (!separate_planes && chroma == 1) {
    unit_x = 2;
    unit_y = 2 * (2 - fmo);
  }
  constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
  const std::uint64_t sum_x = left + right;
  const std::uint64_t sum_y = top + bottom;
  if (sum_x > kMax32 || sum_y > kMax32) return std::nullopt;
  const std::uint64_t crop_x = unit_x * sum_x;
  const std::uint64_t crop_y = unit_y * sum_y;
  if (crop_x > kMax32 || crop_y > kMax32) return std::nullopt;
  const std::uint64_t full_w = 16 * w_mbs;
  const std::uint64_t full_h = 16 * h_units * (2 - fmo);
  if (crop_x >= full_w || crop_y >= full_h) return std::nullopt;
  const std::uint64_t height = full_h - crop_y;
  if (height > 16384) return std::nullopt;
  return Size{static_cast<std::uint32_t>(full_w - crop_x), static_cast<std::uint32_t>(height)};
}

std::optional<Size> frame_resolution(std::span<const std::uint8_t> au) {
  std::size_t i = 0;
  while (au.size() >= 4 && i <= au.size() - 4) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      const std::uint8_t type = au[i + 3] & 0x1F;
      if (type == 7) {
        auto window = au.subspan(i + 3, std::min(au.size() - (i + 3), kMaxWindow));
        std::size_t end = window.size();
        for (std::size_t j = 1; j + 3 <= window.size(); ++j) {
          if (window[j] == 0 && window[j + 1] == 0 && window[j + 2] == 1) {
            end = j;
            break;
          }
        }
        return sps_resolution(window.first(end));
      }
      if (type >= 1 && type <= 5) return std::nullopt;
      i += 3;
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace varko::sidecar::sps
