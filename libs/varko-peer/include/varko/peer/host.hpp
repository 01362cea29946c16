// The host side of one peer session, without I/O.
//
// Each operation takes one input (a message of the viewer, the answer of a
// password check or of a deferred file-store operation, a renewed policy, the
// time, a clipboard poll) and returns the ordered list of outputs that the
// engine performs. The machine decides everything about the session's
// protocol; it touches the machine it runs on only through the sinks of its
// Platform, which it calls directly. Answers that come back late (password
// checks, deferred store work) first check that what they answer still holds.
//
// Two kinds of refusal: a message the protocol allows but the session's rights
// do not is dropped with a notice (Report Dropped) and the session goes on; a
// message out of place ends the session with "protocol" (for file messages,
// only the transfer). Closing is idempotent: the first close sends `bye` and
// Ended, later ones add nothing, and a viewer's `bye` is never answered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/peer/msg.hpp"
#include "varko/peer/password.hpp"
#include "varko/peer/policy.hpp"
#include "varko/peer/sinks.hpp"

namespace varko::peer::host {

enum class State : std::uint8_t { AwaitHello, AwaitAuth, Verifying, Active, Closed };

// Reports for the application.
namespace event {
struct Authorized {  // the session became active
  friend bool operator==(const Authorized&, const Authorized&) = default;
};
struct AuthFailed {  // a wrong password, count 1 to 4
  std::uint64_t failures = 0;
  friend bool operator==(const AuthFailed&, const AuthFailed&) = default;
};
struct LockedOut {  // the wrong password that locked the access password
  std::uint64_t failures = 0;
  std::uint64_t retry_after = 0;
  friend bool operator==(const LockedOut&, const LockedOut&) = default;
};
struct AuthOkAfterFailures {
  std::uint64_t failures = 0;
  friend bool operator==(const AuthOkAfterFailures&, const AuthOkAfterFailures&) = default;
};
struct QuotaExceeded {  // a chunk would have passed the file budget
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const QuotaExceeded&, const QuotaExceeded&) = default;
};
struct FileDone {  // a transfer ended, well or not
  Tid tid{};
  bool ok = false;
  friend bool operator==(const FileDone&, const FileDone&) = default;
};
struct Dropped {  // a message refused without ending the session, or a store failure
  std::string_view text;
  friend bool operator==(const Dropped&, const Dropped&) = default;
};
}  // namespace event

using HostEvent = std::variant<event::Authorized, event::AuthFailed, event::LockedOut, event::AuthOkAfterFailures,
                               event::QuotaExceeded, event::FileDone, event::Dropped>;

// The notices of Dropped.
inline constexpr std::string_view kInputNotAllowed = "input no permitido";
inline constexpr std::string_view kMonitorNotExposed = "monitor no expuesto";
inline constexpr std::string_view kSasNotNegotiated = "sas no negociado";
inline constexpr std::string_view kClipboardNotAllowed = "portapapeles no permitido";
inline constexpr std::string_view kUnknownTransfer = "transferencia desconocida";
inline constexpr std::string_view kOfferFailed = "oferta de archivo";
inline constexpr std::string_view kWriteFailed = "escritura de archivo";
inline constexpr std::string_view kFinishFailed = "cierre de archivo";

// What the engine does, in order.
struct SendControl {  // write on the control stream
  ControlMsg msg;
  friend bool operator==(const SendControl&, const SendControl&) = default;
};
struct SendFile {  // write on the file stream of the transfer the message names
  FileMsg msg;
  friend bool operator==(const SendFile&, const SendFile&) = default;
};
struct CheckPassword {  // run one attempt of the password guard, feed the answer back
  Password password;
  friend bool operator==(const CheckPassword&, const CheckPassword&) = default;
};
struct RequestKeyframe {  // ask the video source of that monitor for a key frame
  std::uint32_t mon = 0;
  friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
};
struct Report {
  HostEvent event;
  friend bool operator==(const Report&, const Report&) = default;
};
struct Ended {  // flush the bye, close the connection; the reason becomes the close cause
  std::string reason;
  friend bool operator==(const Ended&, const Ended&) = default;
};

using Output = std::variant<SendControl, SendFile, CheckPassword, RequestKeyframe, Report, Ended>;
using Outputs = std::vector<Output>;

// Reasons of bye and Ended that the machine uses itself.
inline constexpr std::string_view kByeViewer = "bye";
inline constexpr std::string_view kByeVersion = "version";
inline constexpr std::string_view kByeProtocol = "protocol";
inline constexpr std::string_view kByeLocked = "locked";
inline constexpr std::string_view kByeNoPassword = "no_password";
inline constexpr std::string_view kByeAuthError = "auth_error";
inline constexpr std::string_view kByeLease = "lease";
inline constexpr std::string_view kByeDuration = "duration";

