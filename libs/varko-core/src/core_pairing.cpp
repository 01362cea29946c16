// Pairing by code through a Core: the engine's API client asks, and a
// confirmed claim becomes this device's enrolment.
#include <spdlog/spdlog.h>

#include "core_inner.hpp"
#include "varko/core/pairing.hpp"

namespace varko::core {

PairingClaim claim_of(const api::StatusBody& status) {
  if (status.state == "claimed") {
    return pairing_claim::Claimed{status.grant_org, status.org_name, status.by, status.exp};
  }
  if (status.state == "waiting") return pairing_claim::Waiting{status.exp};
  return pairing_claim::Expired{};
}

rt::Task<Result<api::PairingCode, CoreError>> Core::pairing_code() {
  auto in = inner_;
  auto r = co_await in->api->pairing_code();
  if (!r) co_return err(CoreError::of_api(r.error()));
  co_return std::move(*r);
}

rt::Task<Result<PairingClaim, CoreError>> Core::pairing_status() {
  auto in = inner_;
  auto r = co_await in->api->pairing_state();
  if (!r) co_return err(CoreError::of_api(r.error()));
  co_return claim_of(*r);
}

rt::Task<Result<PairingAccepted, CoreError>> Core::pairing_accept(std::string org) {
  auto in = inner_;
  auto r = co_await in->api->pairing_accept(std::move(org));
  if (!r) co_return err(CoreError::of_api(r.error()));
  PairingAccepted out{std::move(*r), std::nullopt};
  if (auto saved = enroll::save_paired(in->config.state_dir, in->key->dev_id(), out.paired.org); !saved) {
    spdlog::warn("no se pudo guardar el emparejamiento err={}", text(saved.error()));
    out.unsaved = std::move(saved).error();
  }
  spdlog::info("equipo unido por código de emparejamiento org={}", out.paired.org);
  {
    std::lock_guard lock(in->enrollment_mu);
    in->enrollment = EnrollmentInfo{out.paired.org, true, true, out.paired.transferred};
  }
  co_return std::move(out);
}

rt::Task<Result<void, CoreError>> Core::pairing_reject() {
  auto in = inner_;
  auto r = co_await in->api->pairing_reject();
  if (!r) co_return err(CoreError::of_api(r.error()));
  co_return Result<void, CoreError>{};
}

}  // namespace varko::core
