// The stand-in's HTTPS API: sign-in and tokens, registration and enrolment,
// unattended access, pairing by code, the key manifest and the revocation
// list. It refuses
// what the real service refuses: proofs that are stale, replayed, for another
// request or from an unknown device, nonces it did not hand out or that were
// used, grants for another organisation or nonce.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varko/api/http_date.hpp"
#include "varko/base/json.hpp"
#include "varko/base/json_write.hpp"
#include "varko/base/random.hpp"
#include "varko/proto/cose.hpp"
#include "varko/proto/keys.hpp"
#include "varko/proto/proof.hpp"
#include "varko/service/service.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::json {
// The device fingerprint is any JSON value.
template <>
struct Codec<Value> {
  static bool read(const Value& v, Value& out, Context&) {
    out = v;
    return true;
  }
};
}  // namespace varko::json

namespace varko::service {
namespace {

// How far a proof's time may be from the service's.
constexpr std::uint64_t kPopWindow = 60;
constexpr std::uint64_t kTokenLife = 3600;

std::string random_text(std::size_t n) {
  Bytes b(n);
  if (!random_bytes(b)) throw std::runtime_error("sin entropía");
  return base64url_encode(b);
}

Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Response error_answer(http::status status, std::string_view code) {
  std::string body;
  json::write_string(body, code);
  return json_response(status, "{\"error\":" + body + "}");
}

// ECDSA P-256 / SHA-256 of r || s under a DER SubjectPublicKeyInfo.
bool verify_raw_es256(ByteView spki, ByteView message, ByteView sig) {
  if (sig.size() != 64) return false;
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = der_len > 0 && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return ok;
}

std::string bearer_of(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return {};
  std::string_view v = it->value();
  if (v.substr(0, 7) != "Bearer ") return {};
  return std::string(v.substr(7));
}

std::map<std::string, std::string> parse_form(std::string_view body) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    auto pair = body.substr(0, amp);
    auto eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

const SeedAccount* account_of(const State& st, std::string_view email) {
  for (const auto& a : st.seed.accounts) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = kTokenLife;
  std::optional<std::string> dev_id;
  std::string token_type = "Bearer";
  static constexpr auto fields() {
    return std::tuple{field("access_token", &Tokens::access_token), field("refresh_token", &Tokens::refresh_token),
                      field("expires_in", &Tokens::expires_in), field("dev_id", &Tokens::dev_id),
                      field("token_type", &Tokens::token_type)};
  }
};

Tokens new_tokens(State& st, const std::string& email, std::optional<std::string> dev_id, std::uint64_t now) {
  Tokens t;
  t.access_token = "at_" + random_text(24);
  t.refresh_token = "rt_" + random_text(24);
  t.dev_id = dev_id;
  st.access_tokens[t.access_token] = AccessToken{email, dev_id, now + kTokenLife};
  st.refresh_tokens[t.refresh_token] = RefreshToken{email, dev_id.value_or(std::string())};
  return t;
}

// The proof of an authorised request; the proving device or an answer.
struct Authorised {
  std::string dev_id;
  std::optional<Response> refusal;
};

// The caller holds the lock of the shared state.
Authorised authorise(Shared& sh, const Request& req, std::string_view token) {
  auto it = req.find("VK-PoP");
  if (it == req.end()) return {{}, error_answer(http::status::unauthorized, "pop_required")};
  auto bytes = base64url_decode(it->value());
  if (!bytes) return {{}, error_answer(http::status::unauthorized, "pop_invalid")};
  auto check = check_pop(sh.state, *bytes, req.method_string(), target_path(req.target()), as_bytes(req.body()),
                         as_bytes(token), sh.now());
  if (!check.error.empty()) return {{}, error_answer(http::status::unauthorized, check.error)};
  return {check.dev_id, std::nullopt};
}

// ---- records of the requests ----

struct LoginBody {
  std::string email;
  std::string password;
  std::optional<std::string> totp;
  static constexpr auto fields() {
    return std::tuple{field("email", &LoginBody::email), field("password", &LoginBody::password),
                      field("totp", &LoginBody::totp)};
  }
};

struct Att {
  std::string type;
  std::optional<std::string> blob;
  static constexpr auto fields() { return std::tuple{field("type", &Att::type), field("blob", &Att::blob)}; }
};

struct Build {
  std::string ver, hash, channel;
  static constexpr auto fields() {
    return std::tuple{field("ver", &Build::ver), field("hash", &Build::hash), field("channel", &Build::channel)};
  }
};

struct RegisterBody {
  std::string pub;
  std::uint8_t hw = 0;
  std::string platform;
  Att att;
  json::Value fp;
  Build build;
  std::optional<std::string> hostname;
  std::optional<std::string> os_version;
  std::optional<std::string> nonce;
  std::optional<std::string> proof;
  std::optional<std::string> enroll_token;
  std::optional<std::string> local_grant;
  static constexpr auto fields() {
    return std::tuple{field("pub", &RegisterBody::pub),
                      field("hw", &RegisterBody::hw),
                      field("platform", &RegisterBody::platform),
                      field("att", &RegisterBody::att),
                      field("fp", &RegisterBody::fp),
                      field("build", &RegisterBody::build),
                      field("hostname", &RegisterBody::hostname),
                      field("os_version", &RegisterBody::os_version),
                      field("nonce", &RegisterBody::nonce),
                      field("proof", &RegisterBody::proof),
                      field("enroll_token", &RegisterBody::enroll_token),
                      field("local_grant", &RegisterBody::local_grant)};
  }
};

struct Registered {
  std::string dev_id;
  std::uint64_t display_id = 0;
  std::string att_level = "software";
  std::optional<std::string> org;
  std::optional<bool> unattended;
  static constexpr auto fields() {
    return std::tuple{field("dev_id", &Registered::dev_id), field("display_id", &Registered::display_id),
                      field("att_level", &Registered::att_level), field("org", &Registered::org),
                      field("unattended", &Registered::unattended)};
  }
};

struct UseNonce {
  std::string error = "use_nonce";
  std::optional<std::string> grant_nonce;
  std::optional<std::string> grant_org;
  static constexpr auto fields() {
    return std::tuple{field("error", &UseNonce::error), field("grant_nonce", &UseNonce::grant_nonce),
                      field("grant_org", &UseNonce::grant_org)};
  }
};

struct ChallengeBody {
  std::optional<std::string> org;
  static constexpr auto fields() { return std::tuple{field("org", &ChallengeBody::org)}; }
};
struct ChallengeAnswer {
  std::string nonce;
  std::string org;
  static constexpr auto fields() {
    return std::tuple{field("nonce", &ChallengeAnswer::nonce), field("org", &ChallengeAnswer::org)};
  }
};
struct SwitchBody {
  std::string local_grant;
  std::string org;
  static constexpr auto fields() {
    return std::tuple{field("local_grant", &SwitchBody::local_grant), field("org", &SwitchBody::org)};
  }
};
struct SwitchAnswer {
  std::string org;
  bool unattended = false;
  static constexpr auto fields() {
    return std::tuple{field("org", &SwitchAnswer::org), field("unattended", &SwitchAnswer::unattended)};
  }
};

// A local grant of `dev_id` for `org` over a grant nonce this service handed
// out for that organisation. "" when it holds, else the error code.
std::string check_grant(State& st, const Device& dev, std::string_view grant_text, std::string_view org,
                        std::uint64_t now) {
  auto bytes = base64url_decode(grant_text);
  if (!bytes) return "invalid_local_grant";
  auto parsed = proto::cose::Parsed::parse(*bytes, proto::cose::kAlgEs256);
  if (!parsed || parsed->kid != dev.dev_id || !parsed->verify_es256(dev.spki)) return "invalid_local_grant";
  auto claims = parsed->claims<proto::LocalGrant>();
  if (!claims || claims->typ != proto::kGrantType || claims->dev != dev.dev_id) return "invalid_local_grant";
  auto n = st.grant_nonces.find(claims->nonce);
  if (n == st.grant_nonces.end()) return "grant_nonce_invalid";
  if (claims->org != org || n->second != org) return "invalid_local_grant";
  if (claims->ts + kPopWindow < now || claims->ts > now + kPopWindow) return "invalid_local_grant";
  st.grant_nonces.erase(n);
  return {};
}

template <class T>
Response ok_json(http::status status, const T& value) {
  return json_response(status, json::to_text(value));
}

// ---- handlers ----

rt::Task<Response> login(std::shared_ptr<Shared> sh, const Request& req) {
  auto body = json::read<LoginBody>(req.body());
  if (!body) co_return error_answer(http::status::bad_request, "invalid_request");
  std::lock_guard lock(sh->mu);
  const SeedAccount* a = account_of(sh->state, body->email);
  if (a == nullptr || a->password != body->password) co_return error_answer(http::status::unauthorized, "invalid_credentials");
  if (a->totp && !body->totp) co_return error_answer(http::status::unauthorized, "totp_required");
  if (a->totp && *a->totp != *body->totp) co_return error_answer(http::status::unauthorized, "totp_invalid");
  co_return ok_json(http::status::ok, new_tokens(sh->state, a->email, std::nullopt, sh->now()));
}

rt::Task<Response> bind_device(std::shared_ptr<Shared> sh, const Request& req) {
  std::string token = bearer_of(req);
  std::lock_guard lock(sh->mu);
  auto who = authorise(*sh, req, token);
  if (who.refusal) co_return std::move(*who.refusal);
  auto it = sh->state.access_tokens.find(token);
  if (it == sh->state.access_tokens.end() || !it->second.live(sh->now())) {
    co_return error_answer(http::status::unauthorized, "invalid_token");
  }
  std::string email = it->second.email;
  sh->state.access_tokens.erase(it);
  co_return ok_json(http::status::ok, new_tokens(sh->state, email, who.dev_id, sh->now()));
}

rt::Task<Response> token(std::shared_ptr<Shared> sh, const Request& req) {
  std::lock_guard lock(sh->mu);
  auto who = authorise(*sh, req, "");
  if (who.refusal) co_return std::move(*who.refusal);
  auto form = parse_form(req.body());
  if (form["grant_type"] != "refresh_token" || form["client_id"] != "varko-native") {
    co_return error_answer(http::status::bad_request, "invalid_request");
  }
  auto it = sh->state.refresh_tokens.find(form["refresh_token"]);
  if (it == sh->state.refresh_tokens.end() || it->second.dev_id != who.dev_id) {
    co_return error_answer(http::status::bad_request, "invalid_grant");
  }
  std::string email = it->second.email;
  sh->state.refresh_tokens.erase(it);
  co_return ok_json(http::status::ok, new_tokens(sh->state, email, who.dev_id, sh->now()));
}

rt::Task<Response> revoke(std::shared_ptr<Shared> sh, const Request& req) {
  auto form = parse_form(req.body());
  if (form["client_id"] != "varko-native") co_return error_answer(http::status::bad_request, "invalid_request");
  std::lock_guard lock(sh->mu);
  sh->state.refresh_tokens.erase(form["token"]);
  co_return json_response(http::status::ok, "{}");
}

rt::Task<Response> register_device(std::shared_ptr<Shared> sh, const Request& req) {
  auto body = json::read<RegisterBody>(req.body());
  if (!body) co_return error_answer(http::status::bad_request, "invalid_request");
  auto spki = base64url_decode(body->pub);
  if (!spki || spki->size() != 91) co_return error_answer(http::status::bad_request, "invalid_key");
  std::string dev_id = proto::cose::dev_id(*spki);
  std::lock_guard lock(sh->mu);
  State& st = sh->state;
  auto existing = st.devices.find(dev_id);
  SeedEnrollToken* enrol = nullptr;
  if (body->enroll_token) {
    for (auto& t : st.seed.enroll_tokens) {
      if (t.token == *body->enroll_token) enrol = &t;
    }
    if (enrol == nullptr) co_return error_answer(http::status::forbidden, "enroll_token_invalid");
    if (enrol->uses == 0) co_return error_answer(http::status::forbidden, "enroll_token_exhausted");
    if (existing != st.devices.end() && !existing->second.org.empty() && existing->second.org != enrol->org) {
      co_return error_answer(http::status::conflict, "device_in_other_org");
    }
  }
  auto use_nonce = [&]() {
    UseNonce u;
    if (enrol != nullptr) {
      u.grant_nonce = random_text(16);
      u.grant_org = enrol->org;
      st.grant_nonces[*u.grant_nonce] = enrol->org;
    }
    return ok_json(http::status::unauthorized, u);
  };
  if (!body->nonce || !body->proof) co_return use_nonce();
  auto n = st.nonces.find(*body->nonce);
  if (n == st.nonces.end()) co_return use_nonce();
  st.nonces.erase(n);
  Bytes message(body->nonce->begin(), body->nonce->end());
  message.insert(message.end(), spki->begin(), spki->end());
  auto sig = base64url_decode(*body->proof);
  if (!sig || !verify_raw_es256(*spki, message, *sig)) co_return error_answer(http::status::unauthorized, "proof_invalid");
  if (enrol != nullptr) {
    if (!body->local_grant) co_return error_answer(http::status::forbidden, "invalid_local_grant");
    Device probe;
    probe.dev_id = dev_id;
    probe.spki = *spki;
    std::string g = check_grant(st, probe, *body->local_grant, enrol->org, sh->now());
    if (!g.empty()) {
      co_return error_answer(g == "grant_nonce_invalid" ? http::status::conflict : http::status::forbidden, g);
    }
  }
  bool created = existing == st.devices.end();
  if (created) {
    Device d;
    d.dev_id = dev_id;
    d.spki = *spki;
    d.display_id = st.next_display_id++;
    existing = st.devices.emplace(dev_id, std::move(d)).first;
  }
  Device& d = existing->second;
  d.hostname = body->hostname;
  d.os_version = body->os_version;
  d.platform = body->platform;
  Registered out{dev_id, d.display_id, "software", std::nullopt, std::nullopt};
  if (enrol != nullptr) {
    --enrol->uses;
    d.org = enrol->org;
    if (enrol->unattended.value_or(false)) d.unattended = true;
    out.org = d.org;
    out.unattended = d.unattended;
  }
  co_return ok_json(created ? http::status::created : http::status::ok, out);
}

// The bound session's account and device for the unattended requests.
struct BoundCaller {
  const SeedAccount* account = nullptr;
  Device* device = nullptr;
  std::optional<Response> refusal;
};

// The caller holds the lock of the shared state.
BoundCaller bound_caller(Shared& sh, const Request& req) {
  std::string token = bearer_of(req);
  auto who = authorise(sh, req, token);
  if (who.refusal) return {nullptr, nullptr, std::move(who.refusal)};
  State& st = sh.state;
  auto t = st.access_tokens.find(token);
  if (t == st.access_tokens.end() || !t->second.live(sh.now())) {
    return {nullptr, nullptr, error_answer(http::status::unauthorized, "invalid_token")};
  }
  if (!t->second.dev_id || *t->second.dev_id != who.dev_id) {
    return {nullptr, nullptr, error_answer(http::status::forbidden, "session_not_bound")};
  }
  auto d = st.devices.find(who.dev_id);
  if (d == st.devices.end()) return {nullptr, nullptr, error_answer(http::status::forbidden, "device_not_registered")};
  return {account_of(st, t->second.email), &d->second, std::nullopt};
}

rt::Task<Response> unattended_nonce(std::shared_ptr<Shared> sh, const Request& req) {
  auto body = json::read<ChallengeBody>(req.body());
  if (!body) co_return error_answer(http::status::bad_request, "invalid_request");
  std::lock_guard lock(sh->mu);
  auto caller = bound_caller(*sh, req);
  if (caller.refusal) co_return std::move(*caller.refusal);
  std::string org = body->org.value_or(caller.account ? caller.account->org : std::string());
  if (caller.account == nullptr || org.empty() || caller.account->org != org) {
    co_return error_answer(http::status::forbidden, "org_not_found");
  }
  if (!caller.device->org.empty() && caller.device->org != org) {
    co_return error_answer(http::status::forbidden, "device_in_other_org");
  }
  if (caller.account->role == "viewer") co_return error_answer(http::status::forbidden, "role_forbidden");
  std::string nonce = random_text(16);
  sh->state.grant_nonces[nonce] = "org_" + org;
  co_return ok_json(http::status::ok, ChallengeAnswer{nonce, org});
}

rt::Task<Response> unattended_switch(std::shared_ptr<Shared> sh, const Request& req, bool enable) {
  auto body = json::read<SwitchBody>(req.body());
  if (!body) co_return error_answer(http::status::bad_request, "invalid_request");
  std::lock_guard lock(sh->mu);
  auto caller = bound_caller(*sh, req);
  if (caller.refusal) co_return std::move(*caller.refusal);
  if (caller.account == nullptr || caller.account->org != body->org) {
    co_return error_answer(http::status::forbidden, "org_not_found");
  }
  std::string g = check_grant(sh->state, *caller.device, body->local_grant, "org_" + body->org, sh->now());
  if (!g.empty()) co_return error_answer(g == "grant_nonce_invalid" ? http::status::conflict : http::status::forbidden, g);
  caller.device->org = body->org;
  caller.device->unattended = enable;
  co_return ok_json(http::status::ok, SwitchAnswer{body->org, enable});
}

rt::Task<Response> manifest(std::shared_ptr<Shared> sh, const Request&) {
  std::uint64_t now = sh->now();
  proto::KeyManifest m;
  m.v = 1;
  m.keys.push_back(proto::KeyEntry{sh->sig.kid(), std::string(proto::kPurposeSig),
                                   Bytes(sh->sig.public_key().begin(), sh->sig.public_key().end()), 0,
                                   std::numeric_limits<std::uint64_t>::max(), "active"});
  {
    std::lock_guard lock(sh->mu);
    for (const auto& a : sh->faults.manifest_revokes) {
      m.keys.push_back(proto::KeyEntry{a.kid, std::string(proto::kPurposeSig), Bytes(a.key.begin(), a.key.end()), 0,
                                       std::numeric_limits<std::uint64_t>::max(), std::string(proto::kStatusRevoked)});
    }
  }
  m.iat = now;
  m.exp = now + 86400;
  Bytes sealed = sh->root.seal(m);
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "application/cose");
  res.body().assign(sealed.begin(), sealed.end());
  co_return res;
}

rt::Task<Response> crl(std::shared_ptr<Shared> sh, const Request& req) {
  std::uint64_t now = sh->now();
  proto::CrlClaims c;
  c.v = 1;
  c.iat = now;
  c.exp = now + 86400;
  c.kid = sh->sig.kid();
  {
    std::lock_guard lock(sh->mu);
    c.kids = sh->faults.crl_revokes;
  }
  Bytes sealed = sh->sig.seal(c);
  std::string etag = "\"" + base64url_encode(sha256(sealed)).substr(0, 16) + "\"";
  // The list only changes with its time stamp; one per service second.
  if (auto inm = req.find(http::field::if_none_match); inm != req.end() && inm->value() == etag) {
    Response res{http::status::not_modified, 11};
    res.set(http::field::etag, etag);
    co_return res;
  }
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "application/cose");
  res.set(http::field::etag, etag);
  res.body().assign(sealed.begin(), sealed.end());
  co_return res;
}


