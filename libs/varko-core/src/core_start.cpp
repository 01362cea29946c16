// Core::start, the sign-in and the login's renewal.
#include <spdlog/spdlog.h>

#include "core_inner.hpp"
#include "varko/api/device.hpp"
#include "varko/device/clock.hpp"
#include "varko/core/trust_material.hpp"
#include "varko/signal/wss.hpp"

namespace varko::core {
namespace {

CoreError device_error(const device::Error& e) {
  if (e.kind == device::Error::Kind::TpmRejectedKey) return CoreError::of_reregister(ReregisterCause::KeyRejected);
  return CoreError::wrapping(CoreError::Kind::Device, device::text(e));
}

bool offline(const api::ApiError& e) {
  return e.kind == api::ApiError::Kind::Network || e.kind == api::ApiError::Kind::Unavailable;
}

struct Identity {
  CachedIdentity id;
  std::optional<EnrollmentInfo> enrollment;
};

// Registration or enrolment, with the cached identity when offline.
rt::Task<Result<Identity, CoreError>> register_device(api::ApiClient& api, const CoreConfig& config,
                                                      const api::DeviceInfo& info, const std::string& dev_id,
                                                      std::optional<SecretBytes> token) {
  const auto& dir = config.state_dir;
  auto stored = enroll::load(dir, dev_id);
  std::optional<EnrollmentInfo> enrollment;
  if (stored) enrollment = stored->info();
  if (token && stored && stored->covers(dev_id, token->view())) token.reset();

  std::optional<api::ApiError> failure;
  std::optional<api::RegisteredDevice> answer;
  if (token) {
    auto r = co_await api.register_with_token(info, token->clone());
    if (r) {
      if (auto s = enroll::save(dir, token->view(), r->device.dev_id, r->extra.org, r->extra.unattended); !s) {
        spdlog::warn("no se pudo guardar el enrolamiento err={}", text(s.error()));
      }
      spdlog::info("equipo enrolado con token org={} unattended={}", r->extra.org, r->extra.unattended);
      enrollment = EnrollmentInfo{r->extra.org, r->extra.unattended, true, false};
      answer = r->device;
    } else {
      failure = r.error();
    }
  } else {
    auto r = co_await api.register_device(info);
    if (r) {
      if (r->created && stored) {
        spdlog::warn("el servidor no conocía este equipo: se olvida el enrolamiento guardado");
        enroll::forget(dir);
        enrollment.reset();
      }
      answer = r->device;
    } else {
      failure = r.error();
    }
  }
  if (answer) {
    CachedIdentity id{answer->dev_id, answer->display_id};
    if (auto s = save_identity(dir, id); !s) co_return err(s.error());
    co_return Identity{std::move(id), std::move(enrollment)};
  }
  if (offline(*failure)) {
    auto cached = load_identity(dir);
    if (cached && cached->dev_id == dev_id) {
      spdlog::warn("registro sin red; se usa la identidad guardada err={}", api::text(*failure));
      co_return Identity{std::move(*cached), std::move(enrollment)};
    }
  }
  co_return err(CoreError::of_api(*failure));
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A refresh answer without a refresh token keeps the one it was made with.
void keep_refresh_token(api::identity::Session& fresh, SecretBytes old) {
  if (!fresh.refresh_token || fresh.refresh_token->empty()) fresh.refresh_token = std::move(old);
}

rt::Task<Result<api::identity::Session, CoreError>> sign_in(api::ApiClient& api, const CoreConfig& config,
                                                            const std::string& dev_id, Login login) {
  std::optional<api::identity::Session> session;
  if (auto* p = std::get_if<login::Password>(&login)) {
    auto first = co_await api.login_password(std::move(p->email), std::move(p->password), std::nullopt);
    if (!first) co_return err(CoreError::of_api(first.error()));
    auto bound = co_await api.bind_device(*first);
    if (!bound) co_return err(CoreError::of_api(bound.error()));
    session = std::move(*bound);
  } else if (auto* b = std::get_if<login::Bound>(&login)) {
    session = std::move(b->session);
  } else {
    std::optional<SecretBytes> stored;
    if (config.remember_login) stored = user_session::load(config.state_dir, dev_id);
    if (!stored) co_return err(CoreError::of(CoreError::Kind::LoginRequired));
    auto fresh = co_await api.refresh(stored->clone());
    if (!fresh) {
      if (fresh.error().kind == api::ApiError::Kind::ServerStatus) {
        user_session::clear(config.state_dir);
        co_return err(CoreError::of(CoreError::Kind::LoginRequired));
      }
      co_return err(CoreError::of_api(fresh.error()));
    }
    keep_refresh_token(*fresh, std::move(*stored));
    session = std::move(*fresh);
  }
  remember(config.remember_login, config.state_dir, dev_id, *session);
  co_return std::move(*session);
}

}  // namespace

rt::Task<Result<Core, CoreError>> Core::start(CoreRuntime runtime, CoreConfig config, std::optional<Login> login) {
  // 1-2: the private state folder and the device key.
  if (auto r = prepare_state_dir(config.state_dir); !r) co_return err(r.error());
  if (!config.open_key) config.open_key = CoreConfig::make({}, {}, {}, {}).open_key;
  auto key = (*config.open_key)(config.state_dir);
  if (!key) co_return err(device_error(key.error()));
  const std::string dev_id = (*key)->dev_id();
  // 3: the API client.
  auto api = config.tls ? api::ApiClient::with_tls(runtime.ex, config.api_url, *key, *config.tls)
                        : api::ApiClient::create(runtime.ex, config.api_url, *key);
  if (!api) co_return err(CoreError::of_api(api.error()));
  // 4: what the device registers with.
  api::Machine machine;
  if (config.machine) {
    machine = *config.machine;
  } else {
    machine = co_await rt::run_blocking(runtime.blocking, [] { return api::Machine::detect(); });
  }
  api::DeviceInfo info;
  info.hw = (*key)->hw_level();
  info.platform = config.platform;
  info.att = api::Attestation::none();
  info.fp = fingerprint(config.fingerprint_override, dev_id);
  info.build = config.build;
  info.machine = std::move(machine);
  // 5: registration or enrolment.
  auto token = std::exchange(config.enroll_token, std::nullopt);
  auto identity = co_await register_device(**api, config, info, dev_id, std::move(token));
  if (!identity) co_return err(identity.error());
  // 6: trust material.
  auto ring = std::make_shared<signal::SharedKeyRing>(config.trust.ring());
  auto kept = load_trust(config.state_dir);
  UnixNow now_fn = unix_now;
  auto trust_step = bring_trust_up_to_date(**api, *ring, config.state_dir, kept, std::move(now_fn));
  co_await std::move(trust_step);
  // 7: sign-in.
  std::optional<api::identity::Session> session;
  if (login) {
    auto s = co_await sign_in(**api, config, dev_id, std::move(*login));
    if (!s) co_return err(s.error());
    session = std::move(*s);
  }
  // 8-9: the trusted clock and the signed clock.
  auto mono = device::MonotonicClock::open(*key, config.state_dir / "clock.hwm",
                                           std::make_unique<device::SystemTimeSource>());
  if (!mono) co_return err(device_error(mono.error()));
  signal::SignedClock signed_clock(std::move(*mono), ring, runtime.time);
  // 10: the signalling configuration.
  auto sig_cfg = signal::client::Config::make(config.signal_url, config.build.ver, ring, signed_clock);
  if (session) sig_cfg.token = session->access_token.clone();
  if (runtime.dialer) {
    sig_cfg.dialer = runtime.dialer;
  } else if (config.tls) {
    sig_cfg.dialer = signal::wss_dialer(*config.tls);
  }
  if (runtime.clock != rt::system_clock()) sig_cfg.timers = runtime.clock;
  // 11: the TLS identity of sessions.
  auto local = transport::LocalIdentity::create(*key);
  if (!local) co_return err(CoreError::of_transport(local.error()));

  CoreStatus initial;
  initial.state = device_state::Connecting{};
  initial.identity = StatusIdentity{identity->id.dev_id, identity->id.display_id, (*key)->hw_level()};
  auto [status_tx, status_rx] = rt::watch<CoreStatus>(std::move(initial));
  const bool persist = config.remember_login;
  auto inner = std::make_shared<Inner>(runtime, std::move(config), std::move(status_tx));
  (void)persist;
  inner->key = *key;
  inner->identity = *local;
  inner->api = std::move(*api);
  inner->login = std::move(session);
  inner->host = inner->config.host;
  {
    std::lock_guard lock(inner->enrollment_mu);
    inner->enrollment = identity->enrollment;
  }
  // 12: the signalling client, then its pump.
  auto [client, events] = signal::SignalClient::start(inner->tasks, std::move(sig_cfg), *key);
  inner->client.emplace(std::move(client));
  inner->spawn(pump(inner, std::move(events)));
  co_return Core(std::move(inner));
}

// ---- the login ----

rt::Task<Result<api::identity::Session, CoreError>> rotate_locked(Inner& in) {
  if (!in.login) co_return err(CoreError::of(CoreError::Kind::LoginRequired));
  if (!in.login->refresh_token || in.login->refresh_token->empty()) {
    in.login.reset();
    co_return err(CoreError::of(CoreError::Kind::LoginRequired));
  }
  auto fresh = co_await in.api->refresh(in.login->refresh_token->clone());
  if (!fresh) {
    if (fresh.error().kind == api::ApiError::Kind::ServerStatus) {
      in.login.reset();
      user_session::clear(in.config.state_dir);
      co_return err(CoreError::of(CoreError::Kind::LoginRequired));
    }
    co_return err(CoreError::of_api(fresh.error()));
  }
  // The old refresh token still works until the service gives another: keep
  // it then; when replaced, the old session (and its token) is wiped below.
  keep_refresh_token(*fresh, std::move(*in.login->refresh_token));
  remember(in.config.remember_login, in.config.state_dir, in.key->dev_id(), *fresh);
  in.login = fresh->clone();
  in.set_token(fresh->access_token.clone());
  co_return std::move(*fresh);
}

namespace {

struct Unlock {
  Inner* in;
  ~Unlock() { in->login_lock.unlock(); }
};

}  // namespace

rt::Task<Result<api::identity::Session, CoreError>> Core::rotate() {
  auto in = inner_;
  co_await in->login_lock.lock();
  Unlock unlock{in.get()};
  co_return co_await rotate_locked(*in);
}

rt::Task<void> reauthorize(std::shared_ptr<Inner> in, signal::ServerError refusal) {
  std::optional<CoreError> failure;
  if (in->token_renewed.exchange(true)) {
    failure = CoreError::of(CoreError::Kind::LoginRequired);
  } else {
    co_await in->login_lock.lock();
    Unlock unlock{in.get()};
    auto fresh = co_await rotate_locked(*in);
    if (!fresh) failure = fresh.error();
  }
  if (!failure) co_return;
  spdlog::warn("signaling rechazó el token de acceso y no se pudo renovar err={}", text(*failure));
  const LimitNotice notice = notice_of(refusal);
  in->status_tx.modify([&](CoreStatus& s) {
    if (!std::holds_alternative<device_state::Stopped>(s.state)) {
      s.state = device_state::Stopped{StopCause::Rejected, notice};
    }
  });
}

rt::Task<Result<api::UnattendedStatus, CoreError>> Core::unattended(bool enable) {
  auto in = inner_;
  co_await in->login_lock.lock();
  Unlock unlock{in.get()};
  if (!in->login) co_return err(CoreError::of(CoreError::Kind::LoginRequired));
  auto first = co_await in->api->unattended(*in->login, std::nullopt, enable);
  if (first) co_return std::move(*first);
  if (first.error().kind != api::ApiError::Kind::ServerStatus || first.error().status != 401) {
    co_return err(CoreError::of_api(first.error()));
  }
  auto fresh = co_await rotate_locked(*in);
  if (!fresh) co_return err(fresh.error());
  auto second = co_await in->api->unattended(*fresh, std::nullopt, enable);
  if (!second) co_return err(CoreError::of_api(second.error()));
  co_return std::move(*second);
}

}  // namespace varko::core
