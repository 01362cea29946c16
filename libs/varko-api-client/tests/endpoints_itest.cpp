// Login tokens, registration, unattended access and the pass-through against
// the stand-in service over real TLS on loopback: first the whole road with
// the service's own answers, then the edge cases with canned answers.
#include <gtest/gtest.h>

#include "stand_in.hpp"
#include "varko/api/device.hpp"
#include "varko/api/identity.hpp"
#include "varko/api/unattended.hpp"
#include "varko/device/proof.hpp"

namespace varko::api {
namespace {

class Endpoints : public testing::StandIn {
 protected:
  DeviceInfo info() {
    DeviceInfo i;
    i.platform = Platform::Linux;
    i.fp = *json::parse(R"({"z":1,"a":"b"})");
    i.build = BuildInfo{"0.1.0", "abc123", "dev"};
    i.machine.hostname = "equipo-1";
    return i;
  }
  identity::Session session(std::string token, std::optional<std::string> dev = std::nullopt) {
    identity::Session s;
    s.access_token = SecretBytes(std::string_view(token));
    s.dev_id = std::move(dev);
    return s;
  }
  json::Value body_of(const service::Seen& s) { return *json::parse(s.body); }
};

TEST_F(Endpoints, WholeRoadWithTheService) {
  auto reg = run(client_->register_device(info()));
  ASSERT_TRUE(reg.ok()) << text(reg.error());
  EXPECT_TRUE(reg->created);
  EXPECT_EQ(reg->device.dev_id, key_->dev_id());
  EXPECT_EQ(reg->device.att_level, "software");
  auto again = run(client_->register_device(info()));
  ASSERT_TRUE(again.ok()) << text(again.error());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->device.display_id, reg->device.display_id);

  auto signed_in = run(client_->login_password("ana@example.test", SecretBytes(std::string_view("clave-ana")), std::nullopt));
  ASSERT_TRUE(signed_in.ok()) << text(signed_in.error());
  EXPECT_FALSE(signed_in->dev_id.has_value());
  EXPECT_EQ(signed_in->expires_in, 3600u);
  auto bound = run(client_->bind_device(*signed_in));
  ASSERT_TRUE(bound.ok()) << text(bound.error());
  EXPECT_EQ(bound->dev_id, key_->dev_id());

  auto on = run(client_->unattended(*bound, std::nullopt, true));
  ASSERT_TRUE(on.ok()) << text(on.error());
  EXPECT_EQ(on->org, "o1");
  EXPECT_TRUE(on->unattended);
  auto off = run(client_->unattended(*bound, std::string("o1"), false));
  ASSERT_TRUE(off.ok()) << text(off.error());
  EXPECT_FALSE(off->unattended);

  auto renewed = run(client_->refresh(bound->refresh_token->clone()));
  ASSERT_TRUE(renewed.ok()) << text(renewed.error());
  EXPECT_EQ(renewed->dev_id, key_->dev_id());
  // The old refresh token was rotated away.
  auto stale = run(client_->refresh(bound->refresh_token->clone()));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, "invalid_grant");

  auto pass = run(client_->request(*renewed, "GET", "/v1/nada?x=1", std::nullopt));
  ASSERT_TRUE(pass.ok()) << text(pass.error());
  EXPECT_EQ(pass->first, 404);
  EXPECT_EQ(as_text(pass->second), R"({"error":"not_found"})");

  EXPECT_TRUE(run(client_->revoke(renewed->refresh_token->clone())).ok());
  EXPECT_FALSE(run(client_->refresh(renewed->refresh_token->clone())).ok());

  // The key manifest and the revocation list are signed by the service's keys.
  Call m;
  m.path = "/v1/keys/manifest";
  auto manifest = run(client_->send(m));
  ASSERT_TRUE(manifest.ok());
  auto parsed = proto::cose::Parsed::parse(manifest->body, proto::cose::kAlgEd25519);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->kid, svc_->root_key().kid());
  EXPECT_TRUE(parsed->verify_ed25519(svc_->root_key().public_key()).ok());
  Call crl;
  crl.path = "/v1/crl";
  auto list = run(client_->send(crl));
  ASSERT_TRUE(list.ok());
  ASSERT_TRUE(list->header("ETag").has_value());
  crl.headers.emplace_back("If-None-Match", std::string(*list->header("ETag")));
  EXPECT_EQ(run(client_->send(crl))->status, 304);
}