// ---- pairing by code ----

constexpr std::uint64_t kPairingLife = 600;

struct PairingCodeAnswer {
  std::string code;
  std::uint64_t ttl_s = kPairingLife;
  std::uint64_t exp = 0;
  static constexpr auto fields() {
    return std::tuple{field("code", &PairingCodeAnswer::code), field("ttl_s", &PairingCodeAnswer::ttl_s),
                      field("exp", &PairingCodeAnswer::exp)};
  }
};
struct PairingStatusAnswer {
  std::string state;
  std::optional<std::string> grant_org;
  std::optional<std::string> grant_nonce;
  std::optional<std::string> org_name;
  std::optional<std::string> by;
  std::uint64_t exp = 0;
  static constexpr auto fields() {
    return std::tuple{field("state", &PairingStatusAnswer::state), field("grant_org", &PairingStatusAnswer::grant_org),
                      field("grant_nonce", &PairingStatusAnswer::grant_nonce),
                      field("org_name", &PairingStatusAnswer::org_name), field("by", &PairingStatusAnswer::by),
                      field("exp", &PairingStatusAnswer::exp)};
  }
};
struct PairingAcceptBody {
  std::string local_grant;
  static constexpr auto fields() { return std::tuple{field("local_grant", &PairingAcceptBody::local_grant)}; }
};
struct PairedAnswer {
  std::string org;
  std::string org_name;
  bool transferred = false;
  static constexpr auto fields() {
    return std::tuple{field("org", &PairedAnswer::org), field("org_name", &PairedAnswer::org_name),
                      field("transferred", &PairedAnswer::transferred)};
  }
};

