// Requests, proofs of possession, nonces, server time and errors against the
// stand-in service over real TLS on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "varko/rt/testing/eventually.hpp"
#include "stand_in.hpp"
#include "varko/api/http_date.hpp"

namespace varko::api {
namespace {

using testing::kWallStart;

class Send : public testing::StandIn {};

TEST_F(Send, UnauthorisedCallLeavesTheSlotAloneAndReturnsUseNonceAsAnAnswer) {
  client_->put_nonce("guardado");
  svc_->with_faults([](service::Faults& f) { f.fixed_nonce = "del-servidor"; });
  svc_->push_canned(canned(401, R"({"error":"use_nonce"})"));
  auto r = run(client_->send(get("/v1/cualquiera", Auth::none())));
  ASSERT_TRUE(r.ok()) << text(r.error());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->code(), "use_nonce");
  auto seen = svc_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].pop.empty());
  EXPECT_TRUE(seen[0].authorization.empty());
  EXPECT_EQ(client_->take_nonce(), "del-servidor");  // the answer's nonce is still stored
}

// The nonce and clock retries of `send`: which answers lead to one more
// request, with which nonce, and what comes back.
TEST_F(Send, RetryRules) {
  auto date = [](std::int64_t skew) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Date", format_http_date(static_cast<std::uint64_t>(kWallStart + skew))}};
  };
  struct Row {
    const char* name;
    std::vector<service::Canned> answers;
    std::optional<std::string> slot;  // the nonce waiting before the call
    std::size_t requests;
    std::optional<ApiError::Kind> error;
    unsigned status;  // when no error
    std::vector<std::string> nonces;  // in the proofs, in order
  };
  const std::string fixed = "n-fijo";
  std::vector<Row> rows = {
      {"use_nonce, then success",
       {canned(401, R"({"error":"use_nonce"})"), canned(200)}, std::nullopt, 2, std::nullopt, 200, {"", fixed}},
      {"use_nonce twice", {canned(401, R"({"error":"use_nonce"})"), canned(401, R"({"error":"use_nonce"})")},
       std::nullopt, 2, ApiError::Kind::NonceRejected, 0, {"", fixed}},
      {"use_nonce without a new nonce", {canned(401, R"({"error":"use_nonce"})", false)}, std::nullopt, 1,
       ApiError::Kind::NonceRejected, 0, {""}},
      {"pop_invalid, clock moved 59 s",
       {canned(401, R"({"error":"pop_invalid"})", false, date(59))}, "n1", 1, std::nullopt, 401, {"n1"}},
      {"pop_invalid, clock moved 60 s",
       {canned(401, R"({"error":"pop_invalid"})", false, date(60)), canned(200)}, "n1", 2, std::nullopt, 200,
       {"n1", "n1"}},
      {"pop_invalid, clock moved -60 s",
       {canned(401, R"({"error":"pop_invalid"})", false, date(-60)), canned(200)}, "n1", 2, std::nullopt, 200,
       {"n1", "n1"}},
      {"pop_invalid, clock moved, no nonce anywhere",
       {canned(401, R"({"error":"pop_invalid"})", false, date(60))}, std::nullopt, 1, std::nullopt, 401, {""}},
      {"pop_invalid twice: the second answer comes back",
       {canned(401, R"({"error":"pop_invalid"})", false, date(60)),
        canned(401, R"({"error":"pop_invalid"})", false, date(200))},
       "n1", 2, std::nullopt, 401, {"n1", "n1"}},
      {"other 401 code", {canned(401, R"({"error":"invalid_token"})")}, "n1", 1, std::nullopt, 401, {"n1"}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    client_->observe_server_time(kWallStart);  // offset 0
    (void)client_->take_nonce();
    if (row.slot) client_->put_nonce(*row.slot);
    std::size_t before = svc_->seen().size();
    svc_->with_faults([&](service::Faults& f) { f.fixed_nonce = fixed; });
    for (auto& a : row.answers) svc_->push_canned(std::move(a));
    auto r = run(client_->send(get("/v1/prueba?x=1")));
    auto seen = svc_->seen();
    ASSERT_EQ(seen.size() - before, row.requests);
    if (row.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, *row.error);
    } else {
      ASSERT_TRUE(r.ok()) << text(r.error());
      EXPECT_EQ(r->status, row.status);
    }
    for (std::size_t i = 0; i < row.nonces.size(); ++i) {
      auto claims = proof_of(seen[before + i]);
      EXPECT_EQ(claims.nonce, row.nonces[i]) << "request " << i;
      EXPECT_EQ(claims.htu, "/v1/prueba");  // without the query
      EXPECT_EQ(claims.htm, "GET");
      EXPECT_EQ(seen[before + i].target, "/v1/prueba?x=1");
    }
    svc_->with_faults([](service::Faults& f) { f.canned.clear(); });
  }
  EXPECT_EQ(text(ApiError::of(ApiError::Kind::NonceRejected)), "el servidor rechazó el nonce dos veces");
}

