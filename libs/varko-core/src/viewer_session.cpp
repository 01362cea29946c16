#include "varko/core/viewer_session.hpp"

#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "session_feeds.hpp"
#include "varko/core/file_stream.hpp"
#include "varko/core/liveness.hpp"
#include "varko/core/stream_io.hpp"
#include "varko/core/video_receive.hpp"
#include "varko/peer/viewer.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::core {

namespace {
rt::Channel<std::string> clip_channel() { return rt::unbounded<std::string>(); }
}  // namespace

ClipInbox::ClipInbox() : ClipInbox(clip_channel()) {}

ClipInbox::ClipInbox(rt::Channel<std::string> ch) : tx_(std::move(ch.tx)), rx_(std::move(ch.rx)) {}

std::optional<rt::Receiver<std::string>> ClipInbox::take() {
  std::lock_guard lock(mu_);
  return std::exchange(rx_, std::nullopt);
}

namespace viewer {
namespace {

using namespace std::chrono_literals;
using peer::viewer::ViewerSession;
using TE = transport::TransportError;

constexpr auto kAlivePeriod = 20s;

namespace in {
struct Established {
  Result<transport::SessionHandle, TE> result;
};
struct Control {
  Read<peer::ControlMsg> read;
};
struct Clip {
  Read<peer::ClipMsg> read;
};
struct KeyReq {
  std::uint32_t mon = 0;
};
struct Command {
  std::optional<Cmd> cmd;  // none: every handle is gone
};
struct Signal {
  std::optional<SessionSignal> signal;  // none: the router's channel closed
};
struct Tick {};
struct TransportClosed {
  transport::CloseReason reason;
};
}  // namespace in

using VIn = std::variant<in::Established, in::Control, in::Clip, in::KeyReq, in::Command, in::Signal, in::Tick,
                         in::TransportClosed>;

CoreError viewer_error(std::string_view what) { return CoreError::of_viewer(peer::viewer::ViewerError{what}); }

void answer(const std::shared_ptr<Reply>& reply, Result<void, CoreError> r) {
  if (reply) std::move(*reply).send(std::move(r));
}

class Loop {
 public:
  Loop(Context& ctx, transport::SessionHandle session, transport::SendHalf control, rt::Sender<VIn> tx,
       rt::Receiver<VIn>& rx, rt::TaskGroup& tasks)
      : ctx_(ctx), session_(std::move(session)), control_(std::move(control)), tx_(std::move(tx)), rx_(rx),
        tasks_(tasks), machine_(ViewerSession::create(ctx.build)) {}

  rt::Task<CloseCause> run() {
    pending_ = std::move(machine_.second);
    for (;;) {
      if (auto cause = co_await perform()) co_return co_await end(std::move(*cause));
      auto ev = co_await rx_.receive();
      if (!ev) co_return co_await end(CloseCause::error("canal de la sesión"));
      if (auto cause = co_await handle(std::move(*ev))) co_return co_await end(std::move(*cause));
    }
  }

 private:
  ViewerSession& m() { return machine_.first; }

  rt::Task<std::optional<CloseCause>> handle(VIn ev) {
    if (auto* command = std::get_if<in::Command>(&ev)) {
      if (!command->cmd) {
        close_here(CloseCause::local("user"), "user");
      } else {
        co_await on_command(std::move(*command->cmd));
      }
    } else if (auto* c = std::get_if<in::Control>(&ev)) {
      if (auto* msg = std::get_if<ReadMessage<peer::ControlMsg>>(&c->read)) {
        append(m().on_control(std::move(msg->msg)));
      } else if (auto* f = std::get_if<ReadFailed>(&c->read)) {
        spdlog::warn("control sid={} err={}", ctx_.sid, f->text);
        close_here(CloseCause::error("protocol"), "protocol");
      } else {
        co_return co_await feeds::control_ended(*session_);
      }
    } else if (auto* clip = std::get_if<in::Clip>(&ev)) {
      if (auto* msg = std::get_if<ReadMessage<peer::ClipMsg>>(&clip->read)) {
        if (auto text = m().on_clip(std::move(std::get<peer::ClipText>(msg->msg).s))) ctx_.clip->put(std::move(*text));
      } else if (auto* f = std::get_if<ReadFailed>(&clip->read)) {
        spdlog::warn("portapapeles sid={} err={}", ctx_.sid, f->text);
        close_here(CloseCause::error("protocol"), "protocol");
      }
    } else if (auto* k = std::get_if<in::KeyReq>(&ev)) {
      append(m().key_req(k->mon));
    } else if (auto* s = std::get_if<in::Signal>(&ev)) {
      if (s->signal) {
        if (auto* e = std::get_if<signal_msg::End>(&*s->signal)) co_return CloseCause::server_ended(e->reason);
        if (auto* w = std::get_if<signal_msg::Warn>(&*s->signal)) {
          status_.ends_in_s = w->ends_in_s;
          publish();
        } else if (std::holds_alternative<signal_msg::LeaseRejected>(*s->signal) ||
                   std::holds_alternative<signal_msg::RelayError>(*s->signal)) {
          spdlog::debug("signaling sid={} other={}", ctx_.sid, s->signal->index());
        }
      }
    } else if (std::holds_alternative<in::Tick>(ev)) {
      alive(ctx_.services.get(), ctx_.sid, *session_);
    } else if (auto* t = std::get_if<in::TransportClosed>(&ev)) {
      if (t->reason.kind == transport::CloseReason::Kind::Normal) co_return CloseCause::peer_closed("closed");
      co_return CloseCause::transport(feeds::debug_form(t->reason));
    }
    co_return std::nullopt;
  }

