// The host's rights for one session, taken from its verified lease, and the
// byte budget for files received in that session.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/peer/msg.hpp"
#include "varko/proto/lease.hpp"

namespace varko::peer {

// How the session was authorised; "password" makes the host ask for the
// access password.
enum class Authz : std::uint8_t { Manual, Code, Password, OrgPolicy };
constexpr std::array<std::string_view, 4> wire_names(Authz) { return {"manual", "code", "password", "org_policy"}; }

enum class PolicyError : std::uint8_t {
  OtherHost,      // "el lease es para otro host"
  UnknownAuthz,   // "authz desconocido en el lease"
  UnknownIntent,  // "intent desconocido en el lease"
  OtherSession,   // "la renovación es de otra sesión"
  OlderRenewal,   // "renovación más antigua que el lease vigente"
};
std::string_view text(PolicyError e) noexcept;
VARKO_ERROR_STREAM(PolicyError)

inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::size_t kMonitorCap = 16;

struct SessionPolicy {
  std::string sid;
  Authz authz = Authz::Manual;
  Intent intent = Intent::View;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;      // the session closes with "lease" from here on
  std::uint64_t abs_exp = 0;  // and with "duration" from here on; 0 for none
  std::uint64_t file_mb = 0;  // file budget in MiB; 0 for none
  std::uint64_t mon = 0;      // monitor cap: 1..15, anything else means 16
  bool wm = false;
  bool clipboard = false;  // only meaningful with intent control
  bool audio = false;

  // The lease must be for `dev_id` (byte for byte) and name known words.
  static Result<SessionPolicy, PolicyError> from_lease(const proto::Lease& lease, std::string_view dev_id);

  // The monitors the viewer may see, in the order they are announced: the
  // primary first, then by id; each id once; at most the cap.
  std::vector<Monitor> exposed_monitors(std::span<const Monitor> monitors) const;
  std::size_t monitor_cap() const noexcept { return mon >= 1 && mon <= 15 ? static_cast<std::size_t>(mon) : kMonitorCap; }

  friend bool operator==(const SessionPolicy&, const SessionPolicy&) = default;
};

// The result of counting received bytes against the budget.
struct QuotaStep {
  enum class Kind : std::uint8_t { Within, Warning, Exceeded };
  Kind kind = Kind::Within;
  std::uint64_t used = 0;   // Warning: the new count; Exceeded: the count before the refused bytes
  std::uint64_t limit = 0;  // Warning and Exceeded

  static QuotaStep within() { return {}; }
  friend bool operator==(const QuotaStep&, const QuotaStep&) = default;
};

// The session's budget for received files. The warning comes once, at the
// first count that reaches 80 % of the limit; a count that would pass the
// limit is refused whole.
class FileQuota {
 public:
  explicit FileQuota(std::uint64_t file_mb = 0) { set_file_mb(file_mb); }
  // A budget of any number of bytes (the lease only gives whole MiB).
  static FileQuota with_limit(std::optional<std::uint64_t> limit) {
    FileQuota q;
    q.limit_ = limit;
    return q;
  }

  QuotaStep consume(std::uint64_t bytes) noexcept;
  // A renewal: the limit follows the new budget, the count and the warning stay.
  void set_file_mb(std::uint64_t file_mb) noexcept;

  const std::optional<std::uint64_t>& limit() const noexcept { return limit_; }
  std::uint64_t used() const noexcept { return used_; }
  bool warned() const noexcept { return warned_; }
  // Bytes still allowed (none left when the count is past a lowered limit);
  // nothing when there is no limit.
  std::optional<std::uint64_t> remaining() const noexcept;

 private:
  std::optional<std::uint64_t> limit_;
  std::uint64_t used_ = 0;
  bool warned_ = false;
};

}  // namespace varko::peer
