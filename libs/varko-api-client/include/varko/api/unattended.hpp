// Unattended access: the challenge that gives a grant nonce, and the state the
// service reports after a switch.
#pragma once

#include <optional>
#include <string>

#include "varko/api/client.hpp"
#include "varko/api/error.hpp"
#include "varko/base/fields.hpp"

namespace varko::api {

struct UnattendedStatus {
  std::string org;
  bool unattended = false;
  static constexpr auto fields() {
    return std::tuple{field("org", &UnattendedStatus::org), field("unattended", &UnattendedStatus::unattended)};
  }
};

namespace unattended {

// The answer to "/v1/devices/unattended/nonce".
struct Challenge {
  std::string nonce;
  std::optional<std::string> org;
  static constexpr auto fields() { return std::tuple{field("nonce", &Challenge::nonce), field("org", &Challenge::org)}; }
};

// The error an answer that refused the change means.
ApiError unattended_error(const Resp& resp);

}  // namespace unattended
}  // namespace varko::api