  rt::Task<void> on_command(Cmd c) {
    if (auto* i = std::get_if<cmd::Input>(&c)) {
      auto allowed = m().input(std::move(i->msg));
      if (!allowed) {
        answer(i->reply, err(CoreError::of_viewer(allowed.error())));
      } else if (!input_) {
        answer(i->reply, err(viewer_error("sin stream de input")));
      } else {
        auto written = co_await write_msg(*input_, *allowed, *ctx_.clock);
        answer(i->reply, std::move(written));
      }
    } else if (auto* cl = std::get_if<cmd::Clipboard>(&c)) {
      auto allowed = m().clip(cl->text);
      if (!allowed) {
        answer(cl->reply, err(CoreError::of_viewer(allowed.error())));
      } else if (!clip_) {
        answer(cl->reply, err(viewer_error("sin stream de portapapeles")));
      } else {
        // Named, not a temporary inside the co_await (GCC 12 destroys such
        // temporaries twice).
        const peer::ClipMsg msg(peer::ClipText{std::move(*allowed)});
        auto written = co_await write_msg(*clip_, msg, *ctx_.clock);
        answer(cl->reply, std::move(written));
      }
    } else if (auto* s = std::get_if<cmd::SelectMonitor>(&c)) {
      auto r = m().mon_select(s->mon);
      if (r) {
        append(std::move(*r));
      } else {
        spdlog::debug("monitor sid={} err={}", ctx_.sid, r.error());
      }
    } else if (auto* p = std::get_if<cmd::Password>(&c)) {
      auto r = m().password(std::move(p->password));
      if (r) {
        append(std::move(*r));
      } else {
        spdlog::debug("contraseña sid={} err={}", ctx_.sid, r.error());
      }
    } else if (auto* f = std::get_if<cmd::SendFile>(&c)) {
      send_file(*f);
    } else {
      close_here(CloseCause::local("user"), "user");
    }
  }

  // Admits a send and starts its task among the session's tasks, which end
  // with the session.
  void send_file(cmd::SendFile& f) {
    auto limit = files::admit(m());
    if (!limit) {
      answer(f.reply, err(CoreError::of_viewer(limit.error())));
      return;
    }
    if (!ctx_.blocking || !f.job) {
      answer(f.reply, err(CoreError::of_io("sin hilos para leer archivos")));
      return;
    }
    files::SendContext sc{stream_opener_of(session_), ctx_.clock, ctx_.blocking};
    tasks_.spawn(files::run_send(std::move(sc), std::move(*f.job), *limit));
    answer(f.reply, Result<void, CoreError>{});
  }

  void close_here(CloseCause cause, std::string_view reason) {
    if (!ending_) ending_ = std::move(cause);
    append(m().close(reason));
  }

  void append(peer::viewer::Outputs outs) {
    for (auto& o : outs) pending_.push_back(std::move(o));
  }

