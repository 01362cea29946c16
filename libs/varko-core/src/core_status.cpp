#include "varko/core/core_status.hpp"

#include <algorithm>

namespace varko::core {

namespace {
std::string_view code_name(signal::ErrorCode::Kind k) {
  using K = signal::ErrorCode::Kind;
  switch (k) {
    case K::BadRequest: return "BadRequest";
    case K::HelloRequired: return "HelloRequired";
    case K::UseNonce: return "UseNonce";
    case K::PopInvalid: return "PopInvalid";
    case K::Unavailable: return "Unavailable";
    case K::RateLimited: return "RateLimited";
    case K::NotAuthorized: return "NotAuthorized";
    case K::TargetNotFound: return "TargetNotFound";
    case K::TargetOffline: return "TargetOffline";
    case K::SessionNotFound: return "SessionNotFound";
    case K::Other: break;
  }
  return "Other";
}
}  // namespace

LimitNotice notice_of(const signal::ServerError& e) {
  std::string reason(code_name(e.code.kind));
  if (e.code.kind == signal::ErrorCode::Kind::Other) reason += "(\"" + e.code.other + "\")";
  return LimitNotice{std::move(reason), e.retry_after};
}

void apply_session_status(CoreStatus& status, const std::string& sid, const SessionStatus& report) {
  auto it = status.sessions.find(sid);
  if (it == status.sessions.end()) return;
  SessionInfo& info = it->second;
  using P = SessionStatus::Phase;
  switch (report.phase) {
    case P::Establishing:
      info.state = session_state::Establishing{};
      if (!report.intent.empty()) info.intent = report.intent;
      break;
    case P::AwaitingPassword: {
      session_state::AwaitingPassword a;
      if (report.password) {
        a.retry_s = report.password->retry_s;
        a.reason = report.password;
      }
      info.state = std::move(a);
      break;
    }
    case P::Active: {
      session_state::Active a;
      if (auto* was = std::get_if<session_state::Active>(&info.state)) {
        a = *was;  // a warning and the quota outlive a change of rights
      }
      if (report.ends_in_s) a.ends_in_s = report.ends_in_s;
      if (report.quota) a.quota = report.quota;
      a.monitors = report.monitors;
      a.path = report.path;
      a.peer_os = report.peer_os;
      a.file_mb = report.file_mb;
      a.abs_exp = report.abs_exp;
      a.wm = report.wm;
      a.clipboard = report.clipboard;
      a.sas = report.sas;
      if (!report.intent.empty()) info.intent = report.intent;
      info.state = std::move(a);
      break;
    }
    case P::Closed:
      break;  // the Core's bookkeeping closes the entry
  }
}

void close_session(CoreStatus& status, const std::string& sid, const CloseCause& cause) {
  auto it = status.sessions.find(sid);
  if (it != status.sessions.end()) it->second.state = session_state::Closed{cause};
  std::vector<std::string> closed;  // in the map's order: ascending session id
  for (const auto& [id, info] : status.sessions) {
    if (std::holds_alternative<session_state::Closed>(info.state) && id != sid) closed.push_back(id);
  }
  const std::size_t kept_others = it != status.sessions.end() ? kKeptClosedSessions - 1 : kKeptClosedSessions;
  if (closed.size() <= kept_others) return;
  const std::size_t drop = closed.size() - kept_others;
  for (std::size_t i = 0; i < drop; ++i) status.sessions.erase(closed[i]);
}

std::size_t open_sessions(const CoreStatus& status) {
  return static_cast<std::size_t>(std::count_if(status.sessions.begin(), status.sessions.end(), [](const auto& e) {
    return !std::holds_alternative<session_state::Closed>(e.second.state);
  }));
}

}  // namespace varko::core
