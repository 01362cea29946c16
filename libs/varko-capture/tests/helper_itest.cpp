// The capture helper on a private X server: what it writes is H.264 that
// shows the screen, and "k" brings a key frame at once.
#include <gtest/gtest.h>

#include "varko/capture/testing/screen.hpp"
#include "varko/input/testing/xvfb.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "varko/capture/child.hpp"
#include "varko/capture/record.hpp"

namespace varko::capture {
namespace {

struct Unit {
  record::Header header;
  std::vector<std::uint8_t> payload;
};

// Reads one record, giving up after a few seconds without data.
bool read_within(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Unit> next_unit(int fd) {
  std::array<std::uint8_t, record::kHeaderSize> h{};
  if (!read_within(fd, h.data(), h.size())) return std::nullopt;
  Unit u{record::decode(h), {}};
  if (!record::length_ok(u.header.length)) return std::nullopt;
  u.payload.resize(u.header.length);
  if (!read_within(fd, u.payload.data(), u.payload.size())) return std::nullopt;
  return u;
}

int nal_type_after_first_start_code(const std::vector<std::uint8_t>& p, std::size_t from = 0) {
  for (std::size_t i = from; i + 4 < p.size(); ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) return p[i + 4] & 0x1F;
  }
  return -1;
}

class CaptureHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    input::testing::shared_display();
    testing::draw_blocks();
    auto c = Child::spawn(VARKO_CAPTURE_HELPER);
    ASSERT_TRUE(c.ok()) << c.error();
    child_ = std::move(*c);
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
  }

  Child child_;
  Fd in_, out_;
};

TEST_F(CaptureHelper, StreamShowsTheDrawnBlocksAsHighProfile1080p) {
  testing::Decoder decoder;
  std::vector<Unit> units;
  bool found = false;
  // About 1.2 s of stream: enough for the second key frame.
  for (int i = 0; i < 36; ++i) {
    auto u = next_unit(out_.get());
    ASSERT_TRUE(u) << "record " << i;
    if (decoder.decode(u->payload) && !found) {
      found = true;
      for (const auto& b : testing::blocks()) {
        const auto got = decoder.at(b.x + b.w / 2, b.y + b.h / 2);
        EXPECT_TRUE(testing::near(got, b.colour))
            << b.name << ": " << got.r << "," << got.g << "," << got.b;
      }
      EXPECT_TRUE(testing::near(decoder.at(960, 100), {0, 0, 0})) << "background";
    }
    units.push_back(std::move(*u));
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(decoder.width(), 1920);
  EXPECT_EQ(decoder.height(), 1080);
  EXPECT_EQ(decoder.profile(), FF_PROFILE_H264_HIGH);

  // Every NAL unit starts with the four-byte start code: each 00 00 01
  // follows a 00, the payload begins with one, and key frames have several.
  std::size_t nal_units = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& p = units[i].payload;
    ASSERT_GE(p.size(), 5u) << i;
    EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) << i;
    for (std::size_t j = 0; j + 2 < p.size(); ++j) {
      if (p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1) {
        ++nal_units;
        EXPECT_TRUE(j > 0 && p[j - 1] == 0) << "record " << i << " byte " << j;
      }
    }
  }
  EXPECT_GT(nal_units, 2 * units.size()) << "more than one NAL unit per record";

  // Key frames begin with the parameter sets (SPS, then PPS); at most 30
  // frames between key frames; times only go forward.
  ASSERT_TRUE(units.front().header.key);
  std::size_t last_key = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& u = units[i];
    if (u.header.key) {
      EXPECT_EQ(nal_type_after_first_start_code(u.payload), 7) << i;
      EXPECT_EQ(nal_type_after_first_start_code(u.payload, 4), 8) << i;
      last_key = i;
    }
    EXPECT_LE(i - last_key, 29u) << i;
    if (i > 0) {
      EXPECT_GT(u.header.pts_us, units[i - 1].header.pts_us) << i;
    }
  }

  // ffprobe reads the same bytes as H.264 High at 1920x1080.
  const auto path = std::filesystem::temp_directory_path() / ("varko-captura-" + std::to_string(::getpid()) + ".h264");
  {
    std::ofstream f(path, std::ios::binary);
    for (const auto& u : units) f.write(reinterpret_cast<const char*>(u.payload.data()), u.payload.size());
  }
  const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile,width,height "
                          "-of csv=p=0 " + path.string();
  std::string probed;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) probed += buf;
    ::pclose(p);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(probed, "h264,High,1920,1080\n");
}

TEST_F(CaptureHelper, KeyRequestReencodesTheLastFrameOneMillisecondLater) {
  // Past the first key frame and a few ordinary frames.
  std::optional<Unit> prev;
  for (int i = 0; i < 3; ++i) {
    prev = next_unit(out_.get());
    ASSERT_TRUE(prev);
  }
  // Several "k" in one write make one request.
  ASSERT_TRUE(write_all(in_.get(), "kkk", 3));
  // A frame already in the encoder may come first; the key frame follows it.
  std::optional<Unit> key;
  for (int i = 0; i < 3 && !key; ++i) {
    auto u = next_unit(out_.get());
    ASSERT_TRUE(u);
    if (u->header.key) {
      key = std::move(u);
    } else {
      prev = std::move(u);
    }
  }
  ASSERT_TRUE(key) << "no key frame after the request";
  EXPECT_EQ(key->header.pts_us, prev->header.pts_us + 1000);
  EXPECT_EQ(nal_type_after_first_start_code(key->payload), 7);
  // Frames go on after it, later than it.
  auto after = next_unit(out_.get());
  ASSERT_TRUE(after);
  EXPECT_GT(after->header.pts_us, key->header.pts_us);
}

TEST_F(CaptureHelper, ClosedInputLeavesRecordsFlowing) {
  ASSERT_TRUE(next_unit(out_.get()));
  in_.reset();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(next_unit(out_.get())) << i;
}

}  // namespace
}  // namespace varko::capture