// The calling device's live pairing, or null; drops an expired one. The
// caller holds the lock of the shared state.
Pairing* live_pairing(Shared& sh, const std::string& dev_id) {
  auto it = sh.state.pairings.find(dev_id);
  if (it == sh.state.pairings.end()) return nullptr;
  if (it->second.exp <= sh.now()) {
    sh.state.pairings.erase(it);
    return nullptr;
  }
  return &it->second;
}

rt::Task<Response> pairing_issue(std::shared_ptr<Shared> sh, const Request& req) {
  std::lock_guard lock(sh->mu);
  auto who = authorise(*sh, req, "");
  if (who.refusal) co_return std::move(*who.refusal);
  Bytes digits(4);
  if (!random_bytes(digits)) throw std::runtime_error("sin entropía");
  std::uint32_t n = 0;
  for (auto b : digits) n = (n << 8) | b;
  // Eight digits, the first not 0, as the installer shows them (two groups
  // of four).
  std::string code = std::to_string(10000000 + n % 90000000);
  std::uint64_t exp = sh->now() + kPairingLife;
  sh->state.pairings[who.dev_id] = Pairing{code, exp, {}, {}, {}};
  co_return ok_json(http::status::ok, PairingCodeAnswer{code, kPairingLife, exp});
}

rt::Task<Response> pairing_status(std::shared_ptr<Shared> sh, const Request& req) {
  std::lock_guard lock(sh->mu);
  auto who = authorise(*sh, req, "");
  if (who.refusal) co_return std::move(*who.refusal);
  Pairing* p = live_pairing(*sh, who.dev_id);
  if (p == nullptr) co_return ok_json(http::status::ok, PairingStatusAnswer{"expired", {}, {}, {}, {}, 0});
  if (p->org.empty()) co_return ok_json(http::status::ok, PairingStatusAnswer{"waiting", {}, {}, {}, {}, p->exp});
  // Each look at a claim hands out a fresh nonce for the device's grant.
  std::string nonce = random_text(16);
  sh->state.grant_nonces[nonce] = p->org;
  co_return ok_json(http::status::ok, PairingStatusAnswer{"claimed", p->org, nonce, p->org_name, p->by, p->exp});
}

