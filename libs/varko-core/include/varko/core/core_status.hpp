// What a Core publishes to its owner on a watch channel: its connection
// state, its identity, the service's latest refusal and one entry per session
// it has run; and the changes that the session tasks and the Core's
// bookkeeping make to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varko/core/close_cause.hpp"
#include "varko/core/error.hpp"
#include "varko/core/session_services.hpp"
#include "varko/peer/msg.hpp"
#include "varko/signal/error.hpp"

namespace varko::core {

enum class StopCause : std::uint8_t { Replaced, Rejected, Shutdown };

namespace device_state {
struct Stopped {
  StopCause cause = StopCause::Shutdown;
  std::optional<LimitNotice> notice;  // Rejected
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Unregistered {
  friend bool operator==(const Unregistered&, const Unregistered&) = default;
};
struct ReregisterNeeded {
  ReregisterCause cause = ReregisterCause::KeyRejected;
  friend bool operator==(const ReregisterNeeded&, const ReregisterNeeded&) = default;
};
struct Connecting {
  std::optional<std::chrono::milliseconds> retry_in;
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Online {
  friend bool operator==(const Online&, const Online&) = default;
};
struct Degraded {
  std::uint64_t offline_s = 0;
  friend bool operator==(const Degraded&, const Degraded&) = default;
};
}  // namespace device_state

using DeviceState = std::variant<device_state::Stopped, device_state::Starting, device_state::Unregistered,
                                 device_state::ReregisterNeeded, device_state::Connecting, device_state::Online,
                                 device_state::Degraded>;

struct StatusIdentity {
  std::string dev_id;
  std::uint64_t display_id = 0;
  std::uint8_t hw_level = 0;
  friend bool operator==(const StatusIdentity&, const StatusIdentity&) = default;
};

namespace session_state {
struct Asking {
  std::string authz;
  friend bool operator==(const Asking&, const Asking&) = default;
};
struct Establishing {
  friend bool operator==(const Establishing&, const Establishing&) = default;
};
struct AwaitingPassword {
  std::uint64_t retry_s = 0;
  std::optional<peer::AuthResult> reason;
  friend bool operator==(const AwaitingPassword&, const AwaitingPassword&) = default;
};
struct Active {
  std::optional<std::uint64_t> ends_in_s;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> quota;  // used, limit
  std::vector<peer::Monitor> monitors;
  std::optional<std::string> peer_os;  // the peer's system name, from its greeting
  std::uint64_t file_mb = 0;
  std::uint64_t abs_exp = 0;
  bool wm = false;
  bool clipboard = false;
  bool sas = false;
  PathKind path = PathKind::Unknown;
  friend bool operator==(const Active&, const Active&) = default;
};
struct Closed {
  CloseCause cause;
  friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace session_state

using SessionState = std::variant<session_state::Asking, session_state::Establishing,
                                  session_state::AwaitingPassword, session_state::Active, session_state::Closed>;

struct SessionInfo {
  SessionState state = session_state::Establishing{};
  std::string sid;
  std::string peer;
  std::string intent;
  bool outgoing = false;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct CoreStatus {
  DeviceState state = device_state::Connecting{};
  std::optional<StatusIdentity> identity;
  std::optional<LimitNotice> notice;
  std::map<std::string, SessionInfo> sessions;
  friend bool operator==(const CoreStatus&, const CoreStatus&) = default;
};

// At most this many closed entries stay in the record.
inline constexpr std::size_t kKeptClosedSessions = 16;

// The notice kept for the user from the service's error reply: the printable
// name of its code ("TargetOffline"; an unknown one as `Other("...")`) and its
// retry delay.
LimitNotice notice_of(const signal::ServerError& e);

// Applies a session task's report to the entry of `sid` (no entry: nothing
// changes). Closed reports are left to `close_session`.
void apply_session_status(CoreStatus& status, const std::string& sid, const SessionStatus& report);

// The session's entry becomes Closed with the cause (no entry: none is
// made); then closed entries beyond the limit are pruned, smallest session id
// first, but never the entry just closed, so its owner always gets to see
// how it ended.
void close_session(CoreStatus& status, const std::string& sid, const CloseCause& cause);

// Sessions not yet closed.
std::size_t open_sessions(const CoreStatus& status);

}  // namespace varko::core
