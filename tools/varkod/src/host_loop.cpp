#include "varko/agent/host_loop.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "varko/agent/control.hpp"
#include "varko/agent/permissions.hpp"
#include "varko/core/core.hpp"
#include "varko/core/password_guard.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::agent {

namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
namespace ds = core::device_state;
namespace ss = core::session_state;

constexpr rt::Duration kPass = 2s;

std::string_view method_name(const std::string& authz) {
  if (authz == "manual") return "Manual";
  if (authz == "code") return "Code";
  if (authz == "password") return "Password";
  if (authz == "org_policy") return "OrgPolicy";
  return authz;
}

std::string display_text(std::uint64_t id) { return fmt::format("{:09}", id); }

// Whole seconds of the steady clock, for the public file's refresh.
std::uint64_t seconds_of(rt::Instant t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

struct StatusTask {
  std::optional<std::filesystem::path> status_path;
  std::optional<std::filesystem::path> public_path;
  core::Core core;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<link::Hub> hub;
  link::LogFn log;
  rt::ClockHandle clock;
  std::shared_ptr<PermissionProbe> probe;
};

rt::Task<void> status_task(StatusTask t) {
  auto rx = t.core.status();
  std::map<std::string, core::SessionState> announced;
  std::map<std::string, std::uint64_t> since;
  Publisher publisher(t.status_path, t.public_path);
  bool first = true;
  for (;;) {
    const core::CoreStatus status = rx.borrow();
    // Outside the lock: the probes never wait for the X server here.
    const Permissions perms = t.probe->take([shared = t.shared] { shared->notify(); });
    const std::uint64_t now = unix_now();
    const StatusFile snapshot = t.shared->with([&](StatusFile& s) {
      s.device = device_text(status.state);
      s.display_id = status.identity ? std::optional<std::string>(display_text(status.identity->display_id))
                                     : std::nullopt;
      s.dev_id = status.identity ? std::optional<std::string>(status.identity->dev_id) : std::nullopt;
      s.helper = t.hub->connected();
      s.permissions = perms;
      s.sessions = active_sessions(status, since, now);
      return s;
    });
    if (publisher.pass(snapshot, seconds_of(t.clock->now())).device_changed) {
      (*t.log)(fmt::format("equipo estado={} dev_id={} display_id={}", snapshot.device, snapshot.dev_id.value_or(""),
                           snapshot.display_id.value_or("")));
    }
    for (const auto& [sid, info] : status.sessions) {
      auto it = announced.find(sid);
      if (it != announced.end() && it->second == info.state) continue;
      if (const auto* asking = std::get_if<ss::Asking>(&info.state)) {
        (*t.log)(fmt::format("sesión {} rechazada: pide aprobación ({})", sid, method_name(asking->authz)));
        (void)t.core.respond(sid, false);
      } else if (std::holds_alternative<ss::Establishing>(info.state)) {
        (*t.log)(fmt::format("sesión {} estableciendo", sid));
      } else if (const auto* active = std::get_if<ss::Active>(&info.state)) {
        (*t.log)(fmt::format("sesión {} activa ruta={}", sid, core::to_string(active->path)));
      } else if (const auto* closed = std::get_if<ss::Closed>(&info.state)) {
        (*t.log)(fmt::format("sesión {} cerrada motivo={}", sid, core::to_string(closed->cause)));
      }
      announced.insert_or_assign(sid, info.state);
    }
    std::erase_if(announced, [&](const auto& e) { return status.sessions.count(e.first) == 0; });
    if (first) {
      // The first two passes follow each other at once.
      first = false;
      continue;
    }
    using namespace asio::experimental::awaitable_operators;
    auto woke = co_await (rx.changed() || t.shared->notified() || t.clock->sleep_for(kPass));
    if (woke.index() == 0 && !std::get<0>(woke)) co_return;
  }
}

std::optional<SecretBytes> trimmed_token(const std::optional<SecretBytes>& token) {
  if (!token) return std::nullopt;
  std::string_view v = token->view();
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return SecretBytes(v);
}

}  // namespace