TEST_F(Endpoints, ServiceRefusesWhatARealServiceWould) {
  // A proof from a device the service does not know.
  auto signed_in = run(client_->login_password("ana@example.test", SecretBytes(std::string_view("clave-ana")), std::nullopt));
  ASSERT_TRUE(signed_in.ok());
  auto unknown = run(client_->bind_device(*signed_in));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, "pop_invalid");
  register_with_service();
  // A proof stamped two minutes off the service's clock is refused; the
  // refusal's Date corrects the clock and the one repeat goes through.
  client_->observe_server_time(testing::kWallStart + 120);
  std::size_t first = svc_->seen().size();
  auto stale = run(client_->bind_device(*signed_in));
  ASSERT_TRUE(stale.ok()) << text(stale.error());
  EXPECT_EQ(svc_->seen().size() - first, 2u);  // pop_invalid, then success with the same nonce
  EXPECT_EQ(client_->offset(), 0);
  signed_in = run(client_->login_password("ana@example.test", SecretBytes(std::string_view("clave-ana")), std::nullopt));
  // A wrong password and a missing one-time code.
  auto wrong = run(client_->login_password("ana@example.test", SecretBytes(std::string_view("otra")), std::nullopt));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(text(wrong.error()), "el servidor respondió 401: invalid_credentials");
  auto no_code = run(client_->login_password("beto@example.test", SecretBytes(std::string_view("clave-beto")), std::nullopt));
  EXPECT_EQ(no_code.error().code, "totp_required");
  EXPECT_TRUE(run(client_->login_password("beto@example.test", SecretBytes(std::string_view("clave-beto")),
                                          SecretBytes(std::string_view("123456"))))
                  .ok());
  // A replayed proof and nonce.
  auto seen = svc_->seen();
  std::size_t n = seen.size();
  ASSERT_TRUE(run(client_->bind_device(*signed_in)).ok());
  auto replay = svc_->seen().back();
  ASSERT_GT(svc_->seen().size(), n);
  service::PopCheck again = svc_->with_state([&](service::State& st) {
    auto bytes = *base64url_decode(replay.pop);
    auto tok = replay.authorization;
    return service::check_pop(st, bytes, "POST", "/v1/auth/bind-device", as_bytes(replay.body), as_bytes(tok),
                              svc_->now());
  });
  EXPECT_EQ(again.error, "pop_invalid");
  // A proof for another path.
  service::PopCheck other = svc_->with_state([&](service::State& st) {
    return service::check_pop(st, *base64url_decode(replay.pop), "POST", "/v1/otra", as_bytes(replay.body),
                              as_bytes(replay.authorization), svc_->now());
  });
  EXPECT_EQ(other.error, "pop_invalid");

  // Fresh proofs (new jti) against the service's checks.
  std::string fresh = svc_->with_state([](service::State& st) { return service::issue_nonce(st); });
  auto proof = [&](std::string_view htm, std::string_view nonce, std::uint64_t iat) {
    return *base64url_decode(*varko::device::proof::pop_http(*key_, htm, "/v1/x", {}, {}, nonce, iat));
  };
  auto check = [&](const Bytes& p, std::string_view htm) {
    return svc_->with_state([&](service::State& st) {
      return service::check_pop(st, p, htm, "/v1/x", {}, {}, svc_->now()).error;
    });
  };
  const std::uint64_t now = svc_->now();
  EXPECT_EQ(check(proof("GET", fresh, now), "POST"), "pop_invalid");  // another method
  EXPECT_EQ(check(proof("GET", fresh, now - 61), "GET"), "pop_invalid");  // stale
  EXPECT_EQ(check(proof("GET", "never-issued", now), "GET"), "use_nonce");
  EXPECT_EQ(check(proof("GET", "", now), "GET"), "use_nonce");
  EXPECT_EQ(check(proof("GET", fresh, now - 60), "GET"), "");
  EXPECT_EQ(check(proof("GET", fresh, now), "GET"), "use_nonce");  // the nonce was used
}

