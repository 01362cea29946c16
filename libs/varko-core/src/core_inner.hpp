// The state shared by every handle of a Core and by its tasks.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "varko/api/client.hpp"
#include "varko/core/core.hpp"
#include "varko/core/router.hpp"
#include "varko/rt/queue.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/signal/signal_client.hpp"
#include "varko/transport/identity.hpp"

namespace varko::core {

// A lock that tasks wait for without blocking a thread.
class AsyncLock {
 public:
  AsyncLock() : ch_(rt::bounded<int>(1)) { ch_.tx.try_send(0); }
  rt::Task<void> lock() { co_await ch_.rx.receive(); }
  void unlock() { ch_.tx.try_send(0); }

 private:
  rt::Channel<int> ch_;
};

struct Inner : std::enable_shared_from_this<Inner> {
  Inner(CoreRuntime r, CoreConfig c, rt::WatchSender<CoreStatus> s)
      : runtime(std::move(r)), config(std::move(c)), status_tx(std::move(s)), tasks(runtime.ex), router(runtime.clock) {}

  CoreRuntime runtime;
  CoreConfig config;
  device::DeviceKeyHandle key;
  transport::LocalIdentityHandle identity;
  std::shared_ptr<api::ApiClient> api;
  std::optional<signal::SignalClient> client;
  rt::WatchSender<CoreStatus> status_tx;
  rt::TaskGroup tasks;
  Router router;

  AsyncLock login_lock;
  std::optional<api::identity::Session> login;  // under login_lock

  mutable std::mutex host_mu;
  std::optional<HostConfig> host;
  std::atomic<bool> password_view_only{false};

  std::mutex maps_mu;  // ends, approvals, password entries (one map operation at a time)
  std::map<std::string, rt::Sender<EndRequest>> ends;
  std::map<std::string, rt::OneShotSender<Decision>> approvals;
  std::map<std::string, std::string> password_entries;

  std::mutex ends_mu;
  std::optional<rt::Sender<SessionInfo>> ends_tx;  // under ends_mu: the reader of session ends

  std::mutex token_mu;
  std::optional<SecretBytes> deferred_token;
  // The signalling client is connected (set by the pump).
  std::atomic<bool> signal_online{false};
  // A refused access token was renewed and handed over; cleared once the
  // client connects. A second refusal then stops the device.
  std::atomic<bool> token_renewed{false};

  // Read by the agent's tasks while its pairing may replace it.
  mutable std::mutex enrollment_mu;
  std::optional<EnrollmentInfo> enrollment;  // under enrollment_mu

  void spawn(rt::Task<void> task) { tasks.spawn(std::move(task)); }
  void set_session(const std::string& sid, const SessionStatus& report);
  void session_closed(const std::string& sid, const CloseCause& cause);
  // Hands a new access token to the signalling client. While it is connected
  // with sessions open the token waits for the last of them: the client
  // reconnects to use it, which would end them.
  void set_token(SecretBytes token);
  std::size_t open_session_count();
};

// The signalling pump: connection events into the status, incoming sessions
// into host session tasks, session traffic into the router.
rt::Task<void> pump(std::shared_ptr<Inner> inner, rt::Receiver<signal::client::Event> events);

// One incoming session, from the local approval to its end.
rt::Task<void> host_task(std::shared_ptr<Inner> inner, HostConfig host, signal::client::ev::Incoming incoming);

// Renews the login with its refresh token and hands the new access token to
// the signalling client; the caller holds login_lock. A refusal by the
// service drops the login (and its stored copy).
rt::Task<Result<api::identity::Session, CoreError>> rotate_locked(Inner& in);

// The signalling service refused the access token (`refusal`): the login is
// renewed and the new token handed over, which brings the client back. With
// no login, when the renewal fails or when the renewed token is refused
// again, the device stops as refused.
rt::Task<void> reauthorize(std::shared_ptr<Inner> in, signal::ServerError refusal);

// What a session task reports, into the Core.
SessionServicesHandle services_of(const std::shared_ptr<Inner>& inner);

}  // namespace varko::core