std::string_view rejection_code(api::EnrollRejection r) {
  switch (r) {
    case api::EnrollRejection::TokenInvalid: return "enroll_token_invalid";
    case api::EnrollRejection::TokenExpired: return "enroll_token_expired";
    case api::EnrollRejection::TokenRevoked: return "enroll_token_revoked";
    case api::EnrollRejection::TokenExhausted: return "enroll_token_exhausted";
    case api::EnrollRejection::OtherOrg: return "device_in_other_org";
    case api::EnrollRejection::CreatorForbidden: return "role_forbidden";
    case api::EnrollRejection::LocalGrantRejected: return "invalid_local_grant";
    case api::EnrollRejection::CodeNotClaimed: return "pairing_not_claimed";
    case api::EnrollRejection::OrgChanged: return "pairing_changed";
  }
  return "enroll_token_invalid";
}

std::string start_error(const core::CoreError& e) {
  if (e.kind == core::CoreError::Kind::Api && e.enroll) {
    return fmt::format("enrolamiento rechazado ({}): {}", rejection_code(*e.enroll), core::text(e));
  }
  return core::text(e);
}

std::string device_text(const core::DeviceState& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ds::Starting>) {
          return "starting";
        } else if constexpr (std::is_same_v<T, ds::Unregistered>) {
          return "unregistered";
        } else if constexpr (std::is_same_v<T, ds::Connecting>) {
          return "connecting";
        } else if constexpr (std::is_same_v<T, ds::Online>) {
          return "online";
        } else if constexpr (std::is_same_v<T, ds::Degraded>) {
          return fmt::format("Degraded {{ offline_s: {} }}", v.offline_s);
        } else if constexpr (std::is_same_v<T, ds::ReregisterNeeded>) {
          return fmt::format("ReregisterNeeded({})", core::to_string(v.cause));
        } else {
          switch (v.cause) {
            case core::StopCause::Replaced: return "Stopped(Replaced)";
            case core::StopCause::Shutdown: return "Stopped(Shutdown)";
            case core::StopCause::Rejected: break;
          }
          return fmt::format("Stopped(Rejected({}))", v.notice ? v.notice->reason : "");
        }
      },
      s);
}

std::vector<SessionView> active_sessions(const core::CoreStatus& status, std::map<std::string, std::uint64_t>& since,
                                         std::uint64_t now) {
  std::vector<SessionView> out;
  for (const auto& [sid, info] : status.sessions) {
    if (info.outgoing || !std::holds_alternative<ss::Active>(info.state)) continue;
    auto [it, fresh] = since.try_emplace(sid, now);
    (void)fresh;
    out.push_back(SessionView{sid, info.peer, info.intent, it->second});
  }
  std::erase_if(since, [&](const auto& e) {
    return std::none_of(out.begin(), out.end(), [&](const SessionView& v) { return v.sid == e.first; });
  });
  std::stable_sort(out.begin(), out.end(), [](const SessionView& a, const SessionView& b) {
    if (a.since != b.since) return a.since < b.since;
    return a.sid < b.sid;
  });
  return out;
}

