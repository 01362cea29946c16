// The engine's own video sources: splitting Annex B streams, the looping file
// source and the synthetic stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "varko/core/annexb.hpp"
#include "varko/core/synthetic_h264.hpp"

namespace varko::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSc4{0, 0, 0, 1};
const Bytes kSc3{0, 0, 1};
const Bytes kSps{0x67, 0x42, 0xC0, 0x1F};
const Bytes kPps{0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr{0x65, 0x88, 0x84};
const Bytes kP{0x41, 0x9A, 0x02};

struct SplitCase {
  const char* name;
  Bytes input;
  std::vector<std::pair<Bytes, bool>> want;  // unit bytes, key
};

TEST(SplitAnnexB, Cases) {
  const SplitCase cases[] = {
      {"four-byte start codes: key unit then delta unit",
       cat({kSc4, kSps, kSc4, kPps, kSc4, kIdr, kSc4, kP}),
       {{cat({kSc4, kSps, kSc4, kPps, kSc4, kIdr}), true}, {cat({kSc4, kP}), false}}},
      {"three-byte start codes split the same way",
       cat({kSc3, kSps, kSc3, kPps, kSc3, kIdr, kSc3, kP}),
       {{cat({kSc3, kSps, kSc3, kPps, kSc3, kIdr}), true}, {cat({kSc3, kP}), false}}},
      {"bytes before the first start code are dropped", cat({{9, 9, 9}, kSc4, kIdr}), {{cat({kSc4, kIdr}), true}}},
      {"parameter sets after the last slice are dropped", cat({kSc4, kIdr, kSc4, kSps, kSc4, kPps}),
       {{cat({kSc4, kIdr}), true}}},
      {"a start code at the very end adds nothing", cat({kSc4, kP, kSc4}), {{cat({kSc4, kP}), false}}},
      {"extra zeros before a four-byte code stay with the previous unit", cat({kSc4, kP, {0, 0}, kSc4, kP}),
       {{cat({kSc4, kP, {0, 0}}), false}, {cat({kSc4, kP}), false}}},
      {"only parameter sets", cat({kSc4, kSps, kSc4, kPps}), {}},
      {"no start code at all", {1, 2, 3, 4, 5}, {}},
      {"empty input", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = split_annexb(c.input);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].data, c.want[i].first) << "unit " << i;
      EXPECT_EQ(got[i].key, c.want[i].second) << "unit " << i;
      EXPECT_EQ(got[i].pts_us, 0u);
    }
  }
}

class AnnexBFileTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("varko-annexb-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path write(const char* name, const Bytes& b) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
  }
};

TEST_F(AnnexBFileTest, RefusesWhatCannotBePlayed) {
  auto missing = AnnexBFile::open(dir / "missing.h264", 30);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, VideoError::Kind::Io);
  EXPECT_EQ(text(missing.error()).rfind("E/S: ", 0), 0u);

  for (const auto& [name, bytes] : {std::pair{"params.h264", cat({kSc4, kSps, kSc4, kPps})},
                                    std::pair{"noise.h264", Bytes{1, 2, 3}}}) {
    auto r = AnnexBFile::open(write(name, bytes), 30);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(text(r.error()), "fuente de vídeo: el archivo no tiene slices H.264") << name;
  }
}

TEST_F(AnnexBFileTest, PlaysInALoopWithRisingTimestamps) {
  auto path = write("two.h264", cat({kSc4, kSps, kSc4, kPps, kSc4, kIdr, kSc4, kP}));
  for (auto [fps, interval] : {std::pair{0u, 1'000'000}, std::pair{1u, 1'000'000}, std::pair{30u, 33'333}}) {
    auto f = AnnexBFile::open(path, fps);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->frame_interval().count(), interval) << "fps " << fps;
    EXPECT_FALSE(f->keyframe_requester());
  }
  auto f = AnnexBFile::open(path, 30);
  ASSERT_TRUE(f.ok());
  for (std::uint64_t k = 0; k < 5; ++k) {
    auto n = f->next_frame();
    ASSERT_TRUE(std::holds_alternative<EncodedFrame>(n)) << k;
    const auto& fr = std::get<EncodedFrame>(n);
    EXPECT_EQ(fr.pts_us, 33'333 * k);
    EXPECT_EQ(fr.key, k % 2 == 0) << "the file starts over with its key unit";
  }
}

TEST(SyntheticH264Test, KeyFramesSizesAndDeterminism) {
  SyntheticH264 s(std::nullopt, 33ms, 1, 30);
  const Bytes key_prefix{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D};
  const Bytes delta_prefix{0, 0, 0, 1, 0x41};
  for (std::uint64_t n : {0ull, 1ull, 29ull, 30ull, 31ull, 60ull, 77ull}) {
    SCOPED_TRACE(n);
    const auto f = s.frame(n);
    const bool key = n % 30 == 0;
    EXPECT_EQ(f.key, key);
    EXPECT_EQ(f.pts_us, n * 33'000);
    const Bytes& prefix = key ? key_prefix : delta_prefix;
    ASSERT_GE(f.data.size(), prefix.size());
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), f.data.begin()));
    const std::size_t header = key ? 23 : 5;
    if (key) {
      EXPECT_GE(f.data.size(), 23u + 12000);
      EXPECT_LE(f.data.size(), 23u + 19999);
    } else {
      EXPECT_GE(f.data.size(), 805u);
      EXPECT_LE(f.data.size(), 4804u);
    }
    for (std::size_t i = header; i < f.data.size(); ++i) ASSERT_NE(f.data[i], 0) << "payload byte " << i;
    EXPECT_EQ(s.frame(n).data, f.data) << "same n, same bytes";
    // What it writes reads back as one unit of the same kind.
    auto units = split_annexb(f.data);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].key, key);
  }
  EXPECT_NE(s.frame(1).data, SyntheticH264(std::nullopt, 33ms, 2, 30).frame(1).data) << "the seed matters";
  SyntheticH264 only_first(std::nullopt, 33ms, 1, 0);
  EXPECT_TRUE(only_first.frame(0).key);
  EXPECT_FALSE(only_first.frame(30).key);
}

TEST(SyntheticH264Test, LimitEndsTheStreamForGood) {
  SyntheticH264 s(3, 33ms, 1, 30);
  for (std::uint64_t n = 0; n < 3; ++n) {
    auto f = s.next_frame();
    ASSERT_TRUE(std::holds_alternative<EncodedFrame>(f));
    EXPECT_EQ(std::get<EncodedFrame>(f).data, s.frame(n).data);
  }
  for (int again = 0; again < 3; ++again) EXPECT_TRUE(std::holds_alternative<EndOfStream>(s.next_frame()));
}

}  // namespace
}  // namespace varko::core
