// Everything a Core is started with, and how its user signs in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "varko/api/device.hpp"
#include "varko/api/identity.hpp"
#include "varko/api/machine.hpp"
#include "varko/base/json.hpp"
#include "varko/base/secret.hpp"
#include "varko/core/host_session.hpp"
#include "varko/device/device_key.hpp"
#include "varko/proto/trust.hpp"
#include "varko/tls/pinned.hpp"
#include "varko/transport/tuning.hpp"

namespace varko::core {

using KeyOpener =
    std::shared_ptr<const std::function<Result<device::DeviceKeyHandle, device::Error>(const std::filesystem::path&)>>;

struct CoreConfig {
  // The defaults below with the state folder, the API's base URL, the
  // signalling URL and the trust anchors.
  static CoreConfig make(std::filesystem::path state_dir, std::string api_url, std::string signal_url,
                         proto::Trust trust);

  std::filesystem::path state_dir;
  std::string api_url;
  std::string signal_url;
  api::BuildInfo build{"0.1.0", "", "stable"};
  proto::Trust trust;
  std::optional<SecretBytes> enroll_token;  // taken out by Core::start
  std::optional<api::Machine> machine;      // none: detected on the blocking pool
  transport::TransportTuning tuning;
  std::chrono::seconds approval_wait{60};
  std::optional<json::Value> fingerprint_override;
  KeyOpener open_key;  // default: the device key file in the folder
  // Replaces the service's pinned TLS configuration for the API and the
  // signalling connection (a test service, a private deployment).
  std::optional<tls::Pinned> tls;
  std::optional<HostConfig> host;
  std::uint64_t video_loss_timeout_ms = 200;
  bool force_relay = false;
  bool attended = false;
  bool remember_login = false;
  api::Platform platform = api::Platform::Linux;
};

// How the user signs in; printed, only the variant's name shows.
namespace login {
struct Password {
  std::string email;
  SecretBytes password;
};
struct Bound {
  api::identity::Session session;
};
struct Resume {};
}  // namespace login
using Login = std::variant<login::Password, login::Bound, login::Resume>;
std::string_view login_name(const Login& l);

}  // namespace varko::core
