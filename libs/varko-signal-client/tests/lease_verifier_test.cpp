#include "varko/signal/lease_verifier.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>

#include "varko/base/encoding.hpp"
#include "varko/proto/testing/service_key.hpp"

namespace varko::signal {
namespace {

using K = LeaseError::Kind;
constexpr std::uint64_t kNow = 1'700'000'000;

using proto::testing::ServiceKey;

const ServiceKey kRoot("root", 1);
const ServiceKey kSig("s1", 2);
const ServiceKey kStranger("s9", 9);

proto::Lease base_lease() {
  proto::Lease l;
  l.sid = "sess";
  l.org = "org";
  l.viewer = "dv_viewer";
  l.host = "dv_host";
  l.vfp = proto::Bytes(32, 1);
  l.hfp = proto::Bytes(32, 2);
  l.authz = "password";
  l.intent = "control";
  l.iat = kNow - 10;
  l.exp = kNow - 10 + 600;
  l.kid = kSig.kid;
  return l;
}

LeaseVerifier verifier(std::string dev_id) {
  auto ring = proto::KeyRing({kRoot.anchor()}).with_sig({kSig.anchor()});
  return LeaseVerifier(std::move(dev_id), std::make_shared<const SharedKeyRing>(std::move(ring)));
}

TEST(LeaseVerifier, ChecksInOrder) {
  struct Row {
    const char* name;
    std::function<void(proto::Lease&)> change;
    bool as_host;
    std::optional<K> expected;  // none: accepted
    const ServiceKey* by = &kSig;
  };
  const Row rows[] = {
      {"valid as host", [](proto::Lease&) {}, true, std::nullopt},
      {"valid as viewer", [](proto::Lease&) {}, false, std::nullopt},
      {"exp - iat = 600", [](proto::Lease& l) { l.exp = l.iat + 600; }, true, std::nullopt},
      {"exp - iat = 601", [](proto::Lease& l) { l.exp = l.iat + 601; }, true, K::Invalid},
      {"exp = iat", [](proto::Lease& l) { l.exp = l.iat; }, true, K::Invalid},
      {"iat = now + 300", [](proto::Lease& l) { l.iat = kNow + 300; l.exp = l.iat + 600; }, true, std::nullopt},
      {"iat = now + 301", [](proto::Lease& l) { l.iat = kNow + 301; l.exp = l.iat + 600; }, true, K::NotYetValid},
      {"abs_exp = iat", [](proto::Lease& l) { l.abs_exp = l.iat; }, true, K::Invalid},
      {"abs_exp = now", [](proto::Lease& l) { l.abs_exp = kNow; }, true, K::AbsExpired},
      {"abs_exp = now + 1", [](proto::Lease& l) { l.abs_exp = kNow + 1; }, true, std::nullopt},
      {"exp = now", [](proto::Lease& l) { l.iat = kNow - 600; l.exp = kNow; }, true, K::Expired},
      {"unknown authz", [](proto::Lease& l) { l.authz = "admin"; }, true, K::Invalid},
      {"unknown intent", [](proto::Lease& l) { l.intent = "all"; }, true, K::Invalid},
      // The role is checked before the values.
      {"other host", [](proto::Lease& l) { l.host = "dv_other"; l.authz = "admin"; }, true, K::WrongDevice},
      {"unknown key", [](proto::Lease& l) { l.kid = kStranger.kid; }, true, K::Token, &kStranger},
  };
  for (const auto& row : rows) {
    proto::Lease lease = base_lease();
    row.change(lease);
    auto v = verifier(row.as_host ? "dv_host" : "dv_viewer");
    auto result = v.verify(row.by->seal(lease), row.as_host, kNow);
    if (!row.expected) {
      ASSERT_TRUE(result.ok()) << row.name << ": " << text(result.error());
      EXPECT_EQ(*result, lease) << row.name;
    } else {
      ASSERT_FALSE(result.ok()) << row.name;
      EXPECT_EQ(result.error().kind, *row.expected) << row.name << ": " << text(result.error());
    }
  }
}

TEST(LeaseVerifier, ErrorTexts) {
  auto v = verifier("dv_viewer");
  auto wrong = v.verify(kSig.seal(base_lease()), true, kNow);
  EXPECT_EQ(text(wrong.error()), "el lease es para otro equipo");
  proto::Lease future = base_lease();
  future.iat = kNow + 301;
  future.exp = future.iat + 1;
  EXPECT_EQ(text(v.verify(kSig.seal(future), false, kNow).error()), "lease emitido en el futuro");
  // A failure of the signature check prints the key ring's own text.
  proto::Bytes sealed = kSig.seal(base_lease());
  sealed.back() ^= 1;
  auto bad = v.verify(sealed, false, kNow);
  EXPECT_EQ(bad.error().kind, K::Token);
  EXPECT_EQ(text(bad.error()), "firma no válida");
}

TEST(LeaseVerifier, NowNearTheEndOfTimeSaturates) {
  proto::Lease lease = base_lease();
  lease.iat = UINT64_MAX - 600;
  lease.exp = UINT64_MAX;
  auto v = verifier("dv_host");
  EXPECT_TRUE(v.verify(kSig.seal(lease), true, UINT64_MAX - 100).ok());
}

// Every field of the lease, each changed alone: a renewal may move only its
// times and its sealing key.
TEST(SameSession, OnlyTimesAndKidMayChange) {
  const proto::Lease current = base_lease();
  std::size_t fields = 0;
  std::apply(
      [&](const auto&... f) {
        auto check = [&](const auto& field) {
          ++fields;
          proto::Lease renewal = current;
          auto& value = renewal.*(field.member);
          using V = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<V, bool>) {
            value = !value;
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            value += 1;
          } else if constexpr (std::is_same_v<V, std::string>) {
            value += "x";
          } else {
            static_assert(std::is_same_v<V, proto::Bytes>, "a lease field of a new type: change it here");
            value.at(0) ^= 1;
          }
          const bool may_change = field.name == "iat" || field.name == "exp" || field.name == "kid";
          EXPECT_EQ(same_session(current, renewal), may_change) << field.name;
        };
        (check(f), ...);
      },
      proto::Lease::fields());
  EXPECT_EQ(fields, 20u);
  proto::Lease later = current;
  later.iat += 60;
  later.exp += 60;
  later.kid = "s2";
  EXPECT_TRUE(same_session(current, later)) << "the three together";
}

TEST(AuthzMode, MapsTheFourWords) {
  EXPECT_EQ(authz_mode("manual"), AuthzMode::Manual);
  EXPECT_EQ(authz_mode("code"), AuthzMode::Code);
  EXPECT_EQ(authz_mode("password"), AuthzMode::Password);
  EXPECT_EQ(authz_mode("org_policy"), AuthzMode::OrgPolicy);
  EXPECT_EQ(authz_mode("Manual"), std::nullopt);
}

}  // namespace
}  // namespace varko::signal
