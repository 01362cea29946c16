#include "varko/peer/viewer.hpp"

#include <algorithm>

namespace varko::peer::viewer {
namespace {

constexpr std::size_t kMaxByeReason = 64;
constexpr std::size_t kMaxPassword = 256;

}  // namespace

std::string text(const ViewerError& e) { return "operación no permitida ahora: " + std::string(e.what); }

std::pair<ViewerSession, Outputs> ViewerSession::create(std::string_view build) {
  const auto caps = own_caps(Role::Viewer, true);
  Hello hello = Hello::create(Role::Viewer, caps, build);
  Outputs out{SendControl{hello}};
  return {ViewerSession(std::move(hello)), std::move(out)};
}

bool ViewerSession::is_exposed(std::uint32_t mon) const {
  return rights_ &&
         std::any_of(rights_->mons.begin(), rights_->mons.end(), [&](const Monitor& m) { return m.id == mon; });
}

bool ViewerSession::clipboard_allowed() const {
  return state_ == State::Active && rights_ && rights_->clipboard && has(kCapClipText);
}

Outputs ViewerSession::close(std::string_view reason) {
  if (state_ == State::Closed) return {};
  state_ = State::Closed;
  std::string r = reason.empty() || reason.size() > kMaxByeReason ? std::string("ended") : std::string(reason);
  return {SendControl{Bye{r}}, Ended{r}};
}

Outputs ViewerSession::on_control(ControlMsg msg) {
  if (state_ == State::Closed) return {};
  if (auto* bye = std::get_if<Bye>(&msg)) {
    state_ = State::Closed;
    return {Ended{std::move(bye->reason)}};
  }
  if (auto* hello = std::get_if<Hello>(&msg); hello && state_ == State::AwaitHello) {
    if (hello->role != Role::Host) return close("protocol");
    auto agreed = negotiate(local_hello_, *hello);
    if (!agreed) return close("version");
    negotiated_ = std::move(agreed).value();
    state_ = State::AwaitReady;
    return {};
  }
  if (auto* ch = std::get_if<Challenge>(&msg); ch && state_ == State::AwaitReady && !ch->methods.empty()) {
    state_ = State::PasswordRequested;
    return {PasswordNeeded{std::nullopt}};
  }
  if (auto* res = std::get_if<AuthResult>(&msg); res && state_ == State::AwaitAuthResult) {
    switch (res->reason) {
      case AuthReason::Bad:
      case AuthReason::Backoff:
        state_ = State::PasswordRequested;
        return {PasswordNeeded{*res}};
      case AuthReason::Locked:
      case AuthReason::Unavailable:
        state_ = State::AwaitReady;
        return {AuthRefused{*res}};
      case AuthReason::Ok:
        state_ = State::AwaitReady;
        return {};
    }
  }
  if (auto* ready = std::get_if<Ready>(&msg);
      ready && (state_ == State::AwaitReady || state_ == State::Active)) {
    state_ = State::Active;
    rights_ = *ready;
    return {SessionReady{std::move(*ready)}};
  }
  if (auto* shape = std::get_if<CursorShape>(&msg); shape && state_ == State::Active) {
    return {CursorImage{std::move(*shape)}};
  }
  if (auto* quota = std::get_if<Quota>(&msg); quota && state_ == State::Active) {
    return {QuotaUpdate{quota->used, quota->limit}};
  }
  return close("protocol");
}

Result<Outputs, ViewerError> ViewerSession::password(Password password) {
  if (state_ != State::PasswordRequested) return err(ViewerError{kNoChallenge});
  if (password.empty() || password.size() > kMaxPassword) return err(ViewerError{kPasswordLength});
  state_ = State::AwaitAuthResult;
  return Outputs{SendControl{Auth{std::move(password)}}};
}

Result<InputMsg, ViewerError> ViewerSession::input(InputMsg msg) {
  if (state_ != State::Active) return err(ViewerError{kNotActive});
  if (!rights_ || rights_->intent != Intent::Control) return err(ViewerError{kNoControl});
  if (auto* m = std::get_if<MouseAbs>(&msg); m && !is_exposed(m->mon)) return err(ViewerError{kMonitorNotExposed});
  if (std::holds_alternative<Sas>(msg) && !has(kCapSas)) return err(ViewerError{kSasNotNegotiated});
  return msg;
}

Result<std::string, ViewerError> ViewerSession::clip(std::string_view text) {
  if (state_ != State::Active) return err(ViewerError{kNotActive});
  if (!rights_ || !rights_->clipboard) return err(ViewerError{kNoClipboard});
  if (!has(kCapClipText)) return err(ViewerError{kClipboardNotNegotiated});
  if (text.size() > kMaxClipText) return err(ViewerError{kClipboardTooLong});
  return std::string(text);
}

std::optional<std::string> ViewerSession::on_clip(std::string text) {
  if (!clipboard_allowed()) return std::nullopt;
  return text;
}

Result<Outputs, ViewerError> ViewerSession::mon_select(std::uint32_t mon) {
  if (state_ != State::Active) return err(ViewerError{kNotActive});
  if (!is_exposed(mon)) return err(ViewerError{kMonitorNotExposed});
  return Outputs{SendControl{MonSelect{mon}}};
}

Outputs ViewerSession::key_req(std::uint32_t mon) {
  if (state_ != State::Active || !has(kCapKeyReq)) return {};
  return {SendControl{KeyReq{mon}}};
}

}  // namespace varko::peer::viewer
