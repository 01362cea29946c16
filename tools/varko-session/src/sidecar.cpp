// GCC 12 pairs Asio's coroutine frame allocation (its recycling allocator)
// with the frame's operator delete when it inlines both, and reports a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "varko/sidecar/sidecar.hpp"

#include <spdlog/spdlog.h>

#include "varko/sidecar/host_settings.hpp"

namespace varko::sidecar {

std::string_view printable(const Login& login) {
  return login.kind == Login::Kind::Password ? "Login::Password" : "Login::Resume";
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

namespace {

bool path_rule(std::string_view p) {
  return p.size() >= 4 && p.starts_with("/v1/") && !p.starts_with("/v1/auth/") &&
         p.find("..") == std::string_view::npos && p.find("//") == std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool api_path_allowed(std::string_view path) {
  const std::string_view p = path.substr(0, path.find('?'));
  if (!path_rule(p)) return false;
  // An encoded "." or "/" must not smuggle a ".." or "//" past the rule, and
  // a malformed escape is refused rather than guessed at.
  std::string decoded;
  decoded.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      decoded += p[i];
      continue;
    }
    if (i + 2 >= p.size()) return false;
    const int hi = hex_value(p[i + 1]);
    const int lo = hex_value(p[i + 2]);
    if (hi < 0 || lo < 0) return false;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return path_rule(decoded);
}

Sidecar::Sidecar(SidecarDeps deps, bool allow, ControlAccess control)
    : deps_(std::move(deps)),
      host_(rt::watch<HostState>(HostState{}).tx),
      tasks_(deps_.executor) {
  HostState initial;
  initial.allow = allow;
  initial.control = control;
  host_.send(initial);
}

Sidecar::~Sidecar() {
  if (watcher_) watcher_->cancel();
  tasks_.cancel();
}

void Sidecar::send(Event e) { (void)deps_.events.try_send(std::move(e)); }

std::optional<std::string> Sidecar::app_session_of(const std::string& sid) const { return session_ids_->find(sid); }

Result<std::shared_ptr<Engine>, SessionError> Sidecar::logged_engine() const {
  if (!engine_) return err(SessionError::coded(codes::kNotLoggedIn, codes::kNotLoggedInMessage));
  return engine_;
}

Result<Sidecar::Viewer*, SessionError> Sidecar::viewer(const std::string& id) {
  auto it = viewers_.find(id);
  if (it == viewers_.end()) return err(SessionError::coded(codes::kNoSession, codes::kNoSessionMessage));
  return &it->second;
}

rt::Task<Result<void, DispatchError>> Sidecar::dispatch(Command command) {
  std::optional<std::string> session = command_session(command);
  auto fail = [&session](SessionError e) -> Result<void, DispatchError> {
    return err(DispatchError{std::move(session), std::move(e)});
  };
  Result<void, SessionError> r;
  if (auto* login = std::get_if<cmd::Login>(&command)) {
    Login l = Login::with_password(std::move(login->email), std::move(login->password));
    auto done = co_await on_login(std::move(l));
    r = std::move(done);
  } else if (std::holds_alternative<cmd::Resume>(command)) {
    Login l = Login::resume();
    auto done = co_await on_login(std::move(l));
    r = std::move(done);
  } else if (std::holds_alternative<cmd::Logout>(command)) {
    co_await on_logout();
  } else if (auto* api = std::get_if<cmd::Api>(&command)) {
    on_api(std::move(*api));
  } else if (auto* c = std::get_if<cmd::Connect>(&command)) {
    auto done = co_await on_connect(std::move(*c));
    r = std::move(done);
  } else if (auto* in = std::get_if<cmd::Input>(&command)) {
    auto v = viewer(in->session);
    if (!v) co_return fail(std::move(v).error());
    auto session_ptr = (*v)->session;
    auto sent = co_await session_ptr->send_input(std::move(in->msg));
    if (!sent) r = err(SessionError::of_core(std::move(sent).error()));
  } else if (auto* clip = std::get_if<cmd::Clipboard>(&command)) {
    auto v = viewer(clip->session);
    if (!v) co_return fail(std::move(v).error());
    auto session_ptr = (*v)->session;
    auto sent = co_await session_ptr->send_clipboard(std::move(clip->text));
    if (!sent) r = err(SessionError::of_core(std::move(sent).error()));
  } else if (auto* mon = std::get_if<cmd::Monitor>(&command)) {
    auto v = viewer(mon->session);
    if (!v) co_return fail(std::move(v).error());
    if (auto s = (*v)->session->select_monitor(mon->mon); !s) r = err(SessionError::of_core(std::move(s).error()));
  } else if (auto* file = std::get_if<cmd::SendFile>(&command)) {
    co_await on_send_file(std::move(*file));
  } else if (auto* cancel = std::get_if<cmd::CancelFile>(&command)) {
    r = on_cancel_file(*cancel);
  } else if (auto* pw = std::get_if<cmd::Password>(&command)) {
    auto v = viewer(pw->session);
    if (!v) co_return fail(std::move(v).error());
    if (auto s = (*v)->session->answer_password(std::move(pw->password)); !s) {
      r = err(SessionError::of_core(std::move(s).error()));
    }
  } else if (auto* close = std::get_if<cmd::Close>(&command)) {
    r = on_close(close->session);
  } else if (auto* h = std::get_if<cmd::Host>(&command)) {
    auto done = co_await on_host(h->allow);
    r = std::move(done);
  } else if (auto* y = std::get_if<cmd::Yield>(&command)) {
    co_await on_yield(y->on);
  } else if (auto* resp = std::get_if<cmd::Respond>(&command)) {
    r = co_await on_respond(resp->session, resp->mode);
  } else if (auto* end = std::get_if<cmd::End>(&command)) {
    r = on_end(end->session);
  } else if (auto* ap = std::get_if<cmd::AccessPassword>(&command)) {
    AccessResult result = co_await on_access_password(std::move(ap->password));
    send(Event{ev::Access{std::move(result)}});
  } else if (std::holds_alternative<cmd::AccessClear>(command)) {
    AccessResult result = co_await on_access_clear();
    send(Event{ev::Access{std::move(result)}});
  } else if (auto* am = std::get_if<cmd::AccessMode>(&command)) {
    AccessResult result = co_await on_access_mode(am->mode);
    send(Event{ev::Access{std::move(result)}});
  } else if (std::holds_alternative<cmd::ControlRequest>(command)) {
    deps_.platform->request_control();
    co_await refresh_control();
  }
  if (!r) co_return fail(std::move(r).error());
  co_return Result<void, DispatchError>{};
}

// ---- login, logout, API ----

rt::Task<Result<void, SessionError>> Sidecar::on_login(Login login) {
  if (engine_) co_return err(SessionError::coded(codes::kAlreadyLoggedIn, codes::kAlreadyLoggedInMessage));
  spdlog::info("login recibido login={}", printable(login));
  auto started = co_await deps_.starter->start(std::move(login));
  if (!started) co_return err(SessionError::of_core(std::move(started).error()));
  // A device that will host runs its capture probe first: the watcher never
  // shows it ready before the probe has answered.
  if (const HostState h = host(); h.allow && !h.yield_to_agent) change_host([](HostState& s) { s.checking = true; });
  watcher_ = std::make_unique<rt::TaskGroup>(deps_.executor);
  watcher_->spawn(watch_status(*started, host_.subscribe(), deps_.events, session_ids_));
  engine_ = std::move(*started);
  co_await restore_access();
  apply_host();
  // Signed in from here on, even when the signalling service cannot be
  // reached in time: the engine keeps trying, and the app's commands reach
  // it meanwhile.
  auto engine = engine_;
  auto connected = co_await engine->wait_connected(kConnectLimit);
  if (!connected) co_return err(SessionError::of_core(std::move(connected).error()));
  co_return Result<void, SessionError>{};
}

rt::Task<void> Sidecar::on_logout() {
  if (engine_) {
    auto engine = engine_;
    co_await engine->logout();
  }
  send(Event{ev::State{std::nullopt, std::nullopt, "logged_out"}});
}

void Sidecar::on_api(cmd::Api api) {
  if (!engine_) {
    send(Event{ev::Api{api.id, std::nullopt, std::nullopt, "login_required"}});
    return;
  }
  if (!api_path_allowed(api.path)) {
    send(Event{ev::Api{api.id, std::nullopt, std::nullopt, "bad_path"}});
    return;
  }
  tasks_.spawn([](std::shared_ptr<Engine> engine, rt::Sender<Event> events, cmd::Api a) -> rt::Task<void> {
    auto answer = co_await engine->api_request(std::move(a.method), std::move(a.path), std::move(a.body));
    if (answer) {
      (void)events.try_send(Event{ev::Api{a.id, answer->status, std::move(answer->body), std::nullopt}});
    } else if (answer.error().login_required) {
      (void)events.try_send(Event{ev::Api{a.id, std::nullopt, std::nullopt, "login_required"}});
    } else {
      spdlog::warn("petición de la interfaz a la API err={}", answer.error().text);
      (void)events.try_send(Event{ev::Api{a.id, std::nullopt, std::nullopt, "network"}});
    }
  }(engine_, deps_.events, std::move(api)));
}

// ---- viewer sessions ----

rt::Task<Result<void, SessionError>> Sidecar::on_connect(cmd::Connect c) {
  VARKO_CO_TRY(auto engine, logged_engine());
  if (!valid_id(c.session)) co_return err(SessionError::coded(codes::kBadSessionId, codes::kBadSessionIdMessage));
  if (viewers_.contains(c.session)) {
    co_return err(SessionError::coded(codes::kSessionExists, codes::kSessionExistsMessage));
  }
  auto frame_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto counters = std::make_shared<stats::Counters>();
  auto sink = std::make_unique<SessionSink>(c.session, frame_count, counters, deps_.video);
  auto session = co_await engine->connect(std::move(c.target), c.intent, std::move(sink));
  if (!session) co_return err(SessionError::of_core(std::move(session).error()));
  // The connect above waited: another command cannot have taken the id
  // meanwhile, since commands are handled one at a time.
  session_ids_->insert((*session)->sid(), c.session);
  Viewer v{*session, std::make_unique<rt::TaskGroup>(deps_.executor)};
  v.tasks->spawn(frames_task(c.session, frame_count, deps_.events, deps_.clock));
  v.tasks->spawn(stats_task(c.session, *session, counters, deps_.events, deps_.clock));
  if (auto texts = (*session)->take_clipboard()) {
    v.tasks->spawn(clipboard_task(c.session, std::move(*texts), deps_.events));
  }
  viewers_.emplace(c.session, std::move(v));
  co_return Result<void, SessionError>{};
}

Result<void, SessionError> Sidecar::on_close(const std::string& id) {
  auto it = viewers_.find(id);
  if (it == viewers_.end()) return err(SessionError::coded(codes::kNoSession, codes::kNoSessionMessage));
  Viewer v = std::move(it->second);
  viewers_.erase(it);
  v.tasks->cancel();
  v.transfers->cancel_all();
  v.session->close();
  return {};
}

namespace {

// A send's failure: its code and text, and with "quota" the host's limit.
FileStatus file_failure(std::string id, const core::FileError& fe) {
  FileStatus s = FileStatus::failed(std::move(id), std::string(fe.code()), text(fe));
  if (fe.kind == core::FileError::Kind::OverQuota) s.limit_mb = fe.limit_mb;
  return s;
}

FileStatus status_of(std::string id, const core::FileEvent& e) {
  if (const auto* f = std::get_if<core::FileFailed>(&e)) return file_failure(std::move(id), f->error);
  FileStatus s;
  s.id = std::move(id);
  if (const auto* p = std::get_if<core::FileProgress>(&e)) {
    s.state = FileState::Progress;
    s.sent = p->sent;
    s.total = p->total;
  } else {
    s.state = FileState::Done;
  }
  return s;
}

// Passes a send's events on to the app until its last one.
rt::Task<void> forward_file(std::string session, std::string id, rt::Receiver<core::FileEvent> events,
                            rt::Sender<Event> out, std::function<void(const std::string&)> forget) {
  for (;;) {
    auto e = co_await events.receive();
    // A queue that closes without a last event: the session ended and took
    // the send with it.
    core::FileEvent event =
        e ? std::move(*e) : core::FileEvent{core::FileFailed{core::FileError::of(core::FileError::Kind::SessionClosed)}};
    const bool last = !std::holds_alternative<core::FileProgress>(event);
    (void)out.try_send(Event{ev::File{session, status_of(id, event)}});
    if (last) {
      forget(id);
      co_return;
    }
  }
}

}  // namespace

void Sidecar::Transfers::cancel_all() {
  std::lock_guard lock(mu);
  for (const auto& [id, cancel] : running) cancel.cancel();
}

rt::Task<void> Sidecar::on_send_file(cmd::SendFile c) {
  auto failed = [&](std::string id, std::string code, std::string message) {
    send(Event{ev::File{c.session, FileStatus::failed(std::move(id), std::move(code), std::move(message))}});
  };
  // An id that breaks the rule is not echoed back.
  if (!valid_id(c.id)) co_return failed("", "id", "id de envío no válido");
  auto it = viewers_.find(c.session);
  if (it == viewers_.end()) co_return failed(c.id, "session", "no hay sesión abierta");
  auto transfers = it->second.transfers;
  auto session = it->second.session;
  {
    std::lock_guard lock(transfers->mu);
    if (transfers->running.contains(c.id)) co_return failed(c.id, "id", "ya hay un envío con ese id");
  }
  auto started = co_await session->send_file(c.path);
  if (!started) {
    // The send's own error with its code; any other error of the session
    // as "session", and a session that has ended as one that is not open.
    const core::CoreError& e = started.error();
    if (e.kind == core::CoreError::Kind::File) co_return send(Event{ev::File{c.session, file_failure(c.id, e.file)}});
    if (e.kind == core::CoreError::Kind::SessionEnded) co_return failed(c.id, "session", "no hay sesión abierta");
    co_return failed(c.id, "session", text(e));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(c.path, ec);
  spdlog::info("envío de archivo iniciado bytes={}", ec ? 0 : size);
  {
    std::lock_guard lock(transfers->mu);
    transfers->running.insert_or_assign(c.id, started->cancel);
  }
  FileStatus first;
  first.id = c.id;
  first.state = FileState::Started;
  first.name = started->name;
  if (!ec) first.total = static_cast<std::uint64_t>(size);
  send(Event{ev::File{c.session, std::move(first)}});
  auto forget = [transfers](const std::string& id) {
    std::lock_guard lock(transfers->mu);
    transfers->running.erase(id);
  };
  tasks_.spawn(forward_file(c.session, c.id, std::move(started->events), deps_.events, std::move(forget)));
}

Result<void, SessionError> Sidecar::on_cancel_file(const cmd::CancelFile& c) {
  VARKO_TRY(auto v, viewer(c.session));
  std::lock_guard lock(v->transfers->mu);
  auto it = v->transfers->running.find(c.id);
  if (it == v->transfers->running.end()) {
    return err(SessionError::coded(codes::kNoTransfer, codes::kNoTransferMessage));
  }
  it->second.cancel();
  return {};
}

// ---- incoming sessions ----

rt::Task<Result<void, SessionError>> Sidecar::on_respond(std::string sid, AcceptMode mode) {
  co_await control_refresh();
  const HostState h = host();
  if (engine_) engine_->set_password_view_only(password_view_only());
  VARKO_CO_TRY(auto engine, logged_engine());
  bool file_intent = false;
  for (const auto& s : engine->incoming()) {
    if (s.sid == sid) file_intent = s.file_intent;
  }
  Decision d = Decision::Refuse;
  switch (mode) {
    case AcceptMode::View:
      d = Decision::ViewOnly;
      break;
    case AcceptMode::Reject:
      d = Decision::Refuse;
      break;
    case AcceptMode::Control:
      if (h.control == ControlAccess::Granted || file_intent) {
        d = Decision::Full;
      } else {
        spdlog::warn("control pedido pero este equipo no puede ser controlado: se acepta en sólo ver motivo={}",
                     h.control == ControlAccess::Denied ? "no_accessibility" : "control_unsupported");
        d = Decision::ViewOnly;
      }
      break;
  }
  if (auto r = engine->respond_with(sid, d); !r) co_return err(SessionError::of_core(std::move(r).error()));
  co_return Result<void, SessionError>{};
}

Result<void, SessionError> Sidecar::on_end(const std::string& sid) {
  VARKO_TRY(auto engine, logged_engine());
  if (auto r = engine->end_session(sid); !r) return err(SessionError::of_core(std::move(r).error()));
  return {};
}

// ---- shutdown ----

void Sidecar::shutdown() {
  for (auto& [id, v] : viewers_) {
    v.tasks->cancel();
    v.transfers->cancel_all();
    v.session->close();
  }
  viewers_.clear();
  if (watcher_) {
    watcher_->cancel();
    watcher_.reset();
  }
  if (engine_) {
    engine_->shutdown();
    engine_.reset();
  }
}

}  // namespace varko::sidecar
