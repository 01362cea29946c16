// Pairing by code against the stand-in service over real TLS on loopback:
// the whole road with the service's own answers (a code, its claim by an
// organisation, the confirmation with a local grant), then the accept
// path's edge cases with canned answers.
#include <gtest/gtest.h>

#include "stand_in.hpp"
#include "varko/api/pairing.hpp"

namespace varko::api {
namespace {

class Pairing : public testing::StandIn {
 protected:
  std::size_t requests_to(std::string_view target, std::size_t from = 0) {
    std::size_t n = 0;
    auto seen = svc_->seen();
    for (std::size_t i = from; i < seen.size(); ++i) n += seen[i].target == target ? 1 : 0;
    return n;
  }
};

TEST_F(Pairing, CodeClaimAndConfirmationWithTheService) {
  register_with_service();
  auto issued = run(client_->pairing_code());
  ASSERT_TRUE(issued.ok()) << text(issued.error());
  EXPECT_EQ(issued->exp, static_cast<std::uint64_t>(testing::kWallStart) + issued->ttl_s);
  auto seen = svc_->seen();
  EXPECT_EQ(seen.back().body, "{}");
  EXPECT_EQ(seen.back().content_type, "application/json");
  EXPECT_EQ(seen.back().authorization, "");
  EXPECT_FALSE(seen.back().pop.empty());

  auto waiting = run(client_->pairing_state());
  ASSERT_TRUE(waiting.ok()) << text(waiting.error());
  EXPECT_EQ(waiting->state, "waiting");
  EXPECT_EQ(waiting->exp, issued->exp);
  EXPECT_EQ(waiting->grant_org, "");

  // Not claimed yet: refused here, the accept call is never made.
  auto early = run(client_->pairing_accept("o1"));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind, ApiError::Kind::Enroll);
  EXPECT_EQ(code(early.error().enroll), "pairing_not_claimed");

  EXPECT_FALSE(svc_->claim_pairing("000000x", "o1", "Org Uno", "ana@example.test"));
  ASSERT_TRUE(svc_->claim_pairing(issued->code, "o1", "Org Uno", "ana@example.test"));
  auto claimed = run(client_->pairing_state());
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(claimed->state, "claimed");
  EXPECT_EQ(claimed->grant_org, "o1");
  EXPECT_EQ(claimed->org_name, "Org Uno");
  EXPECT_EQ(claimed->by, "ana@example.test");
  EXPECT_FALSE(claimed->grant_nonce.empty());

