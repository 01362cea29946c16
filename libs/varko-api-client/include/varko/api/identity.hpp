// The login session: an access token for API calls and a refresh token to
// renew it, bound to this device once the engine has bound it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "varko/base/fields.hpp"
#include "varko/base/secret.hpp"

namespace varko::api::identity {

struct Session {
  SecretBytes access_token;
  std::optional<SecretBytes> refresh_token;
  std::optional<SecretBytes> id_token;
  std::uint64_t expires_in = 0;  // seconds
  std::optional<std::string> dev_id;

  Session clone() const;
};

// The session as the service answers it ("expires_in" may be left out).
struct SessionAnswer {
  SecretBytes access_token;
  std::optional<SecretBytes> refresh_token;
  std::optional<SecretBytes> id_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> dev_id;
  static constexpr auto fields() {
    return std::tuple{field("access_token", &SessionAnswer::access_token),
                      field("refresh_token", &SessionAnswer::refresh_token),
                      field("id_token", &SessionAnswer::id_token), field("expires_in", &SessionAnswer::expires_in),
                      field("dev_id", &SessionAnswer::dev_id)};
  }
  Session session() &&;
};

}  // namespace varko::api::identity