rt::Task<Response> pairing_accept(std::shared_ptr<Shared> sh, const Request& req) {
  auto body = json::read<PairingAcceptBody>(req.body());
  std::lock_guard lock(sh->mu);
  auto who = authorise(*sh, req, "");
  if (who.refusal) co_return std::move(*who.refusal);
  if (!body) co_return error_answer(http::status::bad_request, "invalid_request");
  Pairing* p = live_pairing(*sh, who.dev_id);
  if (p == nullptr || p->org.empty()) co_return error_answer(http::status::conflict, "pairing_not_claimed");
  Device& d = sh->state.devices.at(who.dev_id);
  if (!d.org.empty() && d.org != p->org) co_return error_answer(http::status::conflict, "device_in_other_org");
  std::string g = check_grant(sh->state, d, body->local_grant, p->org, sh->now());
  if (!g.empty()) co_return error_answer(g == "grant_nonce_invalid" ? http::status::conflict : http::status::forbidden, g);
  d.org = p->org;
  d.unattended = true;
  PairedAnswer out{p->org, p->org_name, false};
  sh->state.pairings.erase(who.dev_id);
  co_return ok_json(http::status::ok, out);
}

rt::Task<Response> pairing_reject(std::shared_ptr<Shared> sh, const Request& req) {
  std::lock_guard lock(sh->mu);
  auto who = authorise(*sh, req, "");
  if (who.refusal) co_return std::move(*who.refusal);
  sh->state.pairings.erase(who.dev_id);
  co_return json_response(http::status::ok, "{}");
}

}  // namespace