TEST_F(Endpoints, LoginBodiesAndSessions) {
  svc_->push_canned(canned(200, R"({"access_token":"solo","otro":[1]})"));
  auto s = run(client_->login_password("a@b.c", SecretBytes(std::string_view("p\"w")), std::nullopt));
  ASSERT_TRUE(s.ok()) << text(s.error());
  EXPECT_EQ(s->access_token.view(), "solo");
  EXPECT_FALSE(s->refresh_token || s->id_token || s->dev_id);
  EXPECT_EQ(s->expires_in, 0u);
  auto sent = svc_->seen().back();
  EXPECT_EQ(sent.body, R"({"email":"a@b.c","password":"p\"w"})");
  EXPECT_TRUE(sent.pop.empty());
  EXPECT_EQ(sent.content_type, "application/json");

  svc_->push_canned(canned(200, R"({"refresh_token":"r"})"));
  auto none = run(client_->login_password("a@b.c", SecretBytes(std::string_view("p")), SecretBytes(std::string_view("1"))));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ApiError::Kind::BadResponse);
  EXPECT_EQ(svc_->seen().back().body, R"({"email":"a@b.c","password":"p","totp":"1"})");
  svc_->push_canned(canned(200, R"({"access_token":"a","access_token":"b"})"));
  EXPECT_EQ(run(client_->login_password("a", SecretBytes(std::string_view("p")), std::nullopt)).error().kind,
            ApiError::Kind::BadResponse);
  svc_->push_canned(canned(200, R"({"access_token":"a","refresh_token":null,"expires_in":"x"})"));
  EXPECT_EQ(run(client_->login_password("a", SecretBytes(std::string_view("p")), std::nullopt)).error().kind,
            ApiError::Kind::BadResponse);
}

