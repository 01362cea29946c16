// GCC 12 pairs Asio's coroutine frame allocation (its recycling allocator)
// with the frame's operator delete when it inlines both, and reports a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "varko/sidecar/status.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace varko::sidecar {

namespace {

namespace ss = core::session_state;

std::string intent_word(const std::string& intent) {
  if (intent == "view" || intent == "file") return intent;
  return "control";
}

const char* path_name(core::PathKind p) {
  switch (p) {
    case core::PathKind::Direct:
      return "Direct";
    case core::PathKind::Relay:
      return "Relay";
    case core::PathKind::Unknown:
      break;
  }
  return "Unknown";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", b);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string cause_text(const core::CloseCause& c) {
  using K = core::CloseCause::Kind;
  switch (c.kind) {
    case K::LeaseExpired:
      return "LeaseExpired";
    case K::Duration:
      return "Duration";
    case K::Rejected:
      return "Rejected";
    case K::ServerEnded:
      return "ServerEnded(" + quoted(c.text) + ")";
    case K::PeerClosed:
      return "PeerClosed(" + quoted(c.text) + ")";
    case K::Local:
      return "Local(" + quoted(c.text) + ")";
    case K::Refused:
      return "Refused(" + quoted(c.text) + ")";
    case K::Transport:
      return "Transport(" + quoted(c.text) + ")";
    case K::Error:
      break;
  }
  return "Error(" + quoted(c.text) + ")";
}

const char* cause_code(const core::CloseCause& c) {
  using K = core::CloseCause::Kind;
  switch (c.kind) {
    case K::LeaseExpired:
      return "lease";
    case K::Duration:
      return "duration";
    case K::ServerEnded:
      return "server";
    case K::PeerClosed:
      return "peer";
    case K::Local:
      return "local";
    case K::Rejected:
      return "rejected";
    case K::Refused:
      return "refused";
    case K::Transport:
      return "transport";
    case K::Error:
      break;
  }
  return "error";
}

bool plain_os_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

std::string active_text(const ss::Active& a, const std::string& intent) {
  std::string out = fmt::format("activa ruta={} marca_de_agua={} intent={}", path_name(a.path),
                                a.wm ? "true" : "false", intent_word(intent));
  if (!a.monitors.empty()) {
    std::vector<peer::Monitor> mons = a.monitors;
    std::stable_sort(mons.begin(), mons.end(),
                     [](const peer::Monitor& x, const peer::Monitor& y) { return x.primary && !y.primary; });
    out += " mons=";
    for (std::size_t i = 0; i < mons.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(mons[i].id);
    }
  }
  if (a.peer_os && plain_os_name(*a.peer_os)) out += " os=" + *a.peer_os;
  if (a.sas) out += " sas=1";
  return out;
}

}  // namespace

std::string describe(const core::SessionInfo& info) {
  if (std::holds_alternative<ss::Asking>(info.state)) return "entrante";
  if (std::holds_alternative<ss::Establishing>(info.state)) return "estableciendo";
  if (const auto* pw = std::get_if<ss::AwaitingPassword>(&info.state)) {
    if (!pw->reason) return "contraseña";
    return fmt::format("contraseña resultado={} espera={}", peer::wire_name(pw->reason->reason), pw->retry_s);
  }
  if (const auto* a = std::get_if<ss::Active>(&info.state)) return active_text(*a, info.intent);
  return "cerrada motivo=" + cause_text(std::get<ss::Closed>(info.state).cause);
}

std::optional<DeviceStatus> device_status(const core::CoreStatus& status, const HostState& host) {
  if (!status.identity) return std::nullopt;
  DeviceStatus d;
  d.display_id = DisplayId{status.identity->display_id};
  d.dev_id = status.identity->dev_id;
  d.online = std::holds_alternative<core::device_state::Online>(status.state);
  d.allow = host.allow;
  const auto* stopped = std::get_if<core::device_state::Stopped>(&status.state);
  if (host.yield_to_agent) {
    d.reason = "agent";
  } else if (!host.allow) {
    d.reason = "disabled";
  } else if (host.checking) {
    d.reason = "checking";
  } else if (host.capture) {
    d.reason = host.capture->code;
    d.detail = host.capture->text;
  } else if (stopped != nullptr && stopped->cause == core::StopCause::Replaced) {
    d.reason = "replaced";
  } else if (!d.online) {
    d.reason = "offline";
  }
  d.ready = !d.reason.has_value();
  if (host.control == ControlAccess::Denied) d.no_control = "no_accessibility";
  if (host.control == ControlAccess::Unsupported) d.no_control = "control_unsupported";
  d.access = AccessStatus{host.access_active, host.access_mode, host.access_problem};
  return d;
}

