// Pairing by code: the code, its status, the confirmed claim and the refusal.
#include "varko/api/pairing.hpp"

#include <optional>

#include "varko/api/device.hpp"
#include "varko/device/proof.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::api {
namespace {

constexpr int kRounds = 3;

struct StatusWire {
  std::string state;
  std::optional<std::string> grant_org;
  std::optional<std::string> grant_nonce;
  std::optional<std::string> org_name;
  std::optional<std::string> by;
  std::optional<std::uint64_t> exp;
  static constexpr auto fields() {
    return std::tuple{field("state", &StatusWire::state),       field("grant_org", &StatusWire::grant_org),
                      field("grant_nonce", &StatusWire::grant_nonce), field("org_name", &StatusWire::org_name),
                      field("by", &StatusWire::by),             field("exp", &StatusWire::exp)};
  }
};

struct PairedWire {
  std::string org;
  std::optional<std::string> org_name;
  std::optional<bool> transferred;
  static constexpr auto fields() {
    return std::tuple{field("org", &PairedWire::org), field("org_name", &PairedWire::org_name),
                      field("transferred", &PairedWire::transferred)};
  }
};

struct AcceptBody {
  std::string local_grant;
  static constexpr auto fields() { return std::tuple{field("local_grant", &AcceptBody::local_grant)}; }
};

Call pop_call(std::string path) {
  Call c = Call::post_body(std::move(path), "{}", "application/json");
  c.auth = Auth::pop_only();
  return c;
}

}  // namespace

ApiError pairing::pairing_error(const Resp& resp) {
  const std::string code = resp.code();
  if (code == "role_forbidden") return ApiError::rejected(EnrollRejection::CreatorForbidden);
  if (code == "pairing_not_claimed") return ApiError::rejected(EnrollRejection::CodeNotClaimed);
  if (code == "invalid_local_grant") return ApiError::rejected(EnrollRejection::LocalGrantRejected);
  Resp copy = resp;
  auto ok = std::move(copy).ok();
  if (!ok) return std::move(ok).error();
  return ApiError::bad_response(unexpected_status_text(resp.status));
}

rt::Task<Result<PairingCode, ApiError>> ApiClient::pairing_code() {
  VARKO_CO_TRY(Resp resp, co_await send(pop_call("/v1/devices/pairing")));
  VARKO_CO_TRY(Resp good, std::move(resp).ok());
  co_return good.parse<PairingCode>();
}

rt::Task<Result<StatusBody, ApiError>> ApiClient::pairing_state() {
  VARKO_CO_TRY(Resp resp, co_await send(pop_call("/v1/devices/pairing/status")));
  VARKO_CO_TRY(Resp good, std::move(resp).ok());
  VARKO_CO_TRY(StatusWire w, good.parse<StatusWire>());
  co_return StatusBody{std::move(w.state),         w.grant_org.value_or(""), w.grant_nonce.value_or(""),
                       w.org_name.value_or(""),    w.by.value_or(""),        w.exp.value_or(0)};
}

rt::Task<Result<Paired, ApiError>> ApiClient::pairing_accept(std::string org) {
  for (int round = 1; round <= kRounds; ++round) {
    VARKO_CO_TRY(StatusBody status, co_await pairing_state());
    if (status.state != "claimed") co_return err(ApiError::rejected(EnrollRejection::CodeNotClaimed));
    if (status.grant_org != org) co_return err(ApiError::rejected(EnrollRejection::OrgChanged));
    auto grant = varko::device::proof::local_grant(key(), status.grant_org, status.grant_nonce, server_now());
    if (!grant) co_return err(ApiError::from_device(std::move(grant).error()));
    Call accept = Call::post_json("/v1/devices/pairing/accept", AcceptBody{std::move(*grant)});
    accept.auth = Auth::pop_only();
    VARKO_CO_TRY(Resp resp, co_await send(accept));
    if (resp.status == 409 && resp.code() == "grant_nonce_invalid") continue;
    if (resp.status < 200 || resp.status > 299) co_return err(pairing::pairing_error(resp));
    VARKO_CO_TRY(PairedWire w, resp.parse<PairedWire>());
    co_return Paired{std::move(w.org), w.org_name.value_or(""), w.transferred.value_or(false)};
  }
  co_return err(ApiError::of(ApiError::Kind::NonceRejected));
}

rt::Task<Result<void, ApiError>> ApiClient::pairing_reject() {
  VARKO_CO_TRY(Resp resp, co_await send(pop_call("/v1/devices/pairing/reject")));
  VARKO_CO_TRY(Resp good, std::move(resp).ok());
  (void)good;
  co_return Result<void, ApiError>{};
}

}  // namespace varko::api