TEST_F(Endpoints, BindingAndRefreshTakeTheDevicesOwnId) {
  register_with_service();
  struct Row {
    const char* name;
    std::string answer;
    bool ok;
    std::string mismatch;
  };
  const std::string own = key_->dev_id();
  const Row rows[] = {
      {"own dev_id", R"({"access_token":"t","dev_id":")" + own + "\"}", true, ""},
      {"another dev_id", R"({"access_token":"t","dev_id":"dv_otro"})", false, "dv_otro"},
      {"no dev_id", R"({"access_token":"t"})", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    client_->put_nonce("n");
    svc_->push_canned(canned(200, row.answer));
    auto r = run(client_->bind_device(session("at")));
    ASSERT_EQ(r.ok(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(r.error().kind, ApiError::Kind::DevIdMismatch);
      EXPECT_EQ(r.error().detail, row.mismatch);
    }
    auto sent = svc_->seen().back();
    EXPECT_EQ(sent.authorization, "at");
    EXPECT_EQ(sent.body, "{}");
    EXPECT_EQ(as_text(proof_of(sent).ath), as_text(proof_of(sent).ath));
  }
  for (const char* answer : {R"({"access_token":"t","dev_id":"dv_otro"})", R"({"access_token":"t"})"}) {
    client_->put_nonce("n");
    svc_->push_canned(canned(200, answer));
    auto r = run(client_->refresh(SecretBytes(std::string_view("r+/=s"))));
    ASSERT_TRUE(r.ok()) << text(r.error());
    EXPECT_EQ(r->dev_id, own);
    auto sent = svc_->seen().back();
    EXPECT_EQ(sent.body, "grant_type=refresh_token&refresh_token=r%2B%2F%3Ds&client_id=varko-native");
    EXPECT_EQ(sent.content_type, "application/x-www-form-urlencoded");
    EXPECT_TRUE(sent.authorization.empty());
    EXPECT_FALSE(sent.pop.empty());
  }
}

TEST_F(Endpoints, PassThroughRequest) {
  register_with_service();
  std::size_t before = svc_->seen().size();
  auto bad = run(client_->request(session("at"), "GE T", "/v1/x", std::nullopt));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(text(bad.error()), "respuesta del servidor no válida: método HTTP no válido: GE T");
  EXPECT_EQ(svc_->seen().size(), before);

  client_->put_nonce("n");
  svc_->push_canned(canned(201, R"({"hecho":true})"));
  auto r = run(client_->request(session("at"), "PATCH", "/v1/libreta/1?campo=a", Bytes{'{', '}'}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, 201);
  auto sent = svc_->seen().back();
  EXPECT_EQ(sent.method, "PATCH");
  EXPECT_EQ(sent.target, "/v1/libreta/1?campo=a");
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(proof_of(sent).htm, "PATCH");
  EXPECT_EQ(proof_of(sent).htu, "/v1/libreta/1");
  client_->put_nonce("n");
  ASSERT_TRUE(run(client_->request(session("at"), "GET", "/v1/x", std::nullopt)).ok());
  EXPECT_EQ(svc_->seen().back().method, "GET");
  EXPECT_TRUE(svc_->seen().back().content_type.empty());
}

// A crafted path never takes the bearer token or a proof anywhere else: it is
// refused before anything is sent.
TEST_F(Endpoints, BearerTokenNeverReachesAnotherServer) {
  auto other = service::HttpsServer::start(rt_.executor());
  const std::string port = std::to_string(other->port());
  const std::string paths[] = {
      "https://127.0.0.1:" + port + "/robar",
      "//127.0.0.1:" + port + "/robar",
      "/\\127.0.0.1:" + port + "/robar",
      "\\\\127.0.0.1:" + port + "/robar",
      "/%2f127.0.0.1:" + port + "/robar",
      "/v1/../../robar",
      "/v1/%2e%2e/robar",
      "/v1/x\r\nHost: 127.0.0.1:" + port,
  };
  for (const auto& p : paths) {
    auto r = run(client_->request(session("secreto"), "GET", p, std::nullopt));
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().kind, ApiError::Kind::BadResponse) << p;
    EXPECT_EQ(r.error().detail.rfind("URL: ", 0), 0u) << p;
  }
  EXPECT_EQ(other->requests(), 0u);
  EXPECT_TRUE(svc_->seen().empty());
  rt_.block_on(other->stop());
}

TEST_F(Endpoints, RegistrationNonceRounds) {
  svc_->with_faults([](service::Faults& f) { f.fixed_nonce = "n-reg"; });
  svc_->push_canned(canned(401, R"({"error":"use_nonce"})"));
  auto dev = R"({"dev_id":")" + key_->dev_id() + R"(","display_id":123456789,"att_level":"software","x":1})";
  svc_->push_canned(canned(200, dev));
  auto r = run(client_->register_device(info()));
  ASSERT_TRUE(r.ok()) << text(r.error());
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->device.display_id, 123456789u);
  auto seen = svc_->seen();
  ASSERT_EQ(seen.size(), 2u);
  auto first = body_of(seen[0]);
  EXPECT_EQ(first.find("nonce"), nullptr);
  EXPECT_EQ(first.find("proof"), nullptr);
  EXPECT_TRUE(seen[0].pop.empty());
  auto second = body_of(seen[1]);
  EXPECT_EQ(second.find("nonce")->as_string(), "n-reg");
  EXPECT_EQ(second.find("proof")->as_string().size(), 86u);
  // Members in their order; the fingerprint's members sorted; no empty blob.
  EXPECT_EQ(seen[0].body.substr(0, 6), R"({"pub")");
  EXPECT_NE(seen[0].body.find(R"("hw":0,"platform":"linux","att":{"type":"none"},"fp":{"a":"b","z":1},)"
                              R"("build":{"ver":"0.1.0","hash":"abc123","channel":"dev"},"hostname":"equipo-1"})"),
            std::string::npos)
      << seen[0].body;

  svc_->with_faults([](service::Faults& f) { f.canned.clear(); });
  for (int i = 0; i < 3; ++i) svc_->push_canned(canned(401, R"({"error":"use_nonce"})"));
  auto three = run(client_->register_device(info()));
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().kind, ApiError::Kind::NonceRejected);
  EXPECT_EQ(svc_->seen().size(), 5u);

  struct Row {
    const char* name;
    std::string answer;
    unsigned status;
  };
  const Row bad[] = {
      {"another dev_id", R"({"dev_id":"dv_x","display_id":1,"att_level":"s"})", 201},
      {"no display_id", R"({"dev_id":")" + key_->dev_id() + R"(","att_level":"s"})", 201},
      {"no att_level", R"({"dev_id":")" + key_->dev_id() + R"(","display_id":1})", 200},
  };
  for (const auto& row : bad) {
    client_->put_nonce("n");
    svc_->push_canned(canned(row.status, row.answer));
    auto e = run(client_->register_device(info()));
    ASSERT_FALSE(e.ok()) << row.name;
    EXPECT_EQ(e.error().kind, row.name == std::string("another dev_id") ? ApiError::Kind::DevIdMismatch
                                                                        : ApiError::Kind::BadResponse)
        << row.name;
  }
}

