#include "varko/peer/host.hpp"

#include <algorithm>
#include <limits>

namespace varko::peer::host {
namespace {

constexpr std::size_t kMaxByeReason = 64;

// A bye must pass the frame writer's check; a reason it would refuse is
// replaced, so that the close still goes out.
std::string bye_reason(std::string_view reason) {
  if (reason.empty() || reason.size() > kMaxByeReason) return "ended";
  return std::string(reason);
}

Output report(HostEvent e) { return Report{std::move(e)}; }
Output dropped(std::string_view text) { return Report{event::Dropped{text}}; }
Output send_file(FileMsg m) { return SendFile{std::move(m)}; }
Output send_control(ControlMsg m) { return SendControl{std::move(m)}; }

AuthResult auth_result(AuthReason reason, std::uint64_t retry_s) {
  return AuthResult{reason == AuthReason::Ok, reason, retry_s};
}

const Tid& tid_of(const FileMsg& m) {
  return std::visit([](const auto& r) -> const Tid& { return r.tid; }, m);
}

}  // namespace

std::string text(const SessionError& e) {
  switch (e.kind) {
    case SessionError::Kind::Sink: return peer::text(e.sink);
    case SessionError::Kind::NotAllowed: return "operación no permitida ahora: " + std::string(e.not_allowed);
    case SessionError::Kind::Policy: return std::string(peer::text(e.policy));
  }
  return "error de la sesión";
}

// ---- creation ----

HostSession::HostSession(SessionPolicy policy, Hello local_hello, Platform platform)
    : policy_(std::move(policy)),
      quota_(policy_.file_mb),
      local_hello_(std::move(local_hello)),
      platform_(std::move(platform)) {}

std::pair<HostSession, Outputs> HostSession::create(SessionPolicy policy, std::string_view build,
                                                    Platform platform) {
  const bool sas = platform.input->sas_supported();
  const auto caps = own_caps(Role::Host, sas);
  Hello hello = Hello::create(Role::Host, caps, build);
  Outputs out{send_control(hello)};
  return {HostSession(std::move(policy), std::move(hello), std::move(platform)), std::move(out)};
}

// ---- common steps ----

bool HostSession::is_exposed(std::uint32_t mon) const {
  return std::any_of(exposed_.begin(), exposed_.end(), [&](const Monitor& m) { return m.id == mon; });
}

Ready HostSession::ready() const {
  return Ready{policy_.intent, policy_.wm, policy_.file_mb, clipboard_allowed(), exposed_};
}

Quota HostSession::quota_msg(std::uint64_t used) const {
  return Quota{QuotaResource::File, used, quota_.limit().value_or(0)};
}

Outputs HostSession::close_with(std::string_view reason, bool send_bye) {
  if (state_ == State::Closed) return {};
  state_ = State::Closed;
  platform_.input->release_all();
  for (const auto& [tid, t] : transfers_) platform_.files->abort(tid);
  transfers_.clear();
  Outputs out;
  std::string r = bye_reason(reason);
  if (send_bye) out.push_back(send_control(Bye{r}));
  out.push_back(Ended{std::move(r)});
  return out;
}

Outputs HostSession::close(std::string_view reason) { return close_with(reason, true); }

void HostSession::activate(Outputs& out) {
  state_ = State::Active;
  const auto monitors = platform_.screen->monitors();
  exposed_ = policy_.exposed_monitors(monitors);
  selected_ = exposed_.empty() ? std::nullopt : std::optional(exposed_.front().id);
  out.push_back(send_control(ready()));
  out.push_back(report(event::Authorized{}));
}

// ---- control ----

Outputs HostSession::on_control(ControlMsg msg) {
  if (state_ == State::Closed) return {};
  if (std::holds_alternative<Bye>(msg)) return close_with(kByeViewer, false);

  if (auto* hello = std::get_if<Hello>(&msg); hello && state_ == State::AwaitHello) {
    if (hello->role != Role::Viewer) return close(kByeProtocol);
    auto agreed = negotiate(local_hello_, *hello);
    if (!agreed) return close(kByeVersion);
    negotiated_ = std::move(agreed).value();
    Outputs out;
    if (policy_.authz == Authz::Password) {
      state_ = State::AwaitAuth;
      out.push_back(send_control(Challenge{{AuthMethod::Password}}));
    } else {
      activate(out);
    }
    return out;
  }
  if (auto* auth = std::get_if<Auth>(&msg); auth && state_ == State::AwaitAuth) {
    state_ = State::Verifying;
    // Moving leaves the message's buffer wiped.
    return {CheckPassword{std::move(auth->password)}};
  }
  if (auto* sel = std::get_if<MonSelect>(&msg); sel && state_ == State::Active) {
    if (!is_exposed(sel->mon)) return {dropped(kMonitorNotExposed)};
    selected_ = sel->mon;
    return {};
  }
  if (auto* req = std::get_if<KeyReq>(&msg); req && state_ == State::Active && has(kCapKeyReq)) {
    if (selected_ && *selected_ == req->mon) return {RequestKeyframe{req->mon}};
    return {};
  }
  return close(kByeProtocol);
}

// ---- password ----

Outputs HostSession::on_auth_outcome(const AuthOutcome& outcome) {
  if (state_ != State::Verifying) return {};
  Outputs out;
  auto then_close = [&](std::string_view reason) {
    auto closing = close(reason);
    out.insert(out.end(), std::make_move_iterator(closing.begin()), std::make_move_iterator(closing.end()));
    return std::move(out);
  };
  if (auto* a = std::get_if<outcome::Accepted>(&outcome)) {
    out.push_back(send_control(auth_result(AuthReason::Ok, 0)));
    if (a->failures > 0) out.push_back(report(event::AuthOkAfterFailures{a->failures}));
    activate(out);
    return out;
  }
  if (auto* b = std::get_if<outcome::Bad>(&outcome)) {
    state_ = State::AwaitAuth;
    out.push_back(send_control(auth_result(AuthReason::Bad, b->retry_after)));
    out.push_back(report(event::AuthFailed{b->failures}));
    return out;
  }
  if (auto* l = std::get_if<outcome::Locked>(&outcome)) {
    out.push_back(send_control(auth_result(AuthReason::Locked, l->retry_after)));
    out.push_back(report(event::LockedOut{l->failures, l->retry_after}));
    return then_close(kByeLocked);
  }
  if (auto* w = std::get_if<outcome::Waiting>(&outcome)) {
    if (w->locked) {
      out.push_back(send_control(auth_result(AuthReason::Locked, w->retry_after)));
      return then_close(kByeLocked);
    }
    state_ = State::AwaitAuth;
    out.push_back(send_control(auth_result(AuthReason::Backoff, w->retry_after)));
    return out;
  }
  out.push_back(send_control(auth_result(AuthReason::Unavailable, 0)));
  return then_close(kByeNoPassword);
}

Outputs HostSession::on_auth_error() {
  if (state_ != State::Verifying) return {};
  Outputs out{send_control(auth_result(AuthReason::Unavailable, 0))};
  auto closing = close(kByeAuthError);
  out.insert(out.end(), std::make_move_iterator(closing.begin()), std::make_move_iterator(closing.end()));
  return out;
}

// ---- input and clipboard ----

Result<Outputs, SessionError> HostSession::on_input(const InputMsg& msg) {
  if (state_ == State::Closed) return Outputs{};
  if (state_ != State::Active) return close(kByeProtocol);
  if (policy_.intent != Intent::Control) return Outputs{dropped(kInputNotAllowed)};
  if (auto* m = std::get_if<MouseAbs>(&msg); m && !is_exposed(m->mon)) return Outputs{dropped(kMonitorNotExposed)};
  if (std::holds_alternative<Sas>(msg) && !has(kCapSas)) return Outputs{dropped(kSasNotNegotiated)};
  auto done = platform_.input->inject(msg);
  if (!done) return err(SessionError::of_sink(std::move(done).error()));
  return Outputs{};
}

Result<Outputs, SessionError> HostSession::on_clip(std::string_view text) {
  if (state_ == State::Closed) return Outputs{};
  if (state_ != State::Active) return close(kByeProtocol);
  if (!clipboard_allowed()) return Outputs{dropped(kClipboardNotAllowed)};
  auto done = platform_.clipboard->set_text(text);
  if (!done) return err(SessionError::of_sink(std::move(done).error()));
  last_clip_ = std::string(text);
  return Outputs{};
}

Result<std::optional<std::string>, SinkError> HostSession::poll_clipboard() {
  if (state_ != State::Active || !clipboard_allowed()) {
    last_clip_.reset();
    return std::optional<std::string>{};
  }
  VARKO_TRY(auto current, platform_.clipboard->get_text());
  if (!current) return std::optional<std::string>{};
  // The first text seen (at the start, or when clipboard rights come back)
  // is only remembered: what was on the clipboard before is not sent.
  if (!last_clip_) {
    last_clip_ = std::move(*current);
    return std::optional<std::string>{};
  }
  if (*current == *last_clip_) return std::optional<std::string>{};
  last_clip_ = *current;
  if (current->empty() || current->size() > kMaxClipText) return std::optional<std::string>{};
  return current;
}

// ---- time and renewal ----

Outputs HostSession::tick(std::uint64_t now) {
  if (state_ == State::Closed) return {};
  if (policy_.abs_exp != 0 && now >= policy_.abs_exp) return close(kByeDuration);
  if (now >= policy_.exp) return close(kByeLease);
  return {};
}

Result<Outputs, SessionError> HostSession::renew(SessionPolicy renewed) {
  if (state_ == State::Closed) return err(SessionError::not_allowed_now("sesión cerrada"));
  if (renewed.sid != policy_.sid) return err(SessionError::of_policy(PolicyError::OtherSession));
  if (renewed.iat < policy_.iat || renewed.exp < policy_.exp) {
    return err(SessionError::of_policy(PolicyError::OlderRenewal));
  }
  const Ready before = ready();
  renewed.authz = policy_.authz;  // how the viewer got in does not change
  policy_ = std::move(renewed);
  quota_.set_file_mb(policy_.file_mb);
  if (state_ != State::Active) return Outputs{};

  Outputs out;
  const auto monitors = platform_.screen->monitors();
  exposed_ = policy_.exposed_monitors(monitors);
  if (!selected_ || !is_exposed(*selected_)) {
    selected_ = exposed_.empty() ? std::nullopt : std::optional(exposed_.front().id);
  }
  if (policy_.intent != Intent::Control) platform_.input->release_all();
  if (policy_.intent == Intent::View) {
    // Files are no longer allowed: every open transfer ends here, and is
    // reported as ended like any other.
    for (const auto& [tid, t] : transfers_) {
      platform_.files->abort(tid);
      out.push_back(send_file(Close{tid, false, "policy"}));
      out.push_back(report(event::FileDone{tid, false}));
    }
    transfers_.clear();
  }
  if (Ready after = ready(); after != before) out.push_back(send_control(std::move(after)));
  return out;
}

// ---- files ----

Outputs HostSession::fail(const Tid& tid, std::string_view reason) {
  if (transfers_.erase(tid) > 0) platform_.files->abort(tid);
  return {send_file(Close{tid, false, std::string(reason)}), report(event::FileDone{tid, false})};
}

Outputs HostSession::stray(const Tid& tid) {
  if (!transfers_.contains(tid)) return {dropped(kUnknownTransfer)};
  return fail(tid, kByeProtocol);
}

Outputs HostSession::answer_offer(const Tid& tid, std::uint64_t size, ReceiveStart answer) {
  if (answer.kind == ReceiveStart::Kind::Refused) return {send_file(Reject{tid, "denied"})};
  if (answer.offset > size) {
    platform_.files->abort(tid);
    return {send_file(Reject{tid, "denied"})};
  }
  // Bytes the store already holds (a resumed file) are not counted.
  if (auto left = quota_.remaining(); left && *left < size - answer.offset) {
    platform_.files->abort(tid);
    return {send_file(Reject{tid, "quota"}), send_control(quota_msg(quota_.used()))};
  }
  transfers_[tid] = Transfer{size, answer.offset, Phase::Receiving};
  return {send_file(Accept{tid, answer.offset})};
}

Outputs HostSession::quota_exceeded(const Tid& tid, const QuotaStep& step) {
  transfers_.erase(tid);
  platform_.files->abort(tid);
  return {send_file(Close{tid, false, "quota"}), send_control(Quota{QuotaResource::File, step.used, step.limit}),
          report(event::QuotaExceeded{step.used, step.limit}), report(event::FileDone{tid, false})};
}

Outputs HostSession::finished(const Tid& tid, bool ok) {
  return {send_file(Close{tid, ok, ok ? "" : "hash"}), report(event::FileDone{tid, ok})};
}

Outputs HostSession::finish_failed(const Tid& tid) {
  platform_.files->abort(tid);
  return {send_file(Close{tid, false, "io"}), report(event::FileDone{tid, false}), dropped(kFinishFailed)};
}

Outputs HostSession::on_chunk(Chunk& chunk) {
  auto it = transfers_.find(chunk.tid);
  if (it == transfers_.end() || it->second.phase != Phase::Receiving) return stray(chunk.tid);
  Transfer& t = it->second;
  const std::uint64_t len = chunk.data.size();
  const std::uint64_t end =
      len > std::numeric_limits<std::uint64_t>::max() - chunk.off ? std::numeric_limits<std::uint64_t>::max()
                                                                   : chunk.off + len;
  if (chunk.off != t.next || end > t.size) return fail(chunk.tid, kByeProtocol);
  const QuotaStep step = quota_.consume(len);
  if (step.kind == QuotaStep::Kind::Exceeded) return quota_exceeded(chunk.tid, step);
  auto written = platform_.files->write(chunk.tid, chunk.off, chunk.data);
  if (!written) {
    // The counted bytes stay counted.
    Outputs out = fail(chunk.tid, "io");
    out.push_back(dropped(kWriteFailed));
    return out;
  }
  t.next = end;
  if (step.kind == QuotaStep::Kind::Warning) return {send_control(Quota{QuotaResource::File, step.used, step.limit})};
  return {};
}

Outputs HostSession::on_end(const End& end) {
  auto it = transfers_.find(end.tid);
  if (it == transfers_.end() || it->second.phase != Phase::Receiving) return stray(end.tid);
  if (it->second.next != it->second.size) return fail(end.tid, "short");
  auto answer = platform_.files->finish_deferred(end.tid, end.sha256);
  if (answer && answer->is_pending()) {
    it->second.phase = Phase::Finishing;
    return {};
  }
  transfers_.erase(it);
  if (!answer) return finish_failed(end.tid);
  return finished(end.tid, answer->value());
}

Result<Outputs, SessionError> HostSession::on_file(FileMsg msg) {
  if (state_ == State::Closed) return Outputs{};
  if (state_ != State::Active) return close(kByeProtocol);
  const Tid tid = tid_of(msg);

  if (auto* offer = std::get_if<Offer>(&msg)) {
    if (transfers_.contains(tid)) return fail(tid, kByeProtocol);
    if (policy_.intent == Intent::View) return Outputs{send_file(Reject{tid, "policy"})};
    if (transfers_.size() >= kMaxTransfers) return Outputs{send_file(Reject{tid, "busy"})};
    auto answer = platform_.files->begin_receive_deferred(*offer);
    if (!answer) return err(SessionError::of_sink(std::move(answer).error()));
    if (answer->is_pending()) {
      transfers_[tid] = Transfer{offer->size, 0, Phase::Offered};
      return Outputs{};
    }
    return answer_offer(tid, offer->size, answer->value());
  }
  if (auto* chunk = std::get_if<Chunk>(&msg)) return on_chunk(*chunk);
  if (auto* end = std::get_if<End>(&msg)) return on_end(*end);
  if (std::holds_alternative<Close>(msg)) {
    // The viewer gave up (or its stream ended): no answer goes back.
    if (transfers_.erase(tid) == 0) return Outputs{};
    platform_.files->abort(tid);
    return Outputs{report(event::FileDone{tid, false})};
  }
  // accept and reject only travel from the host.
  return stray(tid);
}

Outputs HostSession::on_file_begun(const Tid& tid, Result<ReceiveStart, SinkError> answer) {
  if (state_ != State::Active) return {};
  auto it = transfers_.find(tid);
  if (it == transfers_.end() || it->second.phase != Phase::Offered) return {};
  const std::uint64_t size = it->second.size;
  transfers_.erase(it);
  if (!answer) return {send_file(Reject{tid, "io"}), dropped(kOfferFailed)};
  return answer_offer(tid, size, *answer);
}

Outputs HostSession::on_file_finished(const Tid& tid, Result<bool, SinkError> answer) {
  if (state_ != State::Active) return {};
  auto it = transfers_.find(tid);
  if (it == transfers_.end() || it->second.phase != Phase::Finishing) return {};
  transfers_.erase(it);
  if (!answer) return finish_failed(tid);
  return finished(tid, *answer);
}

Outputs HostSession::on_file_write_failed(const Tid& tid) {
  if (state_ != State::Active) return {};
  auto it = transfers_.find(tid);
  if (it == transfers_.end() || it->second.phase == Phase::Offered) return {};
  Outputs out = fail(tid, "io");
  out.push_back(dropped(kWriteFailed));
  return out;
}

}  // namespace varko::peer::host
