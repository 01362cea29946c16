#include "varko/sidecar/sps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "varko/sidecar/video.hpp"

namespace varko::sidecar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes an SPS the way an encoder does, with emulation prevention.
class BitWriter {
 public:
  void bit(unsigned b) {
    cur_ = static_cast<std::uint8_t>((cur_ << 1) | (b & 1));
    if (++n_ == 8) flush_byte();
  }
  void bits(std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit(static_cast<unsigned>((v >> i) & 1));
  }
  void ue(std::uint64_t v) {
    const std::uint64_t x = v + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  void se(std::int64_t v) { ue(v > 0 ? static_cast<std::uint64_t>(2 * v - 1) : static_cast<std::uint64_t>(-2 * v)); }
  Bytes nal() {
    bit(1);  // rbsp stop bit
    while (n_ != 0) bit(0);
    Bytes out{0x67};
    unsigned zeros = 0;
    for (std::uint8_t b : raw_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void flush_byte() {
    raw_.push_back(cur_);
    cur_ = 0;
    n_ = 0;
  }
  Bytes raw_;
  std::uint8_t cur_ = 0;
  unsigned n_ = 0;
};

struct Sps {
  std::uint8_t profile = 66;
  std::uint8_t level = 40;
  std::uint32_t chroma = 1;
  bool scaling = false;
  std::uint32_t poc_type = 0;
  std::uint64_t w_minus1 = 119;
  std::uint64_t h_minus1 = 67;
  bool frame_mbs_only = true;
  std::array<std::uint64_t, 4> crop{0, 0, 0, 4};  // left, right, top, bottom
  bool cropping = true;

  Bytes encode() const {
    BitWriter w;
    w.bits(profile, 8);
    w.bits(0, 8);   // constraint flags
    w.bits(level, 8);
    w.ue(0);        // sps id
    if (profile == 100) {
      w.ue(chroma);
      if (chroma == 3) w.bit(0);
      w.ue(0);
      w.ue(0);
      w.bit(0);
      w.bit(scaling);
      if (scaling) {
        for (int i = 0; i < 8; ++i) {
          w.bit(i == 0 || i == 6);
          if (i == 0) {
            for (int j = 0; j < 16; ++j) w.se(j == 0 ? 8 : 1);
          } else if (i == 6) {
            w.se(-8);  // next scale 0: the rest of the list repeats
          }
        }
      }
    }
    w.ue(4);  // log2_max_frame_num_minus4
    w.ue(poc_type);
    if (poc_type == 0) w.ue(2);
    if (poc_type == 1) {
      w.bit(0);
      w.se(-3);
      w.se(2);
      w.ue(2);
      w.se(1);
      w.se(-1);
    }
    w.ue(3);  // max_num_ref_frames
    w.bit(0);
    w.ue(w_minus1);
    w.ue(h_minus1);
    w.bit(frame_mbs_only);
    if (!frame_mbs_only) w.bit(0);
    w.bit(1);
    w.bit(cropping);
    if (cropping) {
      for (auto c : crop) w.ue(c);
    }
    w.bit(0);  // no VUI
    return w.nal();
  }
};

std::optional<sps::Size> size_of(const Sps& s) { return sps::sps_resolution(s.encode()); }

TEST(Sps, PictureSizes) {
  const sps::Size hd{1920, 1080};
  EXPECT_EQ(size_of(Sps{}), hd);
  Sps high;
  high.profile = 100;
  EXPECT_EQ(size_of(high), hd);
  high.scaling = true;
  EXPECT_EQ(size_of(high), hd);
  Sps poc1;
  poc1.poc_type = 1;
  EXPECT_EQ(size_of(poc1), hd);
  Sps poc2;
  poc2.poc_type = 2;
  EXPECT_EQ(size_of(poc2), hd);
  Sps poc3;
  poc3.poc_type = 3;
  EXPECT_EQ(size_of(poc3), std::nullopt);

  Sps fields;  // interlaced: map units are field pairs
  fields.frame_mbs_only = false;
  fields.h_minus1 = 33;
  fields.crop = {0, 0, 0, 2};
  EXPECT_EQ(size_of(fields), hd);

  Sps mono;
  mono.profile = 100;
  mono.chroma = 0;
  mono.crop = {0, 0, 0, 8};
  EXPECT_EQ(size_of(mono), hd);

  Sps widest;
  widest.w_minus1 = 1023;
  widest.cropping = false;
  EXPECT_EQ(size_of(widest), (sps::Size{16384, 1088}));
  widest.w_minus1 = 1024;
  EXPECT_EQ(size_of(widest), std::nullopt);

  Sps all_cropped;
  all_cropped.crop = {480, 480, 0, 0};  // 2 × 960 = the whole 1920
  EXPECT_EQ(size_of(all_cropped), std::nullopt);
  Sps huge_crop;
  huge_crop.crop = {0xFFFFFFFEull, 0xFFFFFFFEull, 0, 0};
  EXPECT_EQ(size_of(huge_crop), std::nullopt);

  EXPECT_EQ(sps::sps_resolution(Bytes{0x68, 1, 2, 3, 4, 5}), std::nullopt);  // a PPS
  EXPECT_EQ(sps::sps_resolution(Bytes{0x67, 66, 0}), std::nullopt);          // too short
}

TEST(Sps, EmulationPrevention) {
  EXPECT_EQ(sps::rbsp(Bytes{0x67, 0, 0, 3, 1, 0, 0, 0, 3}), (Bytes{0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(sps::rbsp(Bytes{0x67, 0, 3, 1}), (Bytes{0, 3, 1}));
  // An SPS whose raw bits need the escape reads as the same size.
  Sps zeros;
  zeros.profile = 0;
  zeros.level = 0;
  zeros.w_minus1 = 0;
  zeros.h_minus1 = 0;
  zeros.cropping = false;
  const Bytes nal = zeros.encode();
  const Bytes escape{0, 0, 3};
  ASSERT_NE(std::search(nal.begin(), nal.end(), escape.begin(), escape.end()), nal.end());
  EXPECT_EQ(sps::sps_resolution(nal), (sps::Size{16, 16}));
}

TEST(Sps, AccessUnits) {
  const Bytes sps = Sps{}.encode();
  const Bytes pps{0x68, 0xCE, 0x38, 0x80};
  const Bytes idr{0x65, 0x88, 0x84, 0x00};
  const Bytes slice{0x41, 0x9A, 0x00};
  auto au = [](std::initializer_list<Bytes> nals, bool four = false) {
    Bytes out;
    for (const auto& n : nals) {
      if (four) out.push_back(0);
      out.insert(out.end(), {0, 0, 1});
      out.insert(out.end(), n.begin(), n.end());
    }
    return out;
  };
  const Bytes aud{0x09, 0xF0};
  EXPECT_EQ(sps::frame_resolution(au({aud, sps, pps, idr})), (sps::Size{1920, 1080}));
  EXPECT_EQ(sps::frame_resolution(au({sps, pps, idr}, true)), (sps::Size{1920, 1080}));
  EXPECT_EQ(sps::frame_resolution(au({slice, sps})), std::nullopt);
  EXPECT_EQ(sps::frame_resolution(au({aud, pps, idr})), std::nullopt);
  EXPECT_EQ(sps::frame_resolution(Bytes{0, 0, 1}), std::nullopt);
  EXPECT_EQ(sps::frame_resolution(Bytes{}), std::nullopt);
}

TEST(VideoRecords, Layout) {
  const Bytes unit(1000, 0xAB);
  const Bytes r = encode_record("abcde", true, 0x0102030405060708ull, unit);
  ASSERT_EQ(r.size(), 1019u);
  EXPECT_EQ(r.capacity(), 1019u);
  EXPECT_EQ((Bytes(r.begin(), r.begin() + 14)),
            (Bytes{0xE8, 0x03, 0, 0, 1, 8, 7, 6, 5, 4, 3, 2, 1, 5}));
  EXPECT_EQ(std::string(r.begin() + 14, r.begin() + 19), "abcde");
  EXPECT_EQ(Bytes(r.begin() + 19, r.end()), unit);
}

TEST(VideoRecords, SinkCountsAndLearnsTheSize) {
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto counters = std::make_shared<stats::Counters>();
  SessionSink sink("s", count, counters, std::nullopt);
  Bytes key{0, 0, 1};
  const Bytes sps = Sps{}.encode();
  key.insert(key.end(), sps.begin(), sps.end());
  sink.on_frame(1, 0, 0, true, key);
  EXPECT_EQ(counters->size.load(), (std::uint64_t{1920} << 32) | 1080);
  sink.on_frame(1, 1, 33, false, Bytes(10, 1));
  EXPECT_EQ(counters->size.load(), (std::uint64_t{1920} << 32) | 1080);
  sink.on_frame(2, 2, 66, false, Bytes(10, 1));  // another monitor: size unknown
  EXPECT_EQ(counters->size.load(), 0u);
  EXPECT_EQ(counters->monitor.load(), 2u);
  EXPECT_EQ(count->load(), 3u);
  EXPECT_EQ(counters->frames.load(), 3u);
  EXPECT_EQ(counters->bytes.load(), key.size() + 20);
}

}  // namespace
}  // namespace varko::sidecar
