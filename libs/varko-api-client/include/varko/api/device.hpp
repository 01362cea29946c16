// Device registration: what the device says about itself, what the service
// answers, and why an enrolment was refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varko/api/client.hpp"
#include "varko/api/error.hpp"
#include "varko/api/machine.hpp"
#include "varko/base/fields.hpp"
#include "varko/base/json.hpp"

namespace varko::api {

enum class Platform : std::uint8_t { Windows, Macos, Linux, Android, Ios };
constexpr std::array<std::string_view, 5> wire_names(Platform) { return {"windows", "macos", "linux", "android", "ios"}; }

struct Attestation {
  std::string type;
  std::optional<std::string> blob;  // left out when empty
  static Attestation none() { return {"none", std::nullopt}; }
  static constexpr auto fields() {
    return std::tuple{field("type", &Attestation::type), field("blob", &Attestation::blob)};
  }
};

struct BuildInfo {
  std::string ver;
  std::string hash;
  std::string channel;
  static constexpr auto fields() {
    return std::tuple{field("ver", &BuildInfo::ver), field("hash", &BuildInfo::hash),
                      field("channel", &BuildInfo::channel)};
  }
};

struct DeviceInfo {
  std::uint8_t hw = 0;
  Platform platform = Platform::Linux;
  Attestation att = Attestation::none();
  json::Value fp;
  BuildInfo build;
  Machine machine;
};

// The body of "/v1/devices/register", members in this order.
struct RegisterBody {
  std::string pub;
  std::uint8_t hw = 0;
  Platform platform = Platform::Linux;
  Attestation att;
  json::Value fp;
  BuildInfo build;
  std::optional<std::string> hostname;
  std::optional<std::string> os_version;
  std::optional<std::string> nonce;
  std::optional<std::string> proof;
  std::optional<SecretBytes> enroll_token;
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

struct RegisteredDevice {
  std::string dev_id;
  std::uint64_t display_id = 0;
  std::string att_level;
  static constexpr auto fields() {
    return std::tuple{field("dev_id", &RegisteredDevice::dev_id), field("display_id", &RegisteredDevice::display_id),
                      field("att_level", &RegisteredDevice::att_level)};
  }
};

struct EnrollExtra {
  std::string org;
  bool unattended = false;
};

struct Registration {
  RegisteredDevice device;
  bool created = false;  // the final answer was 201
};

struct Enrollment {
  RegisteredDevice device;
  EnrollExtra extra;
  bool created = false;
};

namespace device {
// The error an answer that refused an enrolment means.
ApiError enroll_error(const Resp& resp);
}  // namespace device

// "respuesta 200 OK inesperada"
std::string unexpected_status_text(std::uint16_t status);

}  // namespace varko::api