  rt::Task<std::optional<CloseCause>> perform() {
    while (!pending_.empty()) {
      auto outs = std::exchange(pending_, {});
      for (std::size_t i = 0; i < outs.size(); ++i) {
        auto& o = outs[i];
        if (auto* s = std::get_if<peer::viewer::SendControl>(&o)) {
          auto w = co_await write_msg(control_, s->msg, *ctx_.clock);
          if (!w) spdlog::debug("control sid={} err={}", ctx_.sid, w.error());
        } else if (auto* p = std::get_if<peer::viewer::PasswordNeeded>(&o)) {
          if (!p->previous && ctx_.start_password) {
            auto pw = std::move(*ctx_.start_password);
            ctx_.start_password.reset();
            auto r = m().password(std::move(pw));
            if (r) append(std::move(*r));
          } else {
            status_.phase = SessionStatus::Phase::AwaitingPassword;
            status_.password = p->previous;
            publish();
          }
        } else if (auto* a = std::get_if<peer::viewer::AuthRefused>(&o)) {
          status_.phase = SessionStatus::Phase::AwaitingPassword;
          status_.password = a->result;
          publish();
        } else if (auto* r = std::get_if<peer::viewer::SessionReady>(&o)) {
          co_await on_ready(r->ready);
        } else if (auto* q = std::get_if<peer::viewer::QuotaUpdate>(&o)) {
          if (status_.phase == SessionStatus::Phase::Active) {
            status_.quota = std::pair{q->used, q->limit};
            publish();
          }
        } else if (auto* e = std::get_if<peer::viewer::Ended>(&o)) {
          if (ending_) co_return *ending_;
          co_return CloseCause::peer_closed(e->reason);
        }
      }
    }
    co_return std::nullopt;
  }

  rt::Task<void> on_ready(const peer::Ready& ready) {
    if (ready.intent == peer::Intent::Control && !input_) {
      auto opened = co_await session_->open(transport::StreamChannel::Input);
      if (opened) {
        input_ = std::move(opened->send);
      } else {
        spdlog::warn("stream de input sid={} err={}", ctx_.sid, opened.error());
      }
      if (ready.clipboard && !clip_) {
        auto c = co_await session_->open(transport::StreamChannel::Clipboard);
        if (c) {
          clip_ = std::move(c->send);
          spawn_reader<peer::ClipMsg>(tasks_, std::move(c->recv), tx_,
                                      [](Read<peer::ClipMsg> r) { return VIn(in::Clip{std::move(r)}); });
        } else {
          spdlog::warn("stream de portapapeles sid={} err={}", ctx_.sid, c.error());
        }
      }
    }
    if (ctx_.probe) ctx_.probe->attach(session_);
    status_.phase = SessionStatus::Phase::Active;
    status_.intent = std::string(peer::wire_name(ready.intent));
    status_.monitors = ready.mons;
    status_.path = path_of(*session_);
    status_.password.reset();
    status_.file_mb = ready.file_mb;
    status_.abs_exp = ctx_.lease.abs_exp;
    status_.wm = ready.wm;
    status_.clipboard = ready.clipboard;
    status_.sas = m().negotiated() && m().negotiated()->has(peer::kCapSas);
    status_.peer_os = m().negotiated() ? m().negotiated()->peer_os : std::nullopt;
    publish();
  }

  void publish() { core::publish(ctx_.services, ctx_.sid, status_); }

  rt::Task<CloseCause> end(CloseCause cause) {
    if (ctx_.probe) ctx_.probe->detach();
    tasks_.cancel();
    co_await tasks_.join();
    if (ending_) co_await feeds::flush_bye(control_, *session_);
    (void)m().close("ended");
    input_.reset();
    clip_.reset();
    control_ = {};
    co_await transport::Session::close(std::move(session_));
    co_return cause;
  }

