// What the sidecar reports to the app of its own accord while it is signed in:
// the login reaching the service, this device's readiness for incoming
// sessions, every change of an outgoing session as a state text and every
// change of an incoming one. And the per-second figures of a viewer session.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "varko/core/core_status.hpp"
#include "varko/core/link_probe.hpp"
#include "varko/rt/clock.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/watch.hpp"
#include "varko/sidecar/engine.hpp"
#include "varko/sidecar/event.hpp"
#include "varko/sidecar/host_state.hpp"
#include "varko/sidecar/video.hpp"

namespace varko::sidecar {

// The state text of a session: "entrante", "estableciendo", "contraseña…",
// "activa ruta=…", "cerrada motivo=…".
std::string describe(const core::SessionInfo& info);

// This device as the app shows it; none while its identity is unknown.
std::optional<DeviceStatus> device_status(const core::CoreStatus& status, const HostState& host);

// The fields of an `inbound` event; "authz" is the session's own label while
// it asks, else "manual" (the watcher puts the remembered label in).
ev::Inbound inbound_of(const core::SessionInfo& info, const std::string& requested, std::chrono::seconds approval_wait);

// The engine session ids of outgoing sessions mapped to the app's ids, shared
// between the dispatcher (which inserts) and the watcher (which reads).
class SessionIds {
 public:
  SessionIds();
  void insert(const std::string& sid, const std::string& app_id);
  std::optional<std::string> find(const std::string& sid) const;
  // Waits for the next insert (one stored wake-up at most).
  rt::Task<bool> inserted();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> ids_;
  rt::Channel<bool> wake_;
};

// The status watcher: runs until a channel closes or an event cannot be
// queued.
rt::Task<void> watch_status(std::shared_ptr<Engine> engine, rt::WatchReceiver<HostState> host,
                            rt::Sender<Event> events, std::shared_ptr<SessionIds> ids);

namespace stats {
// The window of one stats task.
struct Meter {
  std::optional<rt::Instant> last;
  std::uint64_t last_frames = 0;
  // One `stats` event, or none for the first sample and an empty window.
  std::optional<ev::Stats> sample(const std::string& session, rt::Instant now, const core::LinkFigures& link,
                                  const Counters& counters);
};
}  // namespace stats

// The per-session tasks of a viewer: its frame count, the host's clipboard
// texts and its statistics.
rt::Task<void> frames_task(std::string session, std::shared_ptr<std::atomic<std::uint64_t>> count,
                           rt::Sender<Event> events, rt::ClockHandle clock);
rt::Task<void> clipboard_task(std::string session, rt::Receiver<std::string> texts, rt::Sender<Event> events);
rt::Task<void> stats_task(std::string session, std::shared_ptr<ViewerSession> viewer,
                          std::shared_ptr<stats::Counters> counters, rt::Sender<Event> events, rt::ClockHandle clock);

}  // namespace varko::sidecar
