// What a session task reports to the rest of the engine: the session's status
// for its owner, the host's AUTHZ_RESULT, the periodic ALIVE report and the
// final SESSION_END to the signalling service. The engine's core implements
// it over its status record and its signalling client; tests record the
// calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varko/base/result.hpp"
#include "varko/core/close_cause.hpp"
#include "varko/core/error.hpp"
#include "varko/peer/msg.hpp"
#include "varko/rt/runtime.hpp"

namespace varko::core {

// One session's entry as its owner sees it.
struct SessionStatus {
  enum class Phase : std::uint8_t { Establishing, AwaitingPassword, Active, Closed };
  Phase phase = Phase::Establishing;
  std::string intent;                        // "control", "view", "file"
  std::vector<peer::Monitor> monitors;       // Active
  PathKind path = PathKind::Unknown;         // Active
  std::optional<peer::AuthResult> password;  // AwaitingPassword: the previous answer, if any
  std::optional<std::uint64_t> ends_in_s;    // the service's warning
  // Active: the host's received-file budget in bytes (used, limit), from its
  // last quota message: the warning at 80 % and each refusal.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> quota;
  std::optional<CloseCause> cause;           // Closed
  // Active: what the two sides agreed and the session's rights.
  std::optional<std::string> peer_os;        // the system the peer's hello names ("linux", "macos", …)
  std::uint64_t file_mb = 0;                 // the file budget granted, MiB
  std::uint64_t abs_exp = 0;                 // the lease's absolute end, Unix seconds (0: none)
  bool wm = false;                           // watermark
  bool clipboard = false;                    // the clipboard right granted
  bool sas = false;                          // "sas" negotiated
};

class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // The session's status changed.
  virtual void status(const std::string& sid, const SessionStatus& status) = 0;
  // ALIVE {sid, path, bytes}: sent in the background, never waits; a failure
  // is only logged.
  virtual void alive(const std::string& sid, PathKind path, std::uint64_t bytes) = 0;
  // SESSION_END with the reason; the error is the signalling error's text.
  virtual rt::Task<Result<void, std::string>> session_end(const std::string& sid, const std::string& reason) = 0;
  // AUTHZ_RESULT: the host lets the session in, or refuses it with a reason;
  // the error is the signalling error's text.
  virtual rt::Task<Result<void, std::string>> authz_result(const std::string& sid, bool allowed,
                                                           const std::string& reason) = 0;
};

using SessionServicesHandle = std::shared_ptr<SessionServices>;

// What both session tasks tell their owner: a new status, and at the end the
// closed one with its cause. Without services, nothing.
inline void publish(const SessionServicesHandle& services, const std::string& sid, const SessionStatus& status) {
  if (services) services->status(sid, status);
}
inline void publish_closed(const SessionServicesHandle& services, const std::string& sid, CloseCause cause) {
  SessionStatus st;
  st.phase = SessionStatus::Phase::Closed;
  st.cause = std::move(cause);
  publish(services, sid, st);
}

}  // namespace varko::core