  auto other = run(client_->pairing_accept("o2"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(code(other.error().enroll), "pairing_changed");
  EXPECT_EQ(requests_to("/v1/devices/pairing/accept"), 0u);

  auto paired = run(client_->pairing_accept("o1"));
  ASSERT_TRUE(paired.ok()) << text(paired.error());
  EXPECT_EQ(paired->org, "o1");
  EXPECT_EQ(paired->org_name, "Org Uno");
  EXPECT_FALSE(paired->transferred);
  EXPECT_EQ(requests_to("/v1/devices/pairing/accept"), 1u);
  svc_->with_state([&](service::State& st) {
    EXPECT_EQ(st.devices[key_->dev_id()].org, "o1");
    EXPECT_TRUE(st.devices[key_->dev_id()].unattended);
  });
  // The code is used up.
  auto after = run(client_->pairing_state());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->state, "expired");
  EXPECT_TRUE(run(client_->pairing_reject()).ok());
}

TEST_F(Pairing, CodeExpiresWithTheServicesClock) {
  register_with_service();
  auto issued = run(client_->pairing_code());
  ASSERT_TRUE(issued.ok());
  wall_ += static_cast<std::int64_t>(issued->ttl_s);
  EXPECT_FALSE(svc_->claim_pairing(issued->code, "o1", "Org Uno", "ana@example.test"));
  auto st = run(client_->pairing_state());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->state, "expired");
}

TEST_F(Pairing, AcceptAnswers) {
  register_with_service();
  const std::string claim = R"({"state":"claimed","grant_org":"o1","grant_nonce":"g"})";
  const std::string nonce_refused = R"({"error":"grant_nonce_invalid"})";
  struct Row {
    const char* name;
    std::vector<service::Canned> answers;
    std::size_t requests;
    std::optional<ApiError::Kind> kind;
    std::string_view answer_code;  // of an enrolment refusal
  };
  std::vector<Row> rows = {
      {"accepted", {canned(200, claim), canned(200, R"({"org":"o1","org_name":"Uno","transferred":true,"x":1})")}, 2,
       std::nullopt, ""},
      {"nonce refused three times",
       {canned(200, claim), canned(409, nonce_refused), canned(200, claim), canned(409, nonce_refused),
        canned(200, claim), canned(409, nonce_refused)},
       6, ApiError::Kind::NonceRejected, ""},
      {"nonce refused twice, then accepted",
       {canned(200, claim), canned(409, nonce_refused), canned(200, claim), canned(409, nonce_refused),
        canned(200, claim), canned(201, R"({"org":"o1"})")},
       6, std::nullopt, ""},
      {"role forbidden", {canned(200, claim), canned(403, R"({"error":"role_forbidden"})")}, 2, ApiError::Kind::Enroll,
       "role_forbidden"},
      {"code no longer claimed", {canned(200, claim), canned(409, R"({"error":"pairing_not_claimed"})")}, 2,
       ApiError::Kind::Enroll, "pairing_not_claimed"},
      {"grant refused", {canned(200, claim), canned(403, R"({"error":"invalid_local_grant"})")}, 2,
       ApiError::Kind::Enroll, "invalid_local_grant"},
      {"2xx without org", {canned(200, claim), canned(200, R"({"org_name":"Uno"})")}, 2, ApiError::Kind::BadResponse,
       ""},
      {"other refusal", {canned(200, claim), canned(403, R"({"error":"otra"})")}, 2, ApiError::Kind::ServerStatus, ""},
      {"unavailable", {canned(200, claim), canned(503, "")}, 2, ApiError::Kind::Unavailable, ""},
      {"redirect", {canned(200, claim), canned(302, "")}, 2, ApiError::Kind::ServerStatus, ""},
      {"still waiting", {canned(200, R"({"state":"waiting","exp":5})")}, 1, ApiError::Kind::Enroll,
       "pairing_not_claimed"},
      {"claimed by another organisation", {canned(200, R"({"state":"claimed","grant_org":"o2"})")}, 1,
       ApiError::Kind::Enroll, "pairing_changed"},
      {"status without state", {canned(200, R"({"grant_org":"o1"})")}, 1, ApiError::Kind::BadResponse, ""},
      {"status with a wrong type", {canned(200, R"({"state":"claimed","exp":"x"})")}, 1, ApiError::Kind::BadResponse,
       ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_->with_faults([](service::Faults& f) { f.fixed_nonce = "n"; });
    client_->put_nonce("n");
    std::size_t before = svc_->seen().size();
    for (auto& a : row.answers) svc_->push_canned(std::move(a));
    auto r = run(client_->pairing_accept("o1"));
    EXPECT_EQ(svc_->seen().size() - before, row.requests);
    if (!row.kind) {
      ASSERT_TRUE(r.ok()) << text(r.error());
      EXPECT_EQ(r->org, "o1");
      auto seen = svc_->seen();
      EXPECT_EQ(seen[before].target, "/v1/devices/pairing/status");
      EXPECT_EQ(seen[before + 1].target, "/v1/devices/pairing/accept");
      auto sent = *json::parse(seen.back().body);
      auto grant = proto::cose::Parsed::parse(*base64url_decode(sent.find("local_grant")->as_string()),
                                              proto::cose::kAlgEs256);
      ASSERT_TRUE(grant.ok());
      auto claims = grant->claims<proto::LocalGrant>();
      ASSERT_TRUE(claims.ok());
      EXPECT_EQ(claims->org, "o1");
      EXPECT_EQ(claims->nonce, "g");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, *row.kind) << text(r.error());
    if (!row.answer_code.empty()) EXPECT_EQ(code(r.error().enroll), row.answer_code);
  }
}

TEST_F(Pairing, StatusMembersDefaultToEmpty) {
  register_with_service();
  svc_->with_faults([](service::Faults& f) { f.fixed_nonce = "n"; });
  client_->put_nonce("n");
  svc_->push_canned(canned(200, R"({"state":"claimed"})"));
  auto st = run(client_->pairing_state());
  ASSERT_TRUE(st.ok()) << text(st.error());
  EXPECT_EQ(st->state, "claimed");
  EXPECT_EQ(st->grant_org + st->grant_nonce + st->org_name + st->by, "");
  EXPECT_EQ(st->exp, 0u);
}

}  // namespace
}  // namespace varko::api