ev::Inbound inbound_of(const core::SessionInfo& info, const std::string& requested,
                       std::chrono::seconds approval_wait) {
  ev::Inbound e;
  e.session = info.sid;
  e.peer = info.peer;
  e.intent = intent_word(info.intent);
  e.requested = intent_word(requested);
  e.authz = "manual";
  if (const auto* asking = std::get_if<ss::Asking>(&info.state)) {
    e.phase = InboundPhase::Asking;
    e.authz = asking->authz;
    e.timeout_s = static_cast<std::uint64_t>(approval_wait.count());
  } else if (std::holds_alternative<ss::Active>(info.state)) {
    e.phase = InboundPhase::Active;
  } else if (const auto* closed = std::get_if<ss::Closed>(&info.state)) {
    e.phase = InboundPhase::Closed;
    e.cause = cause_code(closed->cause);
  } else {
    e.phase = InboundPhase::Establishing;
  }
  return e;
}

SessionIds::SessionIds() : wake_(rt::bounded<bool>(1)) {}

void SessionIds::insert(const std::string& sid, const std::string& app_id) {
  {
    std::lock_guard lock(mu_);
    ids_[sid] = app_id;
  }
  (void)wake_.tx.try_send(true);
}

std::optional<std::string> SessionIds::find(const std::string& sid) const {
  std::lock_guard lock(mu_);
  auto it = ids_.find(sid);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

rt::Task<bool> SessionIds::inserted() {
  auto got = co_await wake_.rx.receive();
  co_return got.has_value();
}

rt::Task<void> watch_status(std::shared_ptr<Engine> engine, rt::WatchReceiver<HostState> host,
                            rt::Sender<Event> events, std::shared_ptr<SessionIds> ids) {
  using namespace asio::experimental::awaitable_operators;
  auto status = engine->status();
  // The status is a state and may skip a session's last one: the engine
  // prunes closed sessions, and a burst of them can come and go between two
  // passes. Their last entries also come on this queue, each once.
  auto ends = engine->session_ends();
  const std::chrono::seconds approval_wait = engine->approval_wait();
  bool online_reported = false;
  std::optional<DeviceStatus> last_device;
  struct Seen {
    core::SessionState state;
    std::string intent;
  };
  // What the app was told of each session, until the session has left both
  // the status and the queue of last entries.
  struct Told {
    std::optional<Seen> seen;
    std::optional<std::string> requested;  // incoming: fixed at the first report
    std::optional<std::string> authz;      // incoming: fixed at the first report
    bool final_sent = false;               // its closed state went to the app
    bool ended = false;                    // its last entry came on the queue
  };
  std::map<std::string, Told> told;
  std::vector<core::SessionInfo> unmapped;  // last entries of outgoing sessions the app has no id for yet
  bool woke_by_end = false;
  for (;;) {
    std::vector<core::SessionInfo> finals = std::exchange(unmapped, {});
    std::size_t drained = 0;
    while (auto f = ends.try_receive()) {
      finals.push_back(std::move(*f));
      ++drained;
    }
    // Woken by the queue with nothing on it: it closed, the engine is gone.
    if (woke_by_end && drained == 0) co_return;
    std::vector<Event> out;
    {
      const core::CoreStatus s = status.borrow();
      const HostState h = host.borrow();
      if (!online_reported && std::holds_alternative<core::device_state::Online>(s.state)) {
        online_reported = true;
        out.push_back(Event{ev::State{std::nullopt, std::nullopt, "online"}});
      }
      if (auto d = device_status(s, h); d && d != last_device) {
        last_device = d;
        out.push_back(Event{ev::Device{*d}});
      }
      // The event for one state of a session, or none while an outgoing
      // session has no app id.
      auto report = [&](const core::SessionInfo& info, Told& t) -> bool {
        if (info.outgoing) {
          auto app = ids->find(info.sid);
          if (!app) return false;
          out.push_back(Event{ev::State{*app, info.sid, describe(info)}});
        } else {
          std::optional<std::string> entry;
          if (!t.requested || !t.authz) entry = engine->password_entry(info.sid);
          if (!t.requested) t.requested = entry.value_or(info.intent);
          ev::Inbound e = inbound_of(info, *t.requested, approval_wait);
          if (!t.authz) t.authz = entry ? std::string("password") : e.authz;
          e.authz = *t.authz;
          out.push_back(Event{std::move(e)});
        }
        t.seen = Seen{info.state, info.intent};
        if (std::holds_alternative<core::session_state::Closed>(info.state)) t.final_sent = true;
        return true;
      };
      for (const auto& [sid, info] : s.sessions) {
        Told& t = told[sid];
        if (t.final_sent) continue;
        if (t.seen && t.seen->state == info.state && t.seen->intent == info.intent) continue;
        report(info, t);
      }
      // Last entries: the one final state of each session whose closed state
      // the status no longer shows.
      for (auto& f : finals) {
        Told& t = told[f.sid];
        if (!t.final_sent && !report(f, t)) {
          unmapped.push_back(std::move(f));
          continue;
        }
        t.ended = true;
      }
      std::erase_if(told, [&](const auto& kv) {
        if (s.sessions.contains(kv.first)) return false;
        // Gone from the status: forgotten once its last entry came, or at
        // once when nothing was ever reported of it.
        return kv.second.ended || !kv.second.seen;
      });
    }
    for (auto& e : out) {
      if (!events.try_send(std::move(e))) co_return;
    }
    auto status_changed = status.changed();
    auto host_changed = host.changed();
    auto mapped = ids->inserted();
    auto ended = ends.ready();
    auto first =
        co_await (std::move(status_changed) || std::move(host_changed) || std::move(mapped) || std::move(ended));
    if (first.index() == 0 && !std::get<0>(first)) co_return;
    if (first.index() == 1 && !std::get<1>(first)) co_return;
    woke_by_end = first.index() == 3;
  }
}

namespace stats {

std::optional<ev::Stats> Meter::sample(const std::string& session, rt::Instant now, const core::LinkFigures& link,
                                       const Counters& counters) {
  const std::uint64_t frames = counters.frames.load();
  const auto old = last;
  const std::uint64_t old_frames = last_frames;
  last = now;
  last_frames = frames;
  if (!old) return std::nullopt;
  const auto window = now - *old;
  const auto window_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
  if (window_ms == 0) return std::nullopt;
  const std::uint64_t window_frames = frames >= old_frames ? frames - old_frames : 0;
  const std::uint64_t scaled = window_frames > UINT64_MAX / 1000 ? UINT64_MAX : window_frames * 1000;
  const std::uint64_t fps = scaled / window_ms + ((scaled % window_ms) * 2 >= window_ms ? 1 : 0);
  ev::Stats e;
  e.session = session;
  e.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(link.since_attach).count());
  if (link.path == core::PathKind::Direct) e.path = "direct";
  if (link.path == core::PathKind::Relay) e.path = "relay";
  e.rtt_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(link.rtt).count());
  e.rx_bytes = link.rx_bytes;
  e.tx_bytes = link.tx_bytes;
  e.frames = frames;
  e.video_bytes = counters.bytes.load();
  e.window_ms = window_ms;
  e.window_frames = window_frames;
  e.fps = static_cast<std::uint32_t>(std::min<std::uint64_t>(fps, UINT32_MAX));
  if (const std::uint64_t size = counters.size.load(); size != 0) {
    e.width = static_cast<std::uint32_t>(size >> 32);
    e.height = static_cast<std::uint32_t>(size & 0xFFFFFFFFu);
  }
  return e;
}

}  // namespace stats

rt::Task<void> frames_task(std::string session, std::shared_ptr<std::atomic<std::uint64_t>> count,
                           rt::Sender<Event> events, rt::ClockHandle clock) {
  for (;;) {
    if (!events.try_send(Event{ev::Frames{session, count->load()}})) co_return;
    co_await clock->sleep_for(std::chrono::seconds(1));
  }
}

rt::Task<void> clipboard_task(std::string session, rt::Receiver<std::string> texts, rt::Sender<Event> events) {
  for (;;) {
    auto text = co_await texts.receive();
    if (!text) co_return;
    if (!events.try_send(Event{ev::Clipboard{session, std::move(*text)}})) co_return;
  }
}

rt::Task<void> stats_task(std::string session, std::shared_ptr<ViewerSession> viewer,
                          std::shared_ptr<stats::Counters> counters, rt::Sender<Event> events, rt::ClockHandle clock) {
  stats::Meter meter;
  for (;;) {
    if (auto link = viewer->link(); !link) {
      meter.last.reset();
    } else if (auto e = meter.sample(session, clock->now(), *link, *counters)) {
      if (!events.try_send(Event{std::move(*e)})) co_return;
    }
    co_await clock->sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace varko::sidecar