TEST_F(Send, StoredNonceFeedsTheNextProofOrStopsIt) {
  // An empty VK-Nonce is stored as it is.
  svc_->with_faults([](service::Faults& f) { f.fixed_nonce = ""; });
  ASSERT_TRUE(run(client_->send(get("/v1/a", Auth::none()))).ok());
  svc_->with_faults([](service::Faults& f) { f.fixed_nonce = std::string(513, 'n'); });
  ASSERT_TRUE(run(client_->send(get("/v1/b"))).ok());
  EXPECT_EQ(proof_of(svc_->seen().back()).nonce, "");
  // The 513-character nonce that answer brought cannot go in a proof:
  // the next authorised request fails before anything is sent.
  std::size_t before = svc_->seen().size();
  auto r = run(client_->send(get("/v1/c")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiError::Kind::Device);
  EXPECT_EQ(svc_->seen().size(), before);
  // A tab is kept (visible ASCII and tabs), and then refused by the proof.
  svc_->with_faults([](service::Faults& f) { f.fixed_nonce = "a\tb"; });
  ASSERT_TRUE(run(client_->send(get("/v1/d", Auth::none()))).ok());
  auto tab = run(client_->send(get("/v1/e")));
  ASSERT_FALSE(tab.ok());
  EXPECT_EQ(tab.error().kind, ApiError::Kind::Device);
}

TEST_F(Send, DateTeachesTheServerTime) {
  svc_->with_faults([](service::Faults& f) { f.date_skew = 30; });
  ASSERT_TRUE(run(client_->send(get("/v1/a", Auth::none()))).ok());
  EXPECT_EQ(client_->offset(), 30);
  EXPECT_EQ(client_->server_now(), static_cast<std::uint64_t>(kWallStart + 30));
  // An answer whose Date does not parse leaves the offset.
  svc_->push_canned(canned(200, "{}", true, {{"Date", "mañana"}}));
  ASSERT_TRUE(run(client_->send(get("/v1/b", Auth::none()))).ok());
  EXPECT_EQ(client_->offset(), 30);
  // A system clock before 1970 counts as 0; the result never goes below 0.
  wall_ = -100;
  client_->observe_server_time(0);
  EXPECT_EQ(client_->server_now(), 0u);
}

TEST_F(Send, StatusErrors) {
  struct Row {
    const char* name;
    service::Canned answer;
    ApiError::Kind kind;
    std::optional<std::uint64_t> retry;
    std::string text;
  };
  std::vector<Row> rows = {
      {"503 120 s", canned(503, "{}", true, {{"Retry-After", "120"}}), ApiError::Kind::Unavailable, 120,
       "servicio no disponible; reintentar en 120 s"},
      {"503 +5", canned(503, "{}", true, {{"Retry-After", "+5"}}), ApiError::Kind::Unavailable, 5, ""},
      {"503 date", canned(503, "{}", true, {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
       ApiError::Kind::Unavailable, std::nullopt, ""},
      {"503 -5", canned(503, "{}", true, {{"Retry-After", "-5"}}), ApiError::Kind::Unavailable, std::nullopt, ""},
      {"429 like 503", canned(429, "{}", true, {{"Retry-After", "7"}}), ApiError::Kind::Unavailable, 7, ""},
      {"503 with an error member", canned(503, R"({"error":"maintenance"})"), ApiError::Kind::Unavailable,
       std::nullopt, ""},
      {"404 HTML", canned(404, "<html><body>no</body></html>"), ApiError::Kind::ServerStatus, std::nullopt,
       "el servidor respondió 404: "},
      {"409 code", canned(409, R"({"error":"conflict_x","detail":1})"), ApiError::Kind::ServerStatus,
       std::nullopt, "el servidor respondió 409: conflict_x"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_->push_canned(std::move(row.answer));
    auto r = run(client_->send(get("/v1/x", Auth::none())));
    ASSERT_TRUE(r.ok());
    auto e = std::move(*r).ok();
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, row.kind);
    if (row.kind == ApiError::Kind::Unavailable) {
      EXPECT_EQ(e.error().retry_after, row.retry);
    }
    if (!row.text.empty()) {
      EXPECT_EQ(text(e.error()), row.text);
    }
    if (row.kind == ApiError::Kind::ServerStatus && row.text.find("404") != std::string::npos) {
      EXPECT_TRUE(e.error().body.is(json::Value::Kind::Null));
      EXPECT_EQ(e.error().code, "");
    }
  }
}

TEST_F(Send, RedirectIsReturnedNotFollowed) {
  auto other = service::HttpsServer::start(rt_.executor());
  svc_->push_canned(canned(302, "", true, {{"Location", other->origin() + "/v1/robar"}}));
  auto r = run(client_->send(get("/v1/x")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  auto e = std::move(*r).ok();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, ApiError::Kind::ServerStatus);
  EXPECT_EQ(e.error().status, 302);
  EXPECT_EQ(other->requests(), 0u);
  rt_.block_on(other->stop());
}

TEST_F(Send, OnlyHttpsIsSpoken) {
  // Capital letters pass the construction, but the HTTP layer speaks https only.
  auto c = make_client("HTTP://127.0.0.1:" + std::to_string(svc_->server().port()));
  auto r = run(c->send(get("/v1/x", Auth::none())));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
  EXPECT_EQ(text(r.error()).rfind("red: ", 0), 0u);
  EXPECT_TRUE(svc_->seen().empty());
}

TEST_F(Send, ConnectionIsKeptAliveAcrossRequests) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(client_->send(get("/v1/x", Auth::none()))).ok());
  EXPECT_EQ(svc_->server().open_connections(), 1u);
  EXPECT_EQ(svc_->server().requests(), 3u);
}

// TCP sockets to `port` still open on this side: established, or in
// CLOSE-WAIT (the peer closed, this side has not).
std::size_t open_to(std::uint16_t port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  std::size_t n = 0;
  char remote[16];
  for (; std::getline(table, line);) {
    unsigned state = 0;
    unsigned remote_port = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %15[0-9A-F]:%x %x", remote, &remote_port, &state) != 3) continue;
    if (remote_port == port && (state == 0x01 || state == 0x08)) ++n;
  }
  return n;
}

// A kept connection whose server goes away is closed at once, not left half
// closed until the next request would find it.
TEST_F(Send, KeptConnectionClosesWhenTheServerGoes) {
  ASSERT_TRUE(run(client_->send(get("/v1/x", Auth::none()))).ok());
  ASSERT_EQ(svc_->server().open_connections(), 1u);
  const std::string url = svc_->api_url();
  const auto port = static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
  ASSERT_EQ(open_to(port), 1u);
  run(svc_->stop());
  EXPECT_TRUE(rt::testing::eventually([&] { return open_to(port) == 0; })) << open_to(port) << " still open";
}

// A request written on a kept-alive connection is never sent again, even when
// the connection closes before any answer: the service may have acted on it.
// A kept-alive connection the service closed while it was idle is not used.
TEST_F(Send, KeptAliveConnectionsCarryEachRequestOnce) {
  ASSERT_TRUE(run(client_->send(get("/v1/x", Auth::none()))).ok());
  svc_->push_canned(canned(0, ""));
  auto unanswered = run(client_->send(get("/v1/y", Auth::none())));
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error().kind, ApiError::Kind::Network);
  EXPECT_EQ(svc_->seen().size(), 2u) << "sent once";

  auto closing = canned(200, "{}");
  closing.headers.emplace_back(std::string(service::kCloseAfter), "1");
  svc_->push_canned(closing);
  ASSERT_TRUE(run(client_->send(get("/v1/z", Auth::none()))).ok());
  ASSERT_TRUE(rt::testing::eventually([&] { return svc_->server().open_connections() == 0; }));
  EXPECT_TRUE(run(client_->send(get("/v1/w", Auth::none()))).ok()) << "a new connection, not the closed one";
  EXPECT_EQ(svc_->seen().size(), 4u);
}

// One client shared by many tasks at once: every request is answered, and the
// connections they opened are kept for the next ones.
TEST_F(Send, ManyTasksShareOneClient) {
  constexpr int kTasks = 8;
  auto one = [](std::shared_ptr<ApiClient> c, int i) -> rt::Task<std::optional<Result<Resp, ApiError>>> {
    co_return co_await c->send(get("/v1/a" + std::to_string(i), Auth::none()));
  };
  std::vector<std::future<std::optional<Result<Resp, ApiError>>>> pending;
  for (int i = 0; i < kTasks; ++i) {
    pending.push_back(boost::asio::co_spawn(rt_.context(), one(client_, i), boost::asio::use_future));
  }
  for (auto& p : pending) {
    auto r = *p.get();
    ASSERT_TRUE(r.ok()) << text(r.error());
    EXPECT_EQ(r->status, 404);
  }
  EXPECT_EQ(svc_->seen().size(), static_cast<std::size_t>(kTasks));
  std::size_t opened = svc_->server().open_connections();
  EXPECT_GE(opened, 1u);
  EXPECT_LE(opened, static_cast<std::size_t>(kTasks));
  ASSERT_TRUE(run(client_->send(get("/v1/otra", Auth::none()))).ok());
  EXPECT_EQ(svc_->server().open_connections(), opened);  // reused, none added
}

TEST_F(Send, DeadlineCoversTheWholeAnswer) {
  svc_->push_canned(service::Canned{200, "{}", {}, true, /*hang=*/true});
  auto wrapped = [](std::shared_ptr<ApiClient> c) -> rt::Task<std::optional<Result<Resp, ApiError>>> {
    co_return co_await c->send(get("/v1/lento", Auth::none()));
  };
  auto pending = boost::asio::co_spawn(rt_.context(), wrapped(client_), boost::asio::use_future);
  // Wait until the request is at the service, then let 30 s pass on the client's clock.
  ASSERT_TRUE(rt::testing::eventually([&] { return !svc_->seen().empty(); })) << "the request never reached the service";
  clock_->advance(std::chrono::seconds(29));
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock_->advance(std::chrono::seconds(1));
  auto r = *pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
  EXPECT_EQ(text(r.error()), "red: la petición no terminó en 30 s");
  EXPECT_EQ(clock_->sleepers(), 0u);
}

TEST_F(Send, AnswerBodyIsCapped) {
  svc_->push_canned(canned(200, std::string(kMaxResponseBody + 1, 'x')));
  auto r = run(client_->send(get("/v1/grande", Auth::none())));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
  svc_->push_canned(canned(200, std::string(kMaxResponseBody, 'x')));
  EXPECT_TRUE(run(client_->send(get("/v1/grande", Auth::none()))).ok());
}

// The pins of the service's TLS: any of the three accepted; another key is a
// Pin error however the HTTP layer wraps it; an expired pinned certificate is
// reported as the certificate's fault, not as the pin.
TEST_F(Send, PinnedServerKeys) {
  tls::Sha256 other{};
  other.fill(7);
  auto leaf_pin = svc_->server().leaf().spki;
  for (const auto& pins : {tls::PinSet{{other, leaf_pin}, other}, tls::PinSet{{other, other}, leaf_pin}}) {
    auto c = make_client(svc_->api_url(), pins);
    EXPECT_TRUE(run(c->send(get("/v1/x", Auth::none()))).ok());
  }
  auto c = make_client(svc_->api_url(), tls::PinSet{{other, other}, other});
  auto r = run(c->send(get("/v1/x", Auth::none())));
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().kind, ApiError::Kind::Pin);
  EXPECT_EQ(r.error().pin.host, "127.0.0.1");
  EXPECT_EQ(r.error().pin.spki, tls::pin_text(leaf_pin));
  EXPECT_EQ(r.error().pin.spki.size(), 44u);
  EXPECT_EQ(text(r.error()), "el certificado de 127.0.0.1 no lleva una clave pinneada (SPKI sha256 " +
                                 tls::pin_text(leaf_pin) + ")");

  auto key = tls::testing::new_key();
  tls::testing::LeafOptions expired;
  expired.key = key.get();
  expired.not_before = std::chrono::hours(-48);
  expired.not_after = std::chrono::hours(-1);
  auto old = svc_->server().ca().issue(expired);
  svc_->server().set_leaf(old);
  auto c2 = make_client(svc_->api_url(), tls::PinSet{{old.spki, old.spki}, old.spki});
  auto r2 = run(c2->send(get("/v1/x", Auth::none())));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind, ApiError::Kind::Network);
  EXPECT_NE(text(r2.error()).find("TLS con 127.0.0.1"), std::string::npos) << text(r2.error());
}

}  // namespace
}  // namespace varko::api