bool Service::claim_pairing(std::string_view code, std::string org, std::string org_name, std::string by) {
  std::lock_guard lock(shared_->mu);
  for (auto it = shared_->state.pairings.begin(); it != shared_->state.pairings.end(); ++it) {
    if (it->second.code != code) continue;
    if (it->second.exp <= shared_->now()) return false;
    it->second.org = std::move(org);
    it->second.org_name = std::move(org_name);
    it->second.by = std::move(by);
    return true;
  }
  return false;
}

std::string issue_nonce(State& state) {
  std::string n = "n_" + random_text(18);
  state.nonces.insert(n);
  return n;
}

PopCheck check_pop(State& st, ByteView proof, std::string_view htm, std::string_view htu, ByteView body,
                   ByteView token, std::uint64_t now) {
  auto parsed = proto::cose::Parsed::parse(proof, proto::cose::kAlgEs256);
  if (!parsed) return {{}, "pop_invalid"};
  auto dev = st.devices.find(parsed->kid);
  if (dev == st.devices.end()) return {{}, "pop_invalid"};  // unknown device
  if (!parsed->verify_es256(dev->second.spki)) return {{}, "pop_invalid"};
  auto claims = parsed->claims<proto::PoP>();
  if (!claims || claims->typ != proto::kPopType || claims->htm != htm || claims->htu != htu ||
      claims->bh != sha256(body) || claims->ath != sha256(token)) {
    return {{}, "pop_invalid"};
  }
  if (claims->iat + kPopWindow < now || claims->iat > now + kPopWindow) return {{}, "pop_invalid"};
  std::string jti = base64url_encode(claims->jti);
  if (st.seen_jti.count(jti) != 0) return {{}, "pop_invalid"};
  auto n = st.nonces.find(claims->nonce);
  if (claims->nonce.empty() || n == st.nonces.end()) return {{}, "use_nonce"};
  st.nonces.erase(n);
  st.seen_jti.insert(jti);
  return {parsed->kid, {}};
}