  Context& ctx_;
  transport::SessionHandle session_;
  transport::SendHalf control_;
  rt::Sender<VIn> tx_;
  rt::Receiver<VIn>& rx_;
  rt::TaskGroup& tasks_;
  std::pair<ViewerSession, peer::viewer::Outputs> machine_;
  peer::viewer::Outputs pending_;
  std::optional<transport::SendHalf> input_;
  std::optional<transport::SendHalf> clip_;
  std::optional<CloseCause> ending_;
  SessionStatus status_;
};

rt::Task<void> abandon(rt::TaskGroup& tasks) {
  tasks.cancel();
  co_await tasks.join();
}

// The service's end of a session that is still being established. A host
// that refuses the session (its user said no, its policy, no hosting, a lease
// it could not accept) makes the service end it with "rejected" or with the
// host's own word; either way the host did not accept it.
CloseCause end_while_establishing(std::string reason) {
  for (std::string_view refusal : {"rejected", "denied", "policy", "not_host", "lease_invalid"}) {
    if (reason == refusal) return CloseCause::rejected();
  }
  return CloseCause::server_ended(std::move(reason));
}

}  // namespace

rt::Task<Result<CloseCause, CoreError>> session(Context& ctx) {
  auto [tx, rx] = rt::unbounded<VIn>();
  rt::TaskGroup tasks(ctx.ex);
  tasks.spawn(feeds::forward(std::move(ctx.commands), tx, [](std::optional<Cmd> c) {
    return VIn(in::Command{std::move(c)});
  }));
  tasks.spawn(feeds::forward(std::move(ctx.signals), tx, [](std::optional<SessionSignal> s) {
    return VIn(in::Signal{std::move(s)});
  }));
  tasks.spawn(feeds::post_result(ctx.connect(), tx, [](Result<transport::SessionHandle, TE> r) {
    return VIn(in::Established{std::move(r)});
  }));

  transport::SessionHandle session;
  std::vector<VIn> held;  // signals closed meanwhile are not news for the loop
  bool signals_open = true;
  while (!session) {
    auto ev = co_await rx.receive();
    if (!ev) {
      co_await abandon(tasks);
      co_return CloseCause::error("canal de la sesión");
    }
    if (auto* e = std::get_if<in::Established>(&*ev)) {
      if (!e->result) {
        co_await abandon(tasks);
        co_return err(CoreError::of_transport(std::move(e->result).error()));
      }
      session = std::move(*e->result);
    } else if (auto* s = std::get_if<in::Signal>(&*ev)) {
      if (!s->signal) {
        signals_open = false;
        co_await abandon(tasks);
        co_return CloseCause::error("ruta de signaling");
      }
      if (auto* end = std::get_if<signal_msg::End>(&*s->signal)) {
        co_await abandon(tasks);
        co_return end_while_establishing(std::move(end->reason));
      }
      if (std::holds_alternative<signal_msg::LeaseRejected>(*s->signal) ||
          std::holds_alternative<signal_msg::RelayError>(*s->signal)) {
        spdlog::debug("signaling durante el establecimiento sid={} other={}", ctx.sid, s->signal->index());
      }
    } else if (auto* c = std::get_if<in::Command>(&*ev)) {
      if (!c->cmd || std::holds_alternative<cmd::Close>(*c->cmd)) {
        co_await abandon(tasks);
        co_return CloseCause::local("user");
      }
      const auto not_active = err(viewer_error(peer::viewer::kNotActive));
      if (auto* i = std::get_if<cmd::Input>(&*c->cmd)) answer(i->reply, not_active);
      if (auto* cl = std::get_if<cmd::Clipboard>(&*c->cmd)) answer(cl->reply, not_active);
      if (auto* f = std::get_if<cmd::SendFile>(&*c->cmd)) answer(f->reply, not_active);
    } else {
      held.push_back(std::move(*ev));
    }
  }
  (void)signals_open;
  auto control = session->take_control();
  if (!control) {
    co_await abandon(tasks);
    co_await transport::Session::close(std::move(session));
    co_return err(CoreError::of_transport(TE::of(TE::Kind::Violation, "sin stream de control")));
  }
  spawn_reader<peer::ControlMsg>(tasks, std::move(control->recv), tx, [](Read<peer::ControlMsg> r) {
    return VIn(in::Control{std::move(r)});
  });
  spawn_video(
      tasks, session, std::move(ctx.sink), ctx.video_loss_timeout_ms,
      [key_tx = tx](std::uint32_t mon) mutable { key_tx.try_send(in::KeyReq{mon}); }, ctx.clock);
  tasks.spawn(feeds::on_transport_closed(session, tx, [](transport::CloseReason r) {
    return VIn(in::TransportClosed{std::move(r)});
  }));
  tasks.spawn(feeds::every<VIn>(ctx.clock, kAlivePeriod, tx, in::Tick{}));
  for (auto& h : held) tx.try_send(std::move(h));

  Loop loop(ctx, std::move(session), std::move(control->send), tx, rx, tasks);
  co_return co_await loop.run();
}

rt::Task<CloseCause> run(Context ctx, rt::WatchSender<std::optional<CloseCause>> closed) {
  auto result = co_await session(ctx);
  CloseCause cause;
  if (result) {
    cause = std::move(*result);
  } else if (result.error().kind == CoreError::Kind::Transport) {
    cause = CloseCause::transport(text(result.error()));
  } else {
    cause = CloseCause::error(text(result.error()));
  }
  // A session the service ended, or one the host refused (which the
  // service already knows), is not reported back.
  if (cause.kind != CloseCause::Kind::ServerEnded && cause.kind != CloseCause::Kind::Rejected && ctx.services) {
    const char* reason = "ended";
    if (cause.kind == CloseCause::Kind::Local) reason = "user";
    if (cause.kind == CloseCause::Kind::Transport || cause.kind == CloseCause::Kind::Error) reason = "error";
    auto sent = co_await ctx.services->session_end(ctx.sid, reason);
    if (!sent) spdlog::debug("SESSION_END sid={} err={}", ctx.sid, sent.error());
  }
  if (ctx.probe) ctx.probe->detach();
  spdlog::info("sesión de visor cerrada sid={} cause={}", ctx.sid, to_string(cause));
  publish_closed(ctx.services, ctx.sid, cause);
  closed.send(cause);
  co_return cause;
}

}  // namespace viewer

