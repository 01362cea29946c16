// The viewer side of one peer session, without I/O.
//
// It sends its hello, answers the host's challenge with the user's password,
// waits for `ready`, and then checks every action of the user (input,
// clipboard text, a monitor selection, a key-frame request) against the rights
// the host announced in `ready` and the capabilities agreed in the handshake.
// Host messages come in through on_control and give ordered outputs; a user
// action that is not allowed now gives a ViewerError and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/peer/msg.hpp"

namespace varko::peer::viewer {

enum class State : std::uint8_t { AwaitHello, AwaitReady, PasswordRequested, AwaitAuthResult, Active, Closed };

struct SendControl {  // write on the control stream
  ControlMsg msg;
  friend bool operator==(const SendControl&, const SendControl&) = default;
};
struct PasswordNeeded {  // ask the user; `previous` is absent for the first challenge
  std::optional<AuthResult> previous;
  friend bool operator==(const PasswordNeeded&, const PasswordNeeded&) = default;
};
struct AuthRefused {  // locked or unavailable; the host closes next
  AuthResult result;
  friend bool operator==(const AuthRefused&, const AuthRefused&) = default;
};
struct SessionReady {  // the session runs with these rights (again after a renewal)
  Ready ready;
  friend bool operator==(const SessionReady&, const SessionReady&) = default;
};
struct QuotaUpdate {  // the host's file budget, in bytes
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const QuotaUpdate&, const QuotaUpdate&) = default;
};
struct CursorImage {
  CursorShape shape;
  friend bool operator==(const CursorImage&, const CursorImage&) = default;
};
struct Ended {
  std::string reason;
  friend bool operator==(const Ended&, const Ended&) = default;
};

using ViewerOutput =
    std::variant<SendControl, PasswordNeeded, AuthRefused, SessionReady, QuotaUpdate, CursorImage, Ended>;
using Outputs = std::vector<ViewerOutput>;

// A user action that the session does not allow now.
struct ViewerError {
  std::string_view what;  // a fixed text
  friend bool operator==(const ViewerError&, const ViewerError&) = default;
};
std::string text(const ViewerError& e);  // "operación no permitida ahora: {}"
VARKO_ERROR_STREAM(ViewerError)

inline constexpr std::string_view kNotActive = "sesión no activa";
inline constexpr std::string_view kMonitorNotExposed = "monitor no expuesto";
inline constexpr std::string_view kNoClipboard = "la sesión no permite portapapeles";
inline constexpr std::string_view kClipboardNotNegotiated = "portapapeles no negociado";
inline constexpr std::string_view kClipboardTooLong = "texto del portapapeles demasiado largo";
inline constexpr std::string_view kNoControl = "el lease no permite control";
inline constexpr std::string_view kSasNotNegotiated = "sas no negociado";
inline constexpr std::string_view kNoChallenge = "el host no pidió contraseña";
inline constexpr std::string_view kPasswordLength = "longitud de la contraseña";

class ViewerSession {
 public:
  // The session in AwaitHello and its first output (our hello).
  static std::pair<ViewerSession, Outputs> create(std::string_view build);

  Outputs on_control(ControlMsg msg);
  // The user's password for the host's challenge; wiped at once on refusal.
  Result<Outputs, ViewerError> password(Password password);
  // The message to send on the input stream.
  Result<InputMsg, ViewerError> input(InputMsg msg);
  // The text to send as a clipboard message (empty text allowed).
  Result<std::string, ViewerError> clip(std::string_view text);
  // The host's clipboard text for the application, or nothing.
  std::optional<std::string> on_clip(std::string text);
  Result<Outputs, ViewerError> mon_select(std::uint32_t mon);
  // Dropped without an error unless active with "key_req" agreed.
  Outputs key_req(std::uint32_t mon);
  Outputs close(std::string_view reason);

  State state() const noexcept { return state_; }
  const std::optional<Negotiated>& negotiated() const noexcept { return negotiated_; }
  const std::optional<Ready>& rights() const noexcept { return rights_; }

 private:
  explicit ViewerSession(Hello local_hello) : local_hello_(std::move(local_hello)) {}

  bool has(std::string_view cap) const { return negotiated_ && negotiated_->has(cap); }
  bool is_exposed(std::uint32_t mon) const;
  bool clipboard_allowed() const;

  Hello local_hello_;
  std::optional<Negotiated> negotiated_;
  std::optional<Ready> rights_;
  State state_ = State::AwaitHello;
};

}  // namespace varko::peer::viewer