void Service::route(http::verb method, std::string path, Handler handler) {
  server_->route(method, std::move(path), wrap(std::move(handler)));
}

void Service::route_prefix(std::string prefix, Handler handler) {
  server_->route_prefix(std::move(prefix), wrap(std::move(handler)));
}

Handler Service::wrap(Handler handler) {
  auto sh = shared_;
  return [sh, handler = std::move(handler)](const Request& req) -> rt::Task<Response> {
    std::optional<Canned> canned;
    {
      std::lock_guard lock(sh->mu);
      sh->seen.push_back(Seen{std::string(req.method_string()), std::string(req.target()), bearer_of(req),
                              req.count("VK-PoP") ? std::string(req.at("VK-PoP")) : std::string(),
                              req.count(http::field::content_type) ? std::string(req.at(http::field::content_type))
                                                                  : std::string(),
                              req.body(), std::string()});
      if (auto inm = req.find(http::field::if_none_match); inm != req.end()) {
        sh->seen.back().if_none_match = std::string(inm->value());
      }
      auto& aimed = sh->faults.canned_for_path;
      const std::string_view path = target_path(req.target());
      auto it = std::find_if(aimed.begin(), aimed.end(), [&](const auto& c) { return c.first == path; });
      if (it != aimed.end()) {
        canned = std::move(it->second);
        aimed.erase(it);
      } else if (!sh->faults.canned.empty()) {
        canned = std::move(sh->faults.canned.front());
        sh->faults.canned.pop_front();
      }
    }
    Response res;
    bool add_nonce = true;
    if (canned) {
      if (canned->hang) {
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                          boost::asio::steady_timer::time_point::max());
        co_await forever.async_wait(boost::asio::use_awaitable);
      }
      res = Response{static_cast<http::status>(canned->status), 11};
      if (!canned->body.empty() && canned->body.front() == '{') res.set(http::field::content_type, "application/json");
      for (const auto& [n, v] : canned->headers) res.insert(n, v);
      res.body() = canned->body;
      add_nonce = canned->nonce;
    } else {
      res = co_await handler(req);
    }
    std::lock_guard lock(sh->mu);
    if (add_nonce && !sh->faults.omit_nonce) {
      res.set("VK-Nonce", sh->faults.fixed_nonce ? *sh->faults.fixed_nonce : issue_nonce(sh->state));
    }
    if (res.find(http::field::date) == res.end()) {
      auto t = static_cast<std::int64_t>(sh->now()) + sh->faults.date_skew;
      res.set(http::field::date, api::format_http_date(t < 0 ? 0 : static_cast<std::uint64_t>(t)));
    }
    co_return res;
  };
}

