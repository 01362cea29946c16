// Host settings and unattended access: whether this device takes incoming
// sessions, and the access password that admits them without approval.
// GCC 12 pairs Asio's coroutine frame allocation (its recycling allocator)
// with the frame's operator delete when it inlines both, and reports a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "varko/sidecar/host_settings.hpp"
#include "varko/sidecar/sidecar.hpp"

namespace varko::sidecar {

namespace {

const char* control_motive(ControlAccess c) {
  switch (c) {
    case ControlAccess::Denied:
      return "no_accessibility";
    case ControlAccess::Unsupported:
      return "control_unsupported";
    case ControlAccess::Granted:
      break;
  }
  return "";
}

AccessResult access_failure(std::string op, const core::CoreError& e) {
  using K = core::CoreError::Kind;
  if (e.kind == K::Guard) return AccessResult::failed(std::move(op), "password_length", text(e));
  if (e.kind == K::LoginRequired) return AccessResult::failed(std::move(op), "session_expired", text(e));
  if (e.kind == K::Api && e.unattended) {
    return AccessResult::failed(std::move(op), std::string(api::service_code(*e.unattended)),
                                std::string(api::text(*e.unattended)));
  }
  return AccessResult::failed(std::move(op), "failed", text(e));
}

}  // namespace

rt::Task<void> Sidecar::on_internal(Internal message) {
  if (auto* probe = std::get_if<internal::Probe>(&message)) {
    on_probe(std::move(probe->problem));
  } else if (auto* checked = std::get_if<internal::AccessChecked>(&message)) {
    co_await on_access_checked(std::move(checked->problem));
  } else if (auto* released = std::get_if<internal::AccessReleased>(&message)) {
    co_await on_access_released(released->yielded);
  }
}

rt::Task<StoredHost> Sidecar::load_settings() {
  auto job = [dir = deps_.data_dir] { return load_stored(dir); };
  co_return co_await blocking_call(deps_.blocking, std::move(job));
}

rt::Task<Result<void, std::string>> Sidecar::save_settings(StoredHost value) {
  auto job = [dir = deps_.data_dir, value] { return save_stored(dir, value); };
  auto saved = co_await blocking_call(deps_.blocking, std::move(job));
  co_return saved;
}

rt::Task<void> Sidecar::mark_registered(bool registered) {
  StoredHost stored = co_await load_settings();
  stored.registered = registered;
  if (auto r = co_await save_settings(stored); !r) {
    spdlog::warn("no se pudo guardar el ajuste de acceso err={}", r.error());
  }
}

bool Sidecar::password_view_only() const {
  const HostState h = host();
  return h.control != ControlAccess::Granted || h.access_mode == AccessMode::View;
}

rt::Task<bool> Sidecar::control_refresh() {
  const ControlAccess now = co_await deps_.platform->probe_control();
  if (now == host().control) co_return false;
  if (now == ControlAccess::Granted) {
    spdlog::info("control de este equipo");
  } else {
    spdlog::info("control de este equipo motivo={}", control_motive(now));
  }
  change_host([now](HostState& h) { h.control = now; });
  co_return true;
}

rt::Task<void> Sidecar::refresh_control() {
  co_await control_refresh();
  if (engine_) engine_->set_password_view_only(password_view_only());
}

rt::Task<Result<void, SessionError>> Sidecar::on_host(bool allow) {
  StoredHost stored = co_await load_settings();
  stored.allow = allow;
  if (auto saved = co_await save_settings(stored); !saved) co_return err(SessionError::host_file(saved.error()));
  change_host([allow](HostState& h) {
    h.allow = allow;
    h.capture.reset();
  });
  apply_host();
  co_return Result<void, SessionError>{};
}

rt::Task<void> Sidecar::on_yield(bool on) {
  const bool old = host().yield_to_agent;
  change_host([on](HostState& h) {
    h.yield_to_agent = on;
    h.capture.reset();
  });
  apply_host();
  if (old != on && engine_) co_await restore_access();
}

rt::Task<AccessResult> Sidecar::on_access_mode(AccessMode mode) {
  StoredHost stored = co_await load_settings();
  stored.access_mode = mode;
  if (auto saved = co_await save_settings(stored); !saved) {
    co_return AccessResult::failed("mode", "failed", text(SessionError::host_file(saved.error())));
  }
  change_host([mode](HostState& h) { h.access_mode = mode; });
  if (engine_) engine_->set_password_view_only(password_view_only());
  co_return AccessResult::success("mode");
}

void Sidecar::apply_host() {
  if (!engine_) return;
  const HostState h = host();
  if (!h.allow || h.yield_to_agent) {
    engine_->set_host(false, std::nullopt);
    for (const auto& s : engine_->incoming()) {
      if (!s.closed) (void)engine_->end_session(s.sid);
    }
    return;
  }
  if (probe_running_) return;  // the running probe decides
  probe_running_ = true;
  change_host([](HostState& s) { s.checking = true; });
  // The probe runs on the blocking pool and answers through a one-shot
  // channel; after kProbeLimit the task stops waiting (the probe itself runs
  // on and its answer is dropped).
  auto [answer_tx, answer_rx] = rt::oneshot<std::optional<CaptureProblem>>();
  asio::post(deps_.blocking, [platform = deps_.platform, tx = std::move(answer_tx)]() mutable {
    std::optional<CaptureProblem> problem;
    try {
      problem = platform->probe_capture();
    } catch (const std::exception& e) {
      problem = CaptureProblem::failed(e.what());
    }
    (void)std::move(tx).send(std::move(problem));
  });
  tasks_.spawn([](rt::OneShotReceiver<std::optional<CaptureProblem>> rx, rt::ClockHandle clock,
                  std::function<void(Internal)> report) -> rt::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto answer = rx.receive();
    auto limit = clock->sleep_for(kProbeLimit);
    auto first = co_await (std::move(answer) || std::move(limit));
    std::optional<CaptureProblem> problem;
    if (first.index() == 0 && std::get<0>(first).has_value()) {
      problem = std::move(*std::get<0>(first));
    } else if (first.index() == 0) {
      problem = CaptureProblem::failed("la captura terminó sin respuesta");
    } else {
      problem = CaptureProblem::failed("la captura no respondió a tiempo");
    }
    report(internal::Probe{std::move(problem)});
  }(std::move(answer_rx), deps_.clock, deps_.internal));
}

