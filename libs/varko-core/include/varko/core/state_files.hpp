// The small files a Core keeps in its state folder beside the device key:
// the enrolment record "enrollment.json", the remembered login "session.json"
// and the cached identity "identity.json"; the preparation of the folder
// itself and the fingerprint the device registers with.
//
// The folder holds the device key, so it is private: created 0700 whatever
// the umask, and an existing folder that belongs to another user or that
// others may write to is refused before anything is written into it. Every
// file is written 0600 through a temporary file, synced and renamed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varko/api/identity.hpp"
#include "varko/base/json.hpp"
#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"
#include "varko/core/error.hpp"

namespace varko::core {

inline constexpr const char* kEnrollmentFile = "enrollment.json";
inline constexpr const char* kSessionFile = "session.json";
inline constexpr const char* kIdentityFile = "identity.json";

// Creates the state folder and its missing parents (each new folder 0700),
// and checks the folder: it must be a folder of this user that no one else
// may write to. Nothing is written when the check fails.
Result<void, CoreError> prepare_state_dir(const std::filesystem::path& dir);

// What the Core publishes about its enrolment.
struct EnrollmentInfo {
  std::string org;
  bool unattended = false;
  bool enrolled_now = false;  // enrolled by this start
  bool transferred = false;   // the service moved the device from another organisation
  friend bool operator==(const EnrollmentInfo&, const EnrollmentInfo&) = default;
};

// The proof that this device enrolled with an organisation using a given
// enrolment token; the token itself is never stored, only its marker.
struct StoredEnrollment {
  std::string dev_id;
  std::string org;
  bool unattended = false;
  std::string marker;

  static constexpr auto fields() {
    return std::tuple{field("dev_id", &StoredEnrollment::dev_id), field("org", &StoredEnrollment::org),
                      field("unattended", &StoredEnrollment::unattended),
                      field("marker", &StoredEnrollment::marker)};
  }
  bool covers(std::string_view dev_id, std::string_view token) const;
  EnrollmentInfo info() const { return EnrollmentInfo{org, unattended, false, false}; }
  friend bool operator==(const StoredEnrollment&, const StoredEnrollment&) = default;
};

// The identity the service gave this device, for a start without network.
struct CachedIdentity {
  std::string dev_id;
  std::uint64_t display_id = 0;
  static constexpr auto fields() {
    return std::tuple{field("dev_id", &CachedIdentity::dev_id), field("display_id", &CachedIdentity::display_id)};
  }
  friend bool operator==(const CachedIdentity&, const CachedIdentity&) = default;
};

namespace enroll {

// SHA-256 over a fixed context, the device id and the token (each after a
// zero byte), as 64 lowercase hex digits.
std::string marker(std::string_view dev_id, std::string_view token);
// None when the file is absent, unreadable, malformed or of another device.
std::optional<StoredEnrollment> load(const std::filesystem::path& state_dir, std::string_view dev_id);
Result<void, CoreError> save(const std::filesystem::path& state_dir, std::string_view token, std::string dev_id,
                             std::string org, bool unattended);
// The enrolment of a confirmed pairing: unattended, with the marker
// "pairing" where an enrolment by token keeps the token's.
Result<void, CoreError> save_paired(const std::filesystem::path& state_dir, std::string dev_id, std::string org);
// Removes the record; a failure other than a missing file is only logged.
void forget(const std::filesystem::path& state_dir);

}  // namespace enroll

namespace user_session {

// The refresh token remembered for this device: only from a well-formed
// file of this dev_id with a token that is not empty.
std::optional<SecretBytes> load(const std::filesystem::path& state_dir, std::string_view dev_id);
// Writes {"dev_id","refresh_token"} privately.
Result<void, CoreError> save(const std::filesystem::path& state_dir, std::string_view dev_id,
                             const SecretBytes& refresh_token);
// Removes the file; every failure is ignored.
void clear(const std::filesystem::path& state_dir);

}  // namespace user_session

// With `persist` set and a refresh token in the session, remembers it in
// "session.json"; a failure is only logged.
void remember(bool persist, const std::filesystem::path& state_dir, std::string_view dev_id,
              const api::identity::Session& session);

std::optional<CachedIdentity> load_identity(const std::filesystem::path& state_dir);
Result<void, CoreError> save_identity(const std::filesystem::path& state_dir, const CachedIdentity& identity);

// The override when one is set, else {"mid": dev_id, "vm": false}.
json::Value fingerprint(const std::optional<json::Value>& override_value, std::string_view dev_id);

}  // namespace varko::core
