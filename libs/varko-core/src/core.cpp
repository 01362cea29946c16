#include "varko/core/core.hpp"

#include <spdlog/spdlog.h>

#include "core_inner.hpp"
#include "varko/core/guarded_lease.hpp"
#include "varko/signal/lease_guard.hpp"
#include "varko/device/software_key.hpp"
#include "varko/transport/establish.hpp"

namespace varko::core {

std::string_view login_name(const Login& l) {
  static constexpr std::string_view names[] = {"Login::Password", "Login::Bound", "Login::Resume"};
  return names[l.index()];
}

CoreConfig CoreConfig::make(std::filesystem::path state_dir, std::string api_url, std::string signal_url,
                            proto::Trust trust) {
  CoreConfig c;
  c.state_dir = std::move(state_dir);
  c.api_url = std::move(api_url);
  c.signal_url = std::move(signal_url);
  c.trust = std::move(trust);
  c.open_key = std::make_shared<const KeyOpener::element_type>(
      [](const std::filesystem::path& dir) -> Result<device::DeviceKeyHandle, device::Error> {
        return device::open_device_key(dir);
      });
  return c;
}

// ---- bookkeeping ----

std::size_t Inner::open_session_count() {
  return status_tx.inspect([](const CoreStatus& s) { return open_sessions(s); });
}

void Inner::set_session(const std::string& sid, const SessionStatus& report) {
  if (report.phase == SessionStatus::Phase::Closed) {
    session_closed(sid, report.cause.value_or(CloseCause::error("")));
    return;
  }
  status_tx.modify([&](CoreStatus& s) { apply_session_status(s, sid, report); });
}

void Inner::session_closed(const std::string& sid, const CloseCause& cause) {
  router.unregister(sid);
  {
    std::lock_guard lock(maps_mu);
    approvals.erase(sid);
    ends.erase(sid);
  }
  std::size_t open = 0;
  std::optional<SessionInfo> ended;
  status_tx.modify([&](CoreStatus& s) {
    auto it = s.sessions.find(sid);
    const bool was_open = it != s.sessions.end() && !std::holds_alternative<session_state::Closed>(it->second.state);
    close_session(s, sid, cause);
    if (was_open) ended = s.sessions.at(sid);  // the entry just closed is never pruned
    std::lock_guard lock(maps_mu);
    std::erase_if(password_entries, [&](const auto& e) { return !s.sessions.contains(e.first); });
    open = open_sessions(s);
  });
  if (ended) {
    std::lock_guard lock(ends_mu);
    if (ends_tx && !ends_tx->try_send(std::move(*ended))) ends_tx.reset();  // its reader is gone
  }
  if (open > 0) return;
  std::optional<SecretBytes> token;
  {
    std::lock_guard lock(token_mu);
    token = std::exchange(deferred_token, std::nullopt);
  }
  if (token && client) {
    auto r = client->set_token(token->view());
    if (!r) spdlog::warn("no se pudo aplicar el token nuevo err={}", signal::text(r.error()));
  }
}

void Inner::set_token(SecretBytes token) {
  if (signal_online.load() && open_session_count() > 0) {
    std::lock_guard lock(token_mu);
    deferred_token = std::move(token);
    return;
  }
  {
    std::lock_guard lock(token_mu);
    deferred_token.reset();
  }
  if (!client) return;
  auto r = client->set_token(token.view());
  if (!r) spdlog::warn("no se pudo aplicar el token nuevo err={}", signal::text(r.error()));
}

namespace {

class CoreServices final : public SessionServices {
 public:
  explicit CoreServices(std::weak_ptr<Inner> inner) : inner_(std::move(inner)) {}
  void status(const std::string& sid, const SessionStatus& st) override {
    if (auto in = inner_.lock()) in->set_session(sid, st);
  }
  void alive(const std::string& sid, PathKind path, std::uint64_t bytes) override {
    auto in = inner_.lock();
    if (!in || !in->client) return;
    in->spawn([](signal::SignalClient c, std::string id, std::string kind, std::uint64_t count) -> rt::Task<void> {
      auto r = co_await c.alive(id, kind, count);
      if (!r) spdlog::debug("ALIVE sid={} err={}", id, signal::text(r.error()));
    }(*in->client, sid, std::string(path_text(path)), bytes));
  }
  rt::Task<Result<void, std::string>> session_end(const std::string& sid, const std::string& reason) override {
    auto in = inner_.lock();
    if (!in || !in->client) co_return err(std::string("el núcleo se detuvo"));
    auto client = *in->client;
    in.reset();
    auto r = co_await client.end(sid, reason);
    if (!r) co_return err(signal::text(r.error()));
    co_return Result<void, std::string>();
  }
  rt::Task<Result<void, std::string>> authz_result(const std::string& sid, bool allowed,
                                                   const std::string& reason) override {
    auto in = inner_.lock();
    if (!in || !in->client) co_return err(std::string("el núcleo se detuvo"));
    auto client = *in->client;
    in.reset();
    auto r = co_await client.authz_result(sid, allowed, reason);
    if (!r) co_return err(signal::text(r.error()));
    co_return Result<void, std::string>();
  }