// At most this many transfers at a time.
inline constexpr std::size_t kMaxTransfers = 8;

// The error of the operations that return a result; the engine logs it and
// goes on with the session.
struct SessionError {
  enum class Kind : std::uint8_t { Sink, NotAllowed, Policy };
  Kind kind = Kind::NotAllowed;
  SinkError sink;                            // Sink
  std::string_view not_allowed;              // NotAllowed: a fixed text
  PolicyError policy = PolicyError::OtherSession;  // Policy

  static SessionError of_sink(SinkError e) { return {Kind::Sink, std::move(e), {}, PolicyError::OtherSession}; }
  static SessionError of_policy(PolicyError e) { return {Kind::Policy, {}, {}, e}; }
  static SessionError not_allowed_now(std::string_view what) { return {Kind::NotAllowed, {}, what, PolicyError::OtherSession}; }
  friend bool operator==(const SessionError&, const SessionError&) = default;
};
std::string text(const SessionError& e);
VARKO_ERROR_STREAM(SessionError)

class HostSession {
 public:
  // The session in AwaitHello and its first outputs (our hello). `build` is
  // this program's version text.
  static std::pair<HostSession, Outputs> create(SessionPolicy policy, std::string_view build, Platform platform);

  HostSession(HostSession&&) noexcept = default;
  HostSession& operator=(HostSession&&) noexcept = default;

  Outputs on_control(ControlMsg msg);
  Outputs on_auth_outcome(const AuthOutcome& outcome);
  Outputs on_auth_error();
  Result<Outputs, SessionError> on_input(const InputMsg& msg);
  Result<Outputs, SessionError> on_clip(std::string_view text);
  // New host clipboard text to send to the viewer, if any.
  Result<std::optional<std::string>, SinkError> poll_clipboard();
  Result<Outputs, SessionError> on_file(FileMsg msg);
  Outputs on_file_begun(const Tid& tid, Result<ReceiveStart, SinkError> answer);
  Outputs on_file_finished(const Tid& tid, Result<bool, SinkError> answer);
  Outputs on_file_write_failed(const Tid& tid);
  Result<Outputs, SessionError> renew(SessionPolicy renewed);
  Outputs tick(std::uint64_t now);
  Outputs close(std::string_view reason);

  State state() const noexcept { return state_; }
  const SessionPolicy& policy() const noexcept { return policy_; }
  const std::optional<Negotiated>& negotiated() const noexcept { return negotiated_; }
  const std::vector<Monitor>& exposed() const noexcept { return exposed_; }
  std::optional<std::uint32_t> selected() const noexcept { return selected_; }
  const FileQuota& quota() const noexcept { return quota_; }
  std::size_t transfers() const noexcept { return transfers_.size(); }

 private:
  enum class Phase : std::uint8_t { Offered, Receiving, Finishing };
  struct Transfer {
    std::uint64_t size = 0;
    std::uint64_t next = 0;  // the next expected byte offset
    Phase phase = Phase::Offered;
  };

  HostSession(SessionPolicy policy, Hello local_hello, Platform platform);

  bool has(std::string_view cap) const { return negotiated_ && negotiated_->has(cap); }
  bool clipboard_allowed() const { return policy_.intent == Intent::Control && policy_.clipboard; }
  bool is_exposed(std::uint32_t mon) const;
  Ready ready() const;
  Quota quota_msg(std::uint64_t used) const;

  Outputs close_with(std::string_view reason, bool send_bye);
  void activate(Outputs& out);
  Outputs fail(const Tid& tid, std::string_view reason);
  Outputs answer_offer(const Tid& tid, std::uint64_t size, ReceiveStart answer);
  Outputs quota_exceeded(const Tid& tid, const QuotaStep& step);
  Outputs finished(const Tid& tid, bool ok);
  Outputs finish_failed(const Tid& tid);
  Outputs stray(const Tid& tid);

  Outputs on_chunk(Chunk& chunk);
  Outputs on_end(const End& end);

  SessionPolicy policy_;
  FileQuota quota_;
  Hello local_hello_;
  std::vector<Monitor> exposed_;
  std::optional<Negotiated> negotiated_;
  std::optional<std::string> last_clip_;
  std::optional<std::uint32_t> selected_;
  Platform platform_;
  std::map<Tid, Transfer> transfers_;  // ordered by the bytes of the tid
  State state_ = State::AwaitHello;
};

}  // namespace varko::peer::host