Result<void, CoreError> ViewerHandle::select_monitor(std::uint32_t mon) {
  if (!cmd_.try_send(viewer::cmd::SelectMonitor{mon})) return err(CoreError::of(CoreError::Kind::CoreStopped));
  return {};
}

Result<void, CoreError> ViewerHandle::password(peer::Password pw) {
  if (!cmd_.try_send(viewer::cmd::Password{std::move(pw)})) return err(CoreError::of(CoreError::Kind::CoreStopped));
  return {};
}

rt::Task<Result<void, CoreError>> ViewerHandle::send_input(peer::InputMsg msg) {
  auto [tx, rx] = rt::oneshot<Result<void, CoreError>>();
  auto reply = std::make_shared<viewer::Reply>(std::move(tx));
  if (!cmd_.try_send(viewer::cmd::Input{std::move(msg), std::move(reply)})) {
    co_return err(CoreError::of(CoreError::Kind::CoreStopped));
  }
  auto r = co_await rx.receive();
  if (!r) co_return err(CoreError::of(CoreError::Kind::CoreStopped));
  co_return std::move(*r);
}

rt::Task<Result<void, CoreError>> ViewerHandle::send_clipboard(std::string text) {
  auto [tx, rx] = rt::oneshot<Result<void, CoreError>>();
  auto reply = std::make_shared<viewer::Reply>(std::move(tx));
  if (!cmd_.try_send(viewer::cmd::Clipboard{std::move(text), std::move(reply)})) {
    co_return err(CoreError::of(CoreError::Kind::CoreStopped));
  }
  auto r = co_await rx.receive();
  if (!r) co_return err(CoreError::of(CoreError::Kind::CoreStopped));
  co_return std::move(*r);
}

rt::Task<Result<FileTransfer, CoreError>> ViewerHandle::send_file(std::filesystem::path path) {
  // A session that has ended answers so, before any file is touched.
  if (auto cause = ended()) co_return err(CoreError::session_ended(std::move(*cause)));
  auto preparing = rt::run_blocking(blocking_, [path = std::move(path)] {
    return std::optional<Result<PreparedSend, FileError>>(files::prepare(path));
  });
  auto opened = co_await std::move(preparing);
  auto& prepared = *opened;
  if (!prepared) co_return err(CoreError::of_file(std::move(prepared).error()));
  auto [tx, rx] = rt::oneshot<Result<void, CoreError>>();
  auto reply = std::make_shared<viewer::Reply>(std::move(tx));
  auto job = std::make_shared<SendJob>(std::move(prepared->job));
  if (!cmd_.try_send(viewer::cmd::SendFile{std::move(job), std::move(reply)})) {
    if (auto cause = ended()) co_return err(CoreError::session_ended(std::move(*cause)));
    co_return err(CoreError::of(CoreError::Kind::CoreStopped));
  }
  auto receiving = rx.receive();
  auto r = co_await std::move(receiving);
  if (!r) {
    if (auto cause = ended()) co_return err(CoreError::session_ended(std::move(*cause)));
    co_return err(CoreError::of(CoreError::Kind::CoreStopped));
  }
  if (!*r) co_return err(std::move(*r).error());
  co_return std::move(prepared->transfer);
}

std::optional<CloseCause> ViewerHandle::ended() { return closed_.borrow(); }

rt::Task<CloseCause> ViewerHandle::wait_closed() {
  for (;;) {
    if (auto c = closed_.borrow()) co_return *c;
    if (!co_await closed_.changed()) co_return CloseCause::error("canal de la sesión");
  }
}

ViewerStart make_viewer(std::string sid, rt::Executor blocking, rt::ClockHandle clock) {
  auto [cmd_tx, cmd_rx] = rt::unbounded<viewer::Cmd>();
  auto [closed_tx, closed_rx] = rt::watch<std::optional<CloseCause>>(std::nullopt);
  auto clip = std::make_shared<ClipInbox>();
  auto probe = std::make_shared<LinkProbe>(std::move(clock));
  ViewerHandle handle(sid, std::move(cmd_tx), std::move(closed_rx), probe, clip, std::move(blocking));
  return ViewerStart{std::move(handle), std::move(cmd_rx), std::move(closed_tx), clip, probe};
}

}  // namespace varko::core
