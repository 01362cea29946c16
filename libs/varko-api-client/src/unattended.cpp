// Switching unattended access on and off with proof of local control.
#include "varko/api/device.hpp"
#include "varko/api/identity.hpp"
#include "varko/api/unattended.hpp"
#include "varko/device/proof.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::api {
namespace {

constexpr int kCycles = 3;

struct ChallengeBody {
  std::optional<std::string> org;
  static constexpr auto fields() { return std::tuple{field("org", &ChallengeBody::org)}; }
};

struct SwitchBody {
  std::string local_grant;
  std::string org;
  static constexpr auto fields() {
    return std::tuple{field("local_grant", &SwitchBody::local_grant), field("org", &SwitchBody::org)};
  }
};

}  // namespace

ApiError unattended::unattended_error(const Resp& resp) {
  if (auto r = unattended_rejection_of(resp.code())) return ApiError::rejected(*r);
  Resp copy = resp;
  auto ok = std::move(copy).ok();
  if (!ok) return std::move(ok).error();
  return ApiError::bad_response(unexpected_status_text(resp.status));
}

rt::Task<Result<UnattendedStatus, ApiError>> ApiClient::unattended(const identity::Session& session,
                                                                   std::optional<std::string> org, bool enable) {
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    Call ask = Call::post_json("/v1/devices/unattended/nonce", ChallengeBody{org});
    ask.auth = Auth::bearer(session.access_token);
    VARKO_CO_TRY(Resp answer, co_await send(ask));
    if (answer.status < 200 || answer.status > 299) co_return err(unattended::unattended_error(answer));
    VARKO_CO_TRY(unattended::Challenge challenge, answer.parse<unattended::Challenge>());
    if (!challenge.org || challenge.org->empty()) co_return err(ApiError::rejected(UnattendedRejection::NotInOrg));
    auto grant = varko::device::proof::local_grant(key(), "org_" + *challenge.org, challenge.nonce, server_now());
    if (!grant) co_return err(ApiError::from_device(std::move(grant).error()));
    Call change = Call::post_json(enable ? "/v1/devices/unattended" : "/v1/devices/unattended/disable",
                                  SwitchBody{std::move(*grant), *challenge.org});
    change.auth = Auth::bearer(session.access_token);
    VARKO_CO_TRY(Resp resp, co_await send(change));
    if (resp.status == 409 && resp.code() == "grant_nonce_invalid") continue;
    if (resp.status < 200 || resp.status > 299) co_return err(unattended::unattended_error(resp));
    co_return resp.parse<UnattendedStatus>();
  }
  co_return err(ApiError::of(ApiError::Kind::NonceRejected));
}

}  // namespace varko::api
