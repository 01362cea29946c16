// Pairing by code: the agent asks for a code, a person of an organisation
// types it into the organisation's console, the agent sees the claim and,
// once the person at this computer confirms it, proves with a grant signed
// by the device key that the claim was accepted here.
#pragma once

#include <cstdint>
#include <string>

#include "varko/api/client.hpp"
#include "varko/api/error.hpp"
#include "varko/base/fields.hpp"

namespace varko::api {

// The answer to "/v1/devices/pairing".
struct PairingCode {
  std::string code;
  std::uint64_t ttl_s = 0;
  std::uint64_t exp = 0;  // Unix seconds
  static constexpr auto fields() {
    return std::tuple{field("code", &PairingCode::code), field("ttl_s", &PairingCode::ttl_s),
                      field("exp", &PairingCode::exp)};
  }
};

// The answer to "/v1/devices/pairing/status"; only `state` is required,
// the others are empty (0) when absent.
struct StatusBody {
  std::string state;  // "waiting", "claimed"; any other word: expired
  std::string grant_org;
  std::string grant_nonce;
  std::string org_name;
  std::string by;
  std::uint64_t exp = 0;
};

// The answer to "/v1/devices/pairing/accept"; `org` is required.
struct Paired {
  std::string org;
  std::string org_name;
  bool transferred = false;
};

namespace pairing {

// The error a non-2xx answer of the accept call means: the enrolment
// refusal its body names ("role_forbidden", "pairing_not_claimed",
// "invalid_local_grant"), else what Resp::ok makes of it, else
// "respuesta {} inesperada".
ApiError pairing_error(const Resp& resp);

}  // namespace pairing
}  // namespace varko::api