void Sidecar::on_probe(std::optional<CaptureProblem> problem) {
  probe_running_ = false;
  change_host([](HostState& h) { h.checking = false; });
  const HostState h = host();
  if (!h.allow || h.yield_to_agent || !engine_) return;
  if (!problem) {
    engine_->set_host(true, password_guard_);
    change_host([](HostState& s) { s.capture.reset(); });
    return;
  }
  spdlog::warn("este equipo no puede recibir conexiones motivo={} err={}", problem->code, problem->text);
  engine_->set_host(false, std::nullopt);
  change_host([&problem](HostState& s) { s.capture = std::move(problem); });
}

rt::Task<void> Sidecar::restore_access() {
  if (!engine_) co_return;
  const StoredHost stored = co_await load_settings();
  const HostState h = host();
  engine_->set_password_view_only(h.control != ControlAccess::Granted || stored.access_mode == AccessMode::View);
  auto open = [dir = deps_.data_dir] { return core::enroll::open_unattended_password(dir, std::nullopt); };
  auto guard = co_await blocking_call(deps_.blocking, std::move(open));
  std::optional<core::PasswordGuardHandle> loaded;
  if (!guard) {
    spdlog::warn("no se pudo abrir la contraseña de acceso err={}", text(guard.error()));
  } else {
    loaded = std::move(*guard);
  }
  password_guard_ = loaded;
  change_host([&](HostState& s) {
    s.access_problem.reset();
    s.access_active = loaded.has_value();
    s.access_mode = stored.access_mode;
  });
  if (loaded && !h.yield_to_agent) {
    tasks_.spawn([](std::shared_ptr<Engine> engine, std::function<void(Internal)> report) -> rt::Task<void> {
      auto r = co_await engine->unattended(true);
      if (r) {
        report(internal::AccessChecked{});
      } else if (const auto& refusal = r.error().unattended) {
        report(internal::AccessChecked{std::string(api::service_code(*refusal))});
      }
    }(engine_, deps_.internal));
  } else if (stored.registered) {
    tasks_.spawn([](std::shared_ptr<Engine> engine, std::function<void(Internal)> report,
                    bool yielded) -> rt::Task<void> {
      auto off = co_await engine->unattended(false);
      if (off) report(internal::AccessReleased{yielded});
    }(engine_, deps_.internal, h.yield_to_agent));
  }
}

