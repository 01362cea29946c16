#include "../../src/ice/direct_udp.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace varko::transport::ice {
namespace {

TEST(SegmentRuns, EqualSizesGoTogetherAndAShorterOneEndsTheRun) {
  struct Row {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t max_segments;
    std::size_t max_bytes;
    std::vector<std::size_t> runs;  // datagrams per run
  } rows[] = {
      {"one size", {1400, 1400, 1400}, 64, 60000, {3}},
      {"a shorter last one joins", {1400, 1400, 900}, 64, 60000, {3}},
      {"a shorter one ends the run", {1400, 900, 1400, 1400}, 64, 60000, {2, 2}},
      {"a longer one starts a run", {900, 1400, 1400}, 64, 60000, {1, 2}},
      {"segment limit", {1200, 1200, 1200, 1200, 1200}, 2, 60000, {2, 2, 1}},
      {"byte limit", {1000, 1000, 1000, 1000}, 64, 2500, {2, 2}},
      {"empty", {}, 64, 60000, {}},
  };
  for (const auto& row : rows) {
    std::vector<Bytes> data;
    for (std::size_t s : row.sizes) data.emplace_back(s, 0x5a);
    std::vector<ByteView> views(data.begin(), data.end());
    std::array<SegmentRun, 16> out{};
    const std::size_t n = segment_runs(views, out, row.max_segments, row.max_bytes);
    std::vector<std::size_t> counts;
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i].first, next) << row.name;
      next += out[i].count;
      counts.push_back(out[i].count);
    }
    EXPECT_EQ(counts, row.runs) << row.name;
  }
}

TEST(SegmentRuns, StopsWhenTheOutputIsFull) {
  std::vector<Bytes> data;
  for (std::size_t s : {1400, 900, 1400, 900, 1400}) data.emplace_back(s, 1);
  std::vector<ByteView> views(data.begin(), data.end());
  std::array<SegmentRun, 2> out{};
  ASSERT_EQ(segment_runs(views, out, 64, 60000), 2u);
  EXPECT_EQ(out[1].first + out[1].count, 4u) << "the rest is left for the next call";
}

}  // namespace
}  // namespace varko::transport::ice