 private:
  std::weak_ptr<Inner> inner_;
};

std::vector<transport::IceServer> ice_of(const std::vector<proto::IceServer>& in) {
  std::vector<transport::IceServer> out;
  for (const auto& s : in) out.push_back(transport::IceServer{s.urls, s.username, std::string(s.credential.view())});
  return out;
}

Connector connector_of(const std::shared_ptr<Inner>& in, const proto::Lease& lease, bool is_host,
                       std::vector<transport::IceServer> ice, transport::SignalingHandle sig) {
  auto ex = in->runtime.ex;
  auto identity = in->identity;
  auto tuning = in->config.tuning;
  auto clock = in->runtime.clock;
  const bool force_relay = in->config.force_relay;
  return [=]() -> rt::Task<Result<transport::SessionHandle, transport::TransportError>> {
    auto params = transport::params_from_lease(lease, is_host, identity->fingerprint(), ice);
    if (!params) co_return err(params.error());
    params->session.relay_only = params->session.relay_only || force_relay;
    co_return co_await transport::establish(ex, std::move(*params), identity, sig, tuning, clock);
  };
}

bool asks_local_user(const CoreConfig& config, const std::string& authz, bool has_password) {
  if (authz == "password") return !has_password && config.attended;
  if (authz == "org_policy") return config.attended;
  return true;  // manual, code and anything unknown
}

}  // namespace

SessionServicesHandle services_of(const std::shared_ptr<Inner>& inner) { return std::make_shared<CoreServices>(inner); }

rt::Task<void> host_task(std::shared_ptr<Inner> in, HostConfig host, signal::client::ev::Incoming inc) {
  const std::string sid = inc.sid;
  auto reg = in->router.register_session(sid);
  auto end_requests = rt::unbounded<EndRequest>();
  const bool ask = asks_local_user(in->config, inc.lease.authz, host.password != nullptr);
  std::optional<rt::OneShotReceiver<Decision>> decision;
  {
    std::lock_guard lock(in->maps_mu);
    in->ends.insert_or_assign(sid, end_requests.tx);
    if (ask) {
      auto [tx, rx] = rt::oneshot<Decision>();
      in->approvals.insert_or_assign(sid, std::move(tx));
      decision.emplace(std::move(rx));
    } else if (inc.lease.authz == "password" && host.password) {
      in->password_entries.insert_or_assign(sid, inc.lease.intent);
    }
  }
  in->status_tx.modify([&](CoreStatus& s) {
    SessionInfo info;
    if (ask) {
      info.state = session_state::Asking{inc.lease.authz};
    } else {
      info.state = session_state::Establishing{};
    }
    info.sid = sid;
    info.peer = inc.lease.viewer;
    info.intent = inc.lease.intent;
    info.outgoing = false;
    s.sessions.insert_or_assign(sid, std::move(info));
  });
  auto client = *in->client;
  auto sig = std::make_shared<SidSignaling>(sid, client, std::move(reg.relay));
  host::Context ctx{
      .ex = in->runtime.ex,
      .blocking = in->runtime.blocking,
      .clock = in->runtime.clock,
      .signed_now = [client] { return client.signed_clock().now(); },
      .sid = sid,
      .lease = inc.lease,
      .own_dev_id = in->key->dev_id(),
      .build = in->config.build.ver,
      .guard = std::make_shared<GuardedLease>(std::move(inc.guard)),
      .signals = std::move(reg.signals),
      .end_requests = std::move(end_requests.rx),
      .config = std::move(host),
      .connect = connector_of(in, inc.lease, true, ice_of(inc.ice), sig),
      .services = services_of(in),
      .decision = std::move(decision),
      .approval_wait = in->config.approval_wait,
      .password_view_only = in->password_view_only.load(std::memory_order_acquire),
  };
  co_await host::run(std::move(ctx));
}

// ---- the facade ----

rt::WatchReceiver<CoreStatus> Core::status() const { return inner_->status_tx.subscribe(); }

CoreStatus Core::status_now() const { return inner_->status_tx.subscribe().borrow(); }

rt::Receiver<SessionInfo> Core::session_ends() {
  auto [tx, rx] = rt::unbounded<SessionInfo>();
  std::lock_guard lock(inner_->ends_mu);
  inner_->ends_tx = std::move(tx);
  return std::move(rx);
}

rt::Task<Result<ViewerHandle, CoreError>> Core::connect(std::string target_text, std::string intent,
                                                        std::unique_ptr<VideoSink> sink,
                                                        std::optional<peer::Password> password) {
  auto in = inner_;
  auto target = signal::Target::parse(target_text);
  if (!target) co_return err(CoreError::wrapping(CoreError::Kind::Signal, signal::text(target.error())));
  auto pending = co_await in->client->connect(*target, intent);
  if (!pending) {
    if (pending.error().kind == signal::Error::Kind::Server) {
      auto notice = notice_of(pending.error().server);
      in->status_tx.modify([&](CoreStatus& s) { s.notice = notice; });
      co_return err(CoreError::of_server(std::move(notice)));
    }
    co_return err(CoreError::wrapping(CoreError::Kind::Signal, signal::text(pending.error())));
  }
  const std::string sid = pending->sid;
  auto reg = in->router.register_session(sid);
  in->status_tx.modify([&](CoreStatus& s) {
    s.sessions.insert_or_assign(
        sid, SessionInfo{session_state::Establishing{}, sid, pending->lease.host, pending->lease.intent, true});
  });
  auto start = make_viewer(sid, in->runtime.blocking, in->runtime.clock);
  auto sig = std::make_shared<SidSignaling>(sid, *in->client, std::move(reg.relay));
  viewer::Context ctx{
      .ex = in->runtime.ex,
      .blocking = in->runtime.blocking,
      .clock = in->runtime.clock,
      .sid = sid,
      .lease = pending->lease,
      .build = in->config.build.ver,
      .signals = std::move(reg.signals),
      .commands = std::move(start.commands),
      .clip = start.clip,
      .sink = std::move(sink),
      .probe = start.probe,
      .start_password = std::move(password),
      .connect = connector_of(in, pending->lease, false, ice_of(pending->ice), sig),
      .services = services_of(in),
      .video_loss_timeout_ms = in->config.video_loss_timeout_ms,
  };
  in->spawn([](rt::Task<CloseCause> t) -> rt::Task<void> { co_await std::move(t); }(
      viewer::run(std::move(ctx), std::move(start.closed))));
  co_return std::move(start.handle);
}

Result<void, CoreError> Core::end_session(const std::string& sid) {
  std::optional<rt::Sender<EndRequest>> tx;
  {
    std::lock_guard lock(inner_->maps_mu);
    auto it = inner_->ends.find(sid);
    if (it != inner_->ends.end()) tx.emplace(it->second);
  }
  if (!tx || !tx->try_send(EndRequest{})) return err(CoreError::of(CoreError::Kind::UnknownSession));
  return {};
}

Result<void, CoreError> Core::respond_with(const std::string& sid, Decision d) {
  std::optional<rt::OneShotSender<Decision>> tx;
  {
    std::lock_guard lock(inner_->maps_mu);
    auto it = inner_->approvals.find(sid);
    if (it != inner_->approvals.end()) {
      tx.emplace(std::move(it->second));
      inner_->approvals.erase(it);
    }
  }
  if (!tx || !std::move(*tx).send(d)) return err(CoreError::of(CoreError::Kind::UnknownSession));
  return {};
}

Result<void, CoreError> Core::respond(const std::string& sid, bool accept) {
  return respond_with(sid, accept ? Decision::Full : Decision::Refuse);
}

std::optional<std::string> Core::password_entry(const std::string& sid) const {
  std::lock_guard lock(inner_->maps_mu);
  auto it = inner_->password_entries.find(sid);
  if (it == inner_->password_entries.end()) return std::nullopt;
  return it->second;
}

std::size_t Core::end_password_sessions() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(inner_->maps_mu);
    for (const auto& [id, _] : inner_->password_entries) ids.push_back(id);
  }
  std::size_t n = 0;
  for (const auto& id : ids) n += end_session(id).ok() ? 1 : 0;
  return n;
}