rt::Task<void> Sidecar::on_access_checked(std::optional<std::string> problem) {
  if (problem) spdlog::warn("el servidor no ofrece el acceso sin aprobación motivo={}", *problem);
  change_host([&problem](HostState& h) {
    if (h.access_active) h.access_problem = problem;
  });
  co_await mark_registered(true);
}

rt::Task<void> Sidecar::on_access_released(bool yielded) {
  if (password_guard_ && !(yielded && host().yield_to_agent)) co_return;
  co_await mark_registered(false);
}

void Sidecar::refresh_host_password() {
  if (!engine_ || !engine_->is_host()) return;
  engine_->set_host(true, password_guard_);
  change_host([](HostState& h) { h.capture.reset(); });
}

rt::Task<AccessResult> Sidecar::on_access_password(peer::Password password) {
  if (!engine_) co_return AccessResult::failed("set", codes::kNotLoggedIn, codes::kNotLoggedInMessage);
  if (!access_password_fits(password.view())) {
    co_return AccessResult::failed("set", "password_length", "la contraseña debe tener al menos 8 caracteres");
  }
  spdlog::info("contraseña de acceso recibida");
  auto engine = engine_;
  auto on = co_await engine->unattended(true);
  if (!on) {
    spdlog::warn("alta de acceso sin aprobación rechazada err={}", text(on.error()));
    co_return access_failure("set", on.error());
  }
  co_await mark_registered(true);
  // Hashing the new password takes a while: off the runtime's threads. The
  // password moves into the job and is wiped with it.
  auto store = [dir = deps_.data_dir, pw = std::move(password)]() mutable {
    return core::enroll::open_unattended_password(dir, std::move(pw));
  };
  auto stored = co_await blocking_call(deps_.blocking, std::move(store));
  if (!stored) co_return access_failure("set", stored.error());
  if (!stored->has_value()) co_return AccessResult::failed("set", "failed", "no se guardó la contraseña");
  password_guard_ = std::move(*stored);
  refresh_host_password();
  engine->end_password_sessions();
  change_host([](HostState& h) {
    h.access_active = true;
    h.access_problem.reset();
  });
  co_return AccessResult::success("set");
}

rt::Task<AccessResult> Sidecar::on_access_clear() {
  if (!engine_) co_return AccessResult::failed("clear", codes::kNotLoggedIn, codes::kNotLoggedInMessage);
  auto engine = engine_;
  auto clear = [dir = deps_.data_dir] { return core::enroll::clear_unattended_password(dir); };
  auto cleared = co_await blocking_call(deps_.blocking, std::move(clear));
  if (!cleared) co_return access_failure("clear", cleared.error());
  password_guard_.reset();
  refresh_host_password();
  engine->end_password_sessions();
  change_host([](HostState& h) {
    h.access_active = false;
    h.access_problem.reset();
  });
  spdlog::info("contraseña de acceso quitada");
  auto off = co_await engine->unattended(false);
  if (off) {
    co_await mark_registered(false);
    co_return AccessResult::success("clear");
  }
  spdlog::warn("la baja en el servidor queda pendiente err={}", text(off.error()));
  AccessResult pending = access_failure("clear", off.error());
  pending.ok = true;
  pending.code = "release_pending";
  co_return pending;
}

}  // namespace varko::sidecar