rt::Task<Result<void, std::string>> run_host(HostLoop loop) {
  const auto& log = *loop.log;
  // 1: the first status.
  StatusFile status;
  status.device = "starting";
  write_status(loop.status_path, status);
  write_public(loop.public_path, status);

  // 2: the access-password store, off the runtime's threads.
  std::optional<peer::Password> password;
  if (loop.secrets.unattended) password.emplace(std::move(*loop.secrets.unattended));
  loop.secrets.unattended.reset();
  // Named, not a lambda made inside the co_await: GCC 12 destroys such a
  // lambda's captures twice (the data folder's path and the password).
  auto open_store = [data = loop.settings.data, pw = std::move(password)]() mutable {
    auto r = core::enroll::open_unattended_password(data, std::move(pw));
    pw.reset();
    return std::optional(std::move(r));
  };
  auto opening = rt::run_blocking(loop.blocking, std::move(open_store));
  auto opened = co_await std::move(opening);
  auto& guard = *opened;
  if (!guard) {
    std::string t = fmt::format("contraseña de acceso ({}): {}", "VK_UNATTENDED", core::text(guard.error()));
    status.error = t;
    write_status(loop.status_path, status);
    co_return err(std::move(t));
  }
  status.has_password = guard->has_value();
  const core::PasswordGuardHandle password_guard = guard->value_or(nullptr);

  // 3-4: the engine, with the enrolment token when there is one.
  std::optional<SecretBytes> token = trimmed_token(loop.secrets.enroll_token);
  loop.secrets.enroll_token.reset();
  const bool had_token = token.has_value();
  auto make_config = [&](std::optional<SecretBytes> t) -> Result<core::CoreConfig, std::string> {
    auto c = config(loop.settings, loop.hooks);
    if (!c) return c;
    c->host = core::HostConfig{loop.hub, password_guard};
    c->enroll_token = std::move(t);
    return c;
  };
  auto cfg = make_config(std::move(token));
  if (!cfg) co_return err(std::move(cfg).error());
  auto ex = co_await asio::this_coro::executor;
  auto runtime = [&] { return core::CoreRuntime{ex, loop.blocking, loop.hooks.clock, nullptr, loop.hooks.time}; };
  auto started = co_await core::Core::start(runtime(), std::move(*cfg), std::nullopt);
  if (!started && had_token && started.error().kind == core::CoreError::Kind::Api && started.error().enroll) {
    std::string t = start_error(started.error());
    log(t);
    status.enroll_rejected = std::string(rejection_code(*started.error().enroll));
    status.error = t;
    auto again = make_config(std::nullopt);
    if (!again) co_return err(std::move(again).error());
    started = co_await core::Core::start(runtime(), std::move(*again), std::nullopt);
    if (!started) co_return err(start_error(started.error()));
  } else if (!started) {
    std::string t = start_error(started.error());
    status.error = t;
    write_status(loop.status_path, status);
    co_return err(std::move(t));
  }
  core::Core core = std::move(*started);

  // 5-7: the enrolment.
  if (auto e = core.enrollment()) {
    status.enrollment = fmt::format("org={} desatendido={}", e->org, e->unattended);
    status.unattended = e->unattended;
    log("enrolamiento " + *status.enrollment);
    if (!status.has_password) {
      log(fmt::format("aviso: equipo sin contraseña de acceso; define {} y repite `varkod run`", "VK_UNATTENDED"));
    }
  } else if (had_token && !status.error) {
    log("enrolamiento pendiente: sin red para presentar el token");
    status.error = "sin red para presentar el token; repite `varkod run`";
  }

  // 8-10: the shared status, the status task and the control task of the
  // request file.
  auto shared = std::make_shared<Shared>(std::move(status));
  rt::TaskGroup tasks(ex);
  auto probe = std::make_shared<PermissionProbe>(loop.blocking);
  tasks.spawn(status_task(StatusTask{loop.status_path, loop.public_path, core, shared, loop.hub, loop.log,
                                     loop.hooks.clock, probe}));
  tasks.spawn(control_task(Control{core, loop.settings.data, loop.hub, loop.log, shared, probe, loop.hooks.clock,
                                   loop.blocking, process_start_ns()}));

  // 11-12: until the stop; then the engine's own last word.
  co_await loop.stop.wait();
  core.shutdown();
  tasks.cancel();
  co_await tasks.join();
  const std::string final_word = device_text(core.status_now().state);
  shared->with([&](StatusFile& s) {
    if (s.sessions.empty() && s.device == final_word) return;
    s.sessions.clear();
    s.device = final_word;
    write_status(loop.status_path, s);
  });
  shared->with([&](StatusFile& s) { write_public(loop.public_path, s, std::string("stopped")); });
  co_return Result<void, std::string>{};
}

}  // namespace varko::agent
