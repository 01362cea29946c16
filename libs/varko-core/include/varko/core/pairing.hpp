// What the engine makes of pairing by code: one look at the code's status,
// and the outcome of a confirmed claim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "varko/api/pairing.hpp"
#include "varko/core/error.hpp"

namespace varko::core {

namespace pairing_claim {
struct Expired {};
struct Waiting {
  std::uint64_t exp = 0;
};
struct Claimed {
  std::string org;  // the claimant's organisation identifier
  std::string org_name;
  std::string by;
  std::uint64_t exp = 0;
};
}  // namespace pairing_claim

// One status of an issued code: "claimed", "waiting", or any other word
// (expired).
using PairingClaim = std::variant<pairing_claim::Expired, pairing_claim::Waiting, pairing_claim::Claimed>;

PairingClaim claim_of(const api::StatusBody& status);

// A claim the service confirmed. `unsaved` holds why the enrolment file
// could not be written: the device is enrolled all the same, and the
// caller may write it again with enroll::save_paired.
struct PairingAccepted {
  api::Paired paired;
  std::optional<CoreError> unsaved;
};

}  // namespace varko::core
