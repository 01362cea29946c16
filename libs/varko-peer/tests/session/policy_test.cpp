#include "varko/peer/policy.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace varko::peer {
namespace {

constexpr std::string_view kDev = "dv_aaaaaaaaaaaaaaaaaaaaaaaaaa";

proto::Lease lease() {
  proto::Lease l;
  l.sid = "s1";
  l.org = "org";
  l.viewer = "dv_bbbbbbbbbbbbbbbbbbbbbbbbbb";
  l.host = std::string(kDev);
  l.authz = "password";
  l.intent = "control";
  l.iat = 100;
  l.exp = 400;
  l.abs_exp = 1000;
  l.file_mb = 10;
  l.mon = 2;
  l.wm = true;
  l.clipboard = true;
  l.kid = "k1";
  return l;
}

TEST(SessionPolicy, FromLease) {
  auto p = SessionPolicy::from_lease(lease(), kDev);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (SessionPolicy{"s1", Authz::Password, Intent::Control, 100, 400, 1000, 10, 2, true, true, false}));

  struct Case {
    const char* name;
    void (*change)(proto::Lease&);
    PolicyError error;
  } cases[] = {
      {"host in other letter case", [](proto::Lease& l) { l.host = "DV_aaaaaaaaaaaaaaaaaaaaaaaaaa"; }, PolicyError::OtherHost},
      {"host a prefix", [](proto::Lease& l) { l.host.pop_back(); }, PolicyError::OtherHost},
      {"capital authz", [](proto::Lease& l) { l.authz = "Password"; }, PolicyError::UnknownAuthz},
      {"wrong host and authz", [](proto::Lease& l) { l.host = "x"; l.authz = "?"; }, PolicyError::OtherHost},
      {"unknown intent", [](proto::Lease& l) { l.intent = "admin"; }, PolicyError::UnknownIntent},
  };
  for (const auto& c : cases) {
    auto l = lease();
    c.change(l);
    auto r = SessionPolicy::from_lease(l, kDev);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(text(PolicyError::OlderRenewal), "renovación más antigua que el lease vigente");
}

Monitor mon(std::uint32_t id, bool primary = false, std::int32_t x = 0) { return {id, x, 0, 800, 600, 100, primary}; }

TEST(SessionPolicy, ExposedMonitors) {
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::vector<Monitor> given;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"empty", 0, {}, {}},
      {"primary first then by id", 0, {mon(3), mon(1, true), mon(2)}, {1, 2, 3}},
      {"repeated primary id", 0, {mon(1, true), mon(1)}, {1}},
      {"repeat not adjacent after sorting", 0, {mon(2, true), mon(1), mon(2)}, {2, 1}},
      {"cap 1 keeps the primary", 1, {mon(1), mon(5, true)}, {5}},
      {"cap 1 without primary keeps the lowest id", 1, {mon(7), mon(4)}, {4}},
      {"cap 15", 15, std::vector<Monitor>(20, mon(0)), {0}},
  };
  for (auto& c : cases) {
    SessionPolicy p;
    p.mon = c.cap;
    auto out = p.exposed_monitors(c.given);
    std::vector<std::uint32_t> ids;
    for (const auto& m : out) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  // The cap: 1..15 as given, 0 and everything above 15 mean 16.
  std::vector<Monitor> many;
  for (std::uint32_t i = 0; i < 20; ++i) many.push_back(mon(i));
  for (auto [cap, kept] : {std::pair<std::uint64_t, std::size_t>{0, 16}, {1, 1}, {15, 15}, {16, 16}, {1000, 16}}) {
    SessionPolicy p;
    p.mon = cap;
    EXPECT_EQ(p.exposed_monitors(many).size(), kept) << "mon " << cap;
  }
  // The primary entry is the one kept when an id repeats.
  SessionPolicy p;
  auto out = p.exposed_monitors(std::vector{mon(1, false, 10), mon(1, true, 20)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x, 20);
}

TEST(FileQuota, Consume) {
  using K = QuotaStep::Kind;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Step {
    std::uint64_t bytes;
    QuotaStep step;
    std::uint64_t used;
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::vector<Step> steps;
  } cases[] = {
      {"limit 1000",
       1000,
       {{799, {K::Within, 0, 0}, 799},
        {1, {K::Warning, 800, 1000}, 800},
        {200, {K::Within, 0, 0}, 1000},
        {1, {K::Exceeded, 1000, 1000}, 1000}}},
      {"straight to the limit warns", 1000, {{1000, {K::Warning, 1000, 1000}, 1000}}},
      {"warning only once", 1000, {{900, {K::Warning, 900, 1000}, 900}, {50, {K::Within, 0, 0}, 950}}},
      {"refused whole", 1000, {{1001, {K::Exceeded, 0, 1000}, 0}, {10, {K::Within, 0, 0}, 10}}},
      {"saturates near the top", kMax, {{kMax - 1, {K::Warning, kMax - 1, kMax}, kMax - 1}, {2, {K::Within, 0, 0}, kMax}}},
      {"no budget", std::nullopt, {{kMax, {K::Within, 0, 0}, kMax}, {5, {K::Within, 0, 0}, kMax}}},
  };
  for (const auto& c : cases) {
    auto q = FileQuota::with_limit(c.limit);
    int i = 0;
    for (const auto& s : c.steps) {
      EXPECT_EQ(q.consume(s.bytes), s.step) << c.name << " step " << i;
      EXPECT_EQ(q.used(), s.used) << c.name << " step " << i;
      ++i;
    }
  }
}

TEST(FileQuota, LimitFromFileMb) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t file_mb;
    std::optional<std::uint64_t> limit;
  } cases[] = {{0, std::nullopt}, {1, kMiB}, {10, 10 * kMiB}, {17592186044415, 17592186044415 * kMiB},
               {17592186044416, kMax}, {kMax, kMax}};
  for (const auto& c : cases) EXPECT_EQ(FileQuota(c.file_mb).limit(), c.limit) << c.file_mb;

  // A renewal moves the limit; the count and the warning stay.
  FileQuota q(1);
  EXPECT_EQ(q.consume(900000).kind, QuotaStep::Kind::Warning);
  q.set_file_mb(2);
  EXPECT_EQ(q.used(), 900000u);
  EXPECT_EQ(q.consume(1000000), QuotaStep::within());
  q.set_file_mb(0);
  EXPECT_EQ(q.remaining(), std::nullopt);
  q.set_file_mb(1);
  EXPECT_EQ(q.remaining(), 0u);
}

}  // namespace
}  // namespace varko::peer