void install_api(Service& svc) {
  auto sh = svc.shared();
  using V = http::verb;
  auto add = [&](V m, std::string path, rt::Task<Response> (*f)(std::shared_ptr<Shared>, const Request&)) {
    svc.route(m, std::move(path), [sh, f](const Request& req) { return f(sh, req); });
  };
  add(V::post, "/v1/auth/login", login);
  add(V::post, "/v1/auth/bind-device", bind_device);
  add(V::post, "/v1/auth/token", token);
  add(V::post, "/revoke", revoke);
  add(V::post, "/v1/devices/register", register_device);
  add(V::post, "/v1/devices/unattended/nonce", unattended_nonce);
  svc.route(V::post, "/v1/devices/unattended",
            [sh](const Request& req) { return unattended_switch(sh, req, true); });
  svc.route(V::post, "/v1/devices/unattended/disable",
            [sh](const Request& req) { return unattended_switch(sh, req, false); });
  add(V::post, "/v1/devices/pairing", pairing_issue);
  add(V::post, "/v1/devices/pairing/status", pairing_status);
  add(V::post, "/v1/devices/pairing/accept", pairing_accept);
  add(V::post, "/v1/devices/pairing/reject", pairing_reject);
  add(V::get, "/v1/keys/manifest", manifest);
  add(V::get, "/v1/crl", crl);
  svc.server().fallback(svc.wrap([](const Request&) -> rt::Task<Response> {
    co_return error_answer(http::status::not_found, "not_found");
  }));
}

}  // namespace varko::service