TEST_F(Endpoints, EnrolmentWithTheService) {
  auto r = run(client_->register_with_token(info(), SecretBytes(std::string_view("enrol-o1"))));
  ASSERT_TRUE(r.ok()) << text(r.error());
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->extra.org, "o1");
  EXPECT_FALSE(r->extra.unattended);
  auto seen = svc_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(body_of(seen[1]).find("local_grant"), nullptr);
  svc_->with_state([&](service::State& st) { EXPECT_EQ(st.devices.at(key_->dev_id()).org, "o1"); });

  auto invalid = run(client_->register_with_token(info(), SecretBytes(std::string_view("otro"))));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(text(invalid.error()), "enrolamiento rechazado: el token de enrolamiento no es válido");
  std::size_t before = svc_->seen().size();
  auto empty = run(client_->register_with_token(info(), SecretBytes()));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().enroll, EnrollRejection::TokenInvalid);
  EXPECT_EQ(svc_->seen().size(), before);
}

TEST_F(Endpoints, EnrolmentAnswers) {
  const std::string use_nonce_grant = R"({"error":"use_nonce","grant_nonce":"g1","grant_org":"o1"})";
  struct Row {
    const char* name;
    std::vector<service::Canned> answers;
    std::size_t requests;
    ApiError::Kind kind;
    std::string text;
  };
  std::vector<Row> rows = {
      {"announcement answered 200", {canned(200)}, 1, ApiError::Kind::BadResponse,
       "respuesta del servidor no válida: respuesta 200 OK inesperada"},
      {"expired token", {canned(403, R"({"error":"enroll_token_expired"})")}, 1, ApiError::Kind::Enroll,
       "enrolamiento rechazado: el token de enrolamiento caducó"},
      {"unknown refusal", {canned(403, R"({"error":"otra_cosa"})")}, 1, ApiError::Kind::ServerStatus,
       "el servidor respondió 403: otra_cosa"},
      {"grant nonce refused three times",
       {canned(401, use_nonce_grant), canned(409, R"({"error":"grant_nonce_invalid"})"), canned(401, use_nonce_grant),
        canned(409, R"({"error":"grant_nonce_invalid"})"), canned(401, use_nonce_grant),
        canned(409, R"({"error":"grant_nonce_invalid"})")},
       6, ApiError::Kind::NonceRejected, "el servidor rechazó el nonce dos veces"},
      {"use_nonce without a nonce", {canned(401, R"({"error":"use_nonce"})", false)}, 1,
       ApiError::Kind::NonceRejected, ""},
      // A grant for no organisation cannot be built.
      {"grant without organisation", {canned(401, R"({"error":"use_nonce","grant_nonce":"g1"})")}, 1,
       ApiError::Kind::Device, "parámetro no válido: org vacía"},
      {"refused answer", {canned(401, use_nonce_grant), canned(403, R"({"error":"invalid_local_grant"})")}, 2,
       ApiError::Kind::Enroll, "enrolamiento rechazado: el servidor rechazó la prueba de control local del equipo"},
      {"success without org",
       {canned(401, use_nonce_grant),
        canned(201, R"({"dev_id":"DEV","display_id":1,"att_level":"s"})")},
       2, ApiError::Kind::BadResponse, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    (void)client_->take_nonce();
    std::size_t before = svc_->seen().size();
    for (auto& a : row.answers) {
      auto pos = a.body.find("DEV");
      if (pos != std::string::npos) a.body.replace(pos, 3, key_->dev_id());
      svc_->push_canned(std::move(a));
    }
    auto r = run(client_->register_with_token(info(), SecretBytes(std::string_view("tok"))));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, row.kind);
    if (!row.text.empty()) {
      EXPECT_EQ(text(r.error()), row.text);
    }
    EXPECT_EQ(svc_->seen().size() - before, row.requests);
    svc_->with_faults([](service::Faults& f) { f.canned.clear(); });
  }
  // {"grant_nonce":""} asks for no grant.
  (void)client_->take_nonce();
  svc_->push_canned(canned(401, R"({"error":"use_nonce","grant_nonce":""})"));
  svc_->push_canned(canned(200, R"({"dev_id":")" + key_->dev_id() +
                                    R"(","display_id":1,"att_level":"s","org":"o9","unattended":true})"));
  auto ok = run(client_->register_with_token(info(), SecretBytes(std::string_view("tok"))));
  ASSERT_TRUE(ok.ok()) << text(ok.error());
  EXPECT_FALSE(ok->created);
  EXPECT_EQ(ok->extra.org, "o9");
  EXPECT_TRUE(ok->extra.unattended);
  auto last = body_of(svc_->seen().back());
  EXPECT_EQ(last.find("local_grant"), nullptr);
  EXPECT_EQ(last.find("enroll_token")->as_string(), "tok");
}