void Core::set_password_view_only(bool on) { inner_->password_view_only.store(on, std::memory_order_release); }

bool Core::is_host() const {
  std::lock_guard lock(inner_->host_mu);
  return inner_->host.has_value();
}

void Core::set_host(std::optional<HostConfig> host) {
  std::optional<HostConfig> old;
  std::lock_guard lock(inner_->host_mu);
  old = std::exchange(inner_->host, std::move(host));
}

void Core::set_token(std::string token) {
  inner_->set_token(SecretBytes(token));
  wipe(token.data(), token.size());
}

std::optional<EnrollmentInfo> Core::enrollment() const {
  std::lock_guard lock(inner_->enrollment_mu);
  return inner_->enrollment;
}

const std::string& Core::dev_id() const { return inner_->key->dev_id(); }

namespace {
void shutdown_inner(Inner& in) {
  if (in.client) in.client->shutdown();
  in.tasks.cancel();
  in.status_tx.modify([](CoreStatus& s) { s.state = device_state::Stopped{StopCause::Shutdown, std::nullopt}; });
}
}  // namespace

struct Core::Last {
  explicit Last(std::shared_ptr<Inner> in) : inner(std::move(in)) {}
  std::shared_ptr<Inner> inner;
  Last(const Last&) = delete;
  Last& operator=(const Last&) = delete;
  ~Last() { shutdown_inner(*inner); }
};

Core::Core(std::shared_ptr<Inner> inner) : inner_(inner), last_(std::make_shared<Last>(std::move(inner))) {}

void Core::shutdown() { shutdown_inner(*inner_); }

std::size_t Core::running_tasks() const { return inner_->tasks.running(); }

}  // namespace varko::core
