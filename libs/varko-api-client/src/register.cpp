// Device registration, with or without an enrolment token.
#include <boost/beast/http/status.hpp>

#include "varko/api/device.hpp"
#include "varko/device/proof.hpp"
#include "varko/proto/cose.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::api {
namespace {

constexpr int kAttempts = 3;
constexpr std::string_view kRegisterPath = "/v1/devices/register";

// The key's own identifier must be the one its public key gives.
Result<std::string, ApiError> key_check(const varko::device::DeviceKey& key) {
  std::string computed = proto::cose::dev_id(key.spki_der());
  if (computed != key.dev_id()) return err(ApiError::dev_id_mismatch(key.dev_id()));
  return computed;
}

RegisterBody body_of(const varko::device::DeviceKey& key, const DeviceInfo& info) {
  RegisterBody b;
  b.pub = pop::b64(key.spki_der());
  b.hw = info.hw;
  b.platform = info.platform;
  b.att = info.att;
  if (b.att.blob && b.att.blob->empty()) b.att.blob.reset();
  b.fp = info.fp;
  b.build = info.build;
  b.hostname = info.machine.hostname;
  b.os_version = info.machine.os_version;
  return b;
}

bool is_use_nonce(const Resp& r) { return r.status == 401 && r.code() == "use_nonce"; }

// The answer of a successful registration, checked against the key.
Result<RegisteredDevice, ApiError> registered(const Resp& r, const std::string& computed) {
  VARKO_TRY(RegisteredDevice d, r.parse<RegisteredDevice>());
  if (d.dev_id != computed) return err(ApiError::dev_id_mismatch(d.dev_id));
  return d;
}

struct EnrollExtraAnswer {
  std::string org;
  std::optional<bool> unattended;
  static constexpr auto fields() {
    return std::tuple{field("org", &EnrollExtraAnswer::org), field("unattended", &EnrollExtraAnswer::unattended)};
  }
};

}  // namespace

std::string unexpected_status_text(std::uint16_t status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "respuesta " + std::to_string(status) + " " + std::string(reason) + " inesperada";
}

ApiError device::enroll_error(const Resp& resp) {
  std::string code = resp.code();
  if (auto r = enroll_rejection_of(code)) return ApiError::rejected(*r);
  Resp copy = resp;
  auto ok = std::move(copy).ok();
  if (!ok) return std::move(ok).error();
  return ApiError::bad_response(unexpected_status_text(resp.status));
}

rt::Task<Result<Registration, ApiError>> ApiClient::register_device(const DeviceInfo& info) {
  VARKO_CO_TRY(std::string computed, key_check(key()));
  auto nonce = take_nonce();
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    RegisterBody body = body_of(key(), info);
    if (nonce) {
      auto proof = varko::device::proof::registration_proof(key(), *nonce);
      if (!proof) co_return err(ApiError::from_device(std::move(proof).error()));
      body.nonce = *nonce;
      body.proof = std::move(*proof);
    }
    Call call = Call::post_json(std::string(kRegisterPath), body);
    VARKO_CO_TRY(Resp resp, co_await send(call));
    if (is_use_nonce(resp)) {
      nonce = take_nonce();
      if (!nonce) co_return err(ApiError::of(ApiError::Kind::NonceRejected));
      continue;
    }
    const bool created = resp.status == 201;
    VARKO_CO_TRY(Resp ok, std::move(resp).ok());
    VARKO_CO_TRY(RegisteredDevice d, registered(ok, computed));
    co_return Registration{std::move(d), created};
  }
  co_return err(ApiError::of(ApiError::Kind::NonceRejected));
}

rt::Task<Result<Enrollment, ApiError>> ApiClient::register_with_token(const DeviceInfo& info,
                                                                      SecretBytes enroll_token) {
  if (enroll_token.empty()) co_return err(ApiError::rejected(EnrollRejection::TokenInvalid));
  VARKO_CO_TRY(std::string computed, key_check(key()));
  for (int cycle = 1; cycle <= kAttempts; ++cycle) {
    RegisterBody announce = body_of(key(), info);
    announce.enroll_token = enroll_token.clone();
    Call first = Call::post_json(std::string(kRegisterPath), announce);
    VARKO_CO_TRY(Resp challenge, co_await send(first));
    if (!is_use_nonce(challenge)) co_return err(device::enroll_error(challenge));

    auto parsed = challenge.json();
    json::Value members = parsed ? std::move(*parsed) : json::Value::object();
    auto nonce = take_nonce();
    if (!nonce) co_return err(ApiError::of(ApiError::Kind::NonceRejected));

    std::optional<std::string> grant;
    const json::Value* gn = members.is(json::Value::Kind::Object) ? members.find("grant_nonce") : nullptr;
    if (gn != nullptr && gn->is(json::Value::Kind::String) && !gn->as_string().empty()) {
      const json::Value* go = members.find("grant_org");
      std::string org = go != nullptr && go->is(json::Value::Kind::String) ? go->as_string() : std::string();
      auto g = varko::device::proof::local_grant(key(), org, gn->as_string(), server_now());
      if (!g) co_return err(ApiError::from_device(std::move(g).error()));
      grant = std::move(*g);
    }
    auto proof = varko::device::proof::registration_proof(key(), *nonce);
    if (!proof) co_return err(ApiError::from_device(std::move(proof).error()));

    RegisterBody answer = body_of(key(), info);
    answer.nonce = *nonce;
    answer.proof = std::move(*proof);
    answer.enroll_token = enroll_token.clone();
    answer.local_grant = std::move(grant);
    Call second = Call::post_json(std::string(kRegisterPath), answer);
    VARKO_CO_TRY(Resp resp, co_await send(second));
    if (is_use_nonce(resp) || (resp.status == 409 && resp.code() == "grant_nonce_invalid")) continue;
    if (resp.status < 200 || resp.status > 299) co_return err(device::enroll_error(resp));
    VARKO_CO_TRY(RegisteredDevice d, registered(resp, computed));
    VARKO_CO_TRY(EnrollExtraAnswer extra, resp.parse<EnrollExtraAnswer>());
    co_return Enrollment{std::move(d), EnrollExtra{std::move(extra.org), extra.unattended.value_or(false)},
                         resp.status == 201};
  }
  co_return err(ApiError::of(ApiError::Kind::NonceRejected));
}

}  // namespace varko::api