TEST_F(Endpoints, UnattendedAnswers) {
  register_with_service();
  const std::string challenge = R"({"nonce":"q7","org":"o1"})";
  struct Row {
    const char* name;
    std::vector<service::Canned> answers;
    std::size_t requests;
    std::optional<ApiError::Kind> kind;
    std::string text;
  };
  std::vector<Row> rows = {
      {"switched on", {canned(200, challenge), canned(200, R"({"org":"o1","unattended":true,"x":0})")}, 2,
       std::nullopt, ""},
      {"challenge without org", {canned(200, R"({"nonce":"q7"})")}, 1, ApiError::Kind::Unattended,
       "acceso sin aprobación rechazado: el usuario no pertenece a esa organización"},
      {"challenge with empty org", {canned(200, R"({"nonce":"q7","org":""})")}, 1, ApiError::Kind::Unattended, ""},
      {"session not bound", {canned(200, challenge), canned(403, R"({"error":"session_not_bound"})")}, 2,
       ApiError::Kind::Unattended, "acceso sin aprobación rechazado: la sesión no está ligada a este equipo"},
      {"grant nonce refused three times",
       {canned(200, challenge), canned(409, R"({"error":"grant_nonce_invalid"})"), canned(200, challenge),
        canned(409, R"({"error":"grant_nonce_invalid"})"), canned(200, challenge),
        canned(409, R"({"error":"grant_nonce_invalid"})")},
       6, ApiError::Kind::NonceRejected, ""},
      {"other 409", {canned(200, challenge), canned(409, R"({"error":"otra"})")}, 2, ApiError::Kind::ServerStatus,
       "el servidor respondió 409: otra"},
      {"challenge not JSON", {canned(200, "no json")}, 1, ApiError::Kind::BadResponse, ""},
      {"answer without unattended", {canned(200, challenge), canned(200, R"({"org":"o1"})")}, 2,
       ApiError::Kind::BadResponse, ""},
      {"challenge refused", {canned(403, R"({"error":"role_forbidden"})")}, 1, ApiError::Kind::Unattended, ""},
      {"challenge answered 200 then 2xx without body", {canned(200, challenge), canned(204, "")}, 2,
       ApiError::Kind::BadResponse, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_->with_faults([](service::Faults& f) { f.fixed_nonce = "n"; });
    client_->put_nonce("n");
    std::size_t before = svc_->seen().size();
    for (auto& a : row.answers) svc_->push_canned(std::move(a));
    auto r = run(client_->unattended(session("at", key_->dev_id()), std::nullopt, true));
    EXPECT_EQ(svc_->seen().size() - before, row.requests);
    if (!row.kind) {
      ASSERT_TRUE(r.ok()) << text(r.error());
      EXPECT_TRUE(r->unattended);
      auto seen = svc_->seen();
      EXPECT_EQ(seen[before].body, "{}");
      EXPECT_EQ(seen[before].target, "/v1/devices/unattended/nonce");
      EXPECT_EQ(seen[before + 1].target, "/v1/devices/unattended");
      auto sent = body_of(seen[before + 1]);
      EXPECT_EQ(sent.find("org")->as_string(), "o1");
      EXPECT_EQ(seen[before + 1].body.rfind(R"({"local_grant":")", 0), 0u);
      auto grant = proto::cose::Parsed::parse(*base64url_decode(sent.find("local_grant")->as_string()),
                                              proto::cose::kAlgEs256);
      ASSERT_TRUE(grant.ok());
      auto claims = grant->claims<proto::LocalGrant>();
      EXPECT_EQ(claims->org, "org_o1");
      EXPECT_EQ(claims->nonce, "q7");
      EXPECT_EQ(claims->dev, key_->dev_id());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, *row.kind);
      if (!row.text.empty()) {
        EXPECT_EQ(text(r.error()), row.text);
      }
    }
    svc_->with_faults([](service::Faults& f) { f.canned.clear(); });
  }
  // Switching off with a named organisation.
  client_->put_nonce("n");
  svc_->push_canned(canned(200, R"({"nonce":"q8","org":"o2"})"));
  svc_->push_canned(canned(200, R"({"org":"o2","unattended":false})"));
  auto off = run(client_->unattended(session("at", key_->dev_id()), std::string("o2"), false));
  ASSERT_TRUE(off.ok());
  auto seen = svc_->seen();
  EXPECT_EQ(seen[seen.size() - 2].body, R"({"org":"o2"})");
  EXPECT_EQ(seen.back().target, "/v1/devices/unattended/disable");
}

}  // namespace
}  // namespace varko::api
