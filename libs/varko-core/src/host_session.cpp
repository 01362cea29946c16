#include "varko/core/host_session.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "file_routes.hpp"
#include "session_feeds.hpp"
#include "video_restarts.hpp"
#include "varko/core/background_store.hpp"
#include "varko/core/clip_writer.hpp"
#include "varko/core/file_gate.hpp"
#include "varko/core/liveness.hpp"
#include "varko/core/stream_io.hpp"
#include "varko/core/video_send.hpp"
#include "varko/peer/host.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/rt/task_group.hpp"

namespace varko::core::host {
namespace {

using namespace std::chrono_literals;
using peer::host::HostSession;
using transport::StreamChannel;
using TE = transport::TransportError;

constexpr auto kAlivePeriod = 20s;
constexpr auto kTickPeriod = 1s;
constexpr auto kClipPeriod = 500ms;

// The events of the host loop's one channel.
namespace in {
struct Established {
  Result<transport::SessionHandle, TE> result;
};
struct Control {
  Read<peer::ControlMsg> read;
};
struct Input {
  Read<peer::InputMsg> read;
};
struct Clip {
  Read<peer::ClipMsg> read;
};
struct File {
  Read<peer::FileMsg> read;
  std::uint32_t stream = 0;
  std::shared_ptr<FilePermit> permit;  // a message's share of the file budget
};
struct FileIo {
  file_recv::FileIo io;  // an answer of the store thread
};
struct Stream {
  StreamChannel channel;
  transport::ChannelStream stream;
};
struct Auth {
  Result<peer::AuthOutcome, std::string> result;
};
struct GuardClosed {
  Verdict verdict;
};
struct TransportClosed {
  transport::CloseReason reason;
};
struct Signal {
  std::optional<SessionSignal> signal;  // none: the router's channel closed
};
struct End {
  bool requested = false;  // false: the end channel closed without a request
};
struct Decided {
  std::optional<Decision> decision;  // none: refused by silence (time-out, or no answer will come)
};
struct VideoEnded {
  std::uint64_t run = 0;  // which start of the video
  SourceEnd end;
};
enum class Timer : std::uint8_t { Tick, Alive, Clipboard, Video };
}  // namespace in

using HostIn = std::variant<in::Established, in::Control, in::Input, in::Clip, in::File, in::Stream, in::Auth,
                            in::GuardClosed, in::TransportClosed, in::Signal, in::End, in::Timer, in::FileIo,
                            in::Decided, in::VideoEnded>;

// The reader of one file stream: each decoded message first takes its cost
// from the file budget (reading nothing more meanwhile), then goes to the
// loop with its permit.
rt::Task<void> read_file_stream(transport::RecvHalf recv, rt::Sender<HostIn> out, std::shared_ptr<FileGate> gate,
                                std::uint32_t n) {
  std::array<std::uint8_t, kReadBuffer> buf;
  peer::StreamDecoder<peer::FileMsg> decoder;
  for (;;) {
    for (;;) {
      auto next = decoder.next_msg();
      if (!next) {
        out.try_send(HostIn(in::File{Read<peer::FileMsg>(ReadFailed{error_text(next.error())}), n, {}}));
        co_return;
      }
      if (!*next) break;
      auto acquiring = gate->acquire(gate->cost(**next));
      FilePermit permit = co_await std::move(acquiring);
      HostIn ev(in::File{Read<peer::FileMsg>(ReadMessage<peer::FileMsg>{std::move(**next)}), n,
                         std::make_shared<FilePermit>(std::move(permit))});
      if (!out.try_send(std::move(ev))) co_return;
    }
    auto reading = recv.read(buf);
    auto got = co_await std::move(reading);
    if (!got || *got == 0) {
      out.try_send(HostIn(in::File{Read<peer::FileMsg>(ReadEnded{}), n, {}}));
      co_return;
    }
    decoder.push(ByteView(buf.data(), *got));
  }
}

CloseCause cause_of(const Verdict& v) {
  switch (v.kind) {
    case Verdict::Kind::Expired: return CloseCause::lease_expired();
    case Verdict::Kind::AbsExpired: return CloseCause::duration();
    case Verdict::Kind::Closed: break;
  }
  return CloseCause::server_ended(v.reason);
}

const char* close_reason_of(const Verdict& v) {
  switch (v.kind) {
    case Verdict::Kind::Expired: return "lease";
    case Verdict::Kind::AbsExpired: return "duration";
    case Verdict::Kind::Closed: break;
  }
  return "ended";
}

std::string intent_text(peer::Intent i) { return std::string(peer::wire_name(i)); }

// Accepts the viewer's streams until the connection ends. A stream whose
// label does not come in time is refused on its own; accepting goes on.
rt::Task<void> accept_streams(transport::SessionHandle session, rt::Sender<HostIn> out, std::string sid) {
  for (;;) {
    auto accepted = co_await session->accept();
    if (!accepted) {
      if (accepted.error().kind == TE::Kind::Timeout) {
        spdlog::debug("stream sin etiqueta rechazado sid={}", sid);
        continue;
      }
      co_return;
    }
    if (!out.try_send(in::Stream{accepted->first, std::move(accepted->second)})) co_return;
  }
}

// One attempt of the password guard as a job on the blocking pool; the
// answer goes to the loop's channel (a loop that is gone drops it) and the
// password is wiped when the job ends.
void check_password(PasswordGuardHandle guard, rt::Executor blocking, peer::Password password, std::uint64_t now,
                    rt::Sender<HostIn> out) {
  auto pw = std::make_shared<peer::Password>(std::move(password));
  boost::asio::post(blocking, [guard = std::move(guard), pw = std::move(pw), now, out = std::move(out)]() mutable {
    auto r = guard->attempt(*pw, now);
    pw.reset();
    if (r) {
      out.try_send(in::Auth{std::move(*r)});
    } else {
      out.try_send(in::Auth{err(error_text(r.error()))});
    }
  });
}

// Posts the video timer's event once `at` has come.
rt::Task<void> wake_at(rt::ClockHandle clock, rt::Instant at, rt::Sender<HostIn> out) {
  co_await clock->sleep_until(at);
  out.try_send(in::Timer::Video);
}

class Loop {
 public:
  Loop(Context& ctx, peer::SessionPolicy policy, transport::SessionHandle session, transport::SendHalf control,
       rt::Sender<HostIn> tx, rt::Receiver<HostIn>& rx, rt::TaskGroup& tasks, HostSession machine,
       peer::host::Outputs first, std::shared_ptr<FileGate> gate, bool view_only)
      : ctx_(ctx), policy_(std::move(policy)), session_(std::move(session)), control_(std::move(control)),
        tx_(std::move(tx)), rx_(rx), tasks_(tasks), machine_(std::move(machine)), pending_(std::move(first)),
        gate_(std::move(gate)), view_only_(view_only) {}

  rt::Task<CloseCause> run() {
    for (;;) {
      if (auto cause = co_await perform()) {
        co_await teardown();
        co_return *cause;
      }
      align_video();
      auto ev = co_await rx_.receive();
      if (!ev) {
        // Every feeder is gone: nothing can end the session any more but us.
        co_await teardown();
        co_return CloseCause::error("canal de la sesión");
      }
      if (auto cause = co_await handle(std::move(*ev))) {
        co_await teardown();
        co_return *cause;
      }
    }
  }

 private:
  // One event; a cause when it ended the session (the bye already flushed).
  rt::Task<std::optional<CloseCause>> handle(HostIn ev) {
    if (auto* g = std::get_if<in::GuardClosed>(&ev)) {
      auto outs = machine_.close(close_reason_of(g->verdict));
      for (auto& o : outs) {
        if (auto* s = std::get_if<peer::host::SendControl>(&o)) co_await send_control(s->msg);
      }
      co_await feeds::flush_bye(control_, *session_);
      co_return cause_of(g->verdict);
    }
    if (auto* t = std::get_if<in::TransportClosed>(&ev)) {
      (void)machine_.close("ended");
      if (t->reason.kind == transport::CloseReason::Kind::Normal) co_return CloseCause::peer_closed("closed");
      co_return CloseCause::transport(feeds::debug_form(t->reason));
    }
    if (auto* e = std::get_if<in::End>(&ev)) {
      if (e->requested) pending_ = machine_.close("local");
      co_return std::nullopt;
    }
    if (auto* s = std::get_if<in::Signal>(&ev)) {
      if (s->signal) on_signal(std::move(*s->signal));
      co_return std::nullopt;
    }
    if (auto* t = std::get_if<in::Timer>(&ev)) {
      co_await on_timer(*t);
      co_return std::nullopt;
    }
    if (auto* c = std::get_if<in::Control>(&ev)) {
      if (auto* m = std::get_if<ReadMessage<peer::ControlMsg>>(&c->read)) {
        if (std::holds_alternative<peer::MonSelect>(m->msg)) restarts_.asked();
        pending_ = machine_.on_control(std::move(m->msg));
      } else if (auto* f = std::get_if<ReadFailed>(&c->read)) {
        spdlog::warn("control sid={} err={}", ctx_.sid, f->text);
        pending_ = machine_.close("protocol");
      } else {
        (void)machine_.close("ended");
        co_return co_await feeds::control_ended(*session_);
      }
      co_return std::nullopt;
    }
    if (auto* i = std::get_if<in::Input>(&ev)) {
      if (auto* m = std::get_if<ReadMessage<peer::InputMsg>>(&i->read)) {
        auto r = machine_.on_input(m->msg);
        if (r) {
          pending_ = std::move(*r);
        } else {
          spdlog::warn("input sid={} err={}", ctx_.sid, r.error());
        }
      } else if (std::holds_alternative<ReadFailed>(i->read)) {
        pending_ = machine_.close("protocol");
      }
      co_return std::nullopt;
    }
    if (auto* c = std::get_if<in::Clip>(&ev)) {
      if (auto* m = std::get_if<ReadMessage<peer::ClipMsg>>(&c->read)) {
        auto r = machine_.on_clip(std::get<peer::ClipText>(m->msg).s);
        if (r) {
          pending_ = std::move(*r);
        } else {
          spdlog::warn("portapapeles sid={} err={}", ctx_.sid, r.error());
        }
      } else if (std::holds_alternative<ReadFailed>(c->read)) {
        pending_ = machine_.close("protocol");
      }
      co_return std::nullopt;
    }
    if (auto* f = std::get_if<in::File>(&ev)) {
      on_file(std::move(*f));
      co_return std::nullopt;
    }
    if (auto* io = std::get_if<in::FileIo>(&ev)) {
      pending_ = file_recv::apply(machine_, std::move(io->io));
      co_return std::nullopt;
    }
    if (auto* v = std::get_if<in::VideoEnded>(&ev)) {
      on_video_ended(std::move(*v));
      co_return std::nullopt;
    }
    if (auto* s = std::get_if<in::Stream>(&ev)) {
      on_stream(std::move(*s));
      co_return std::nullopt;
    }
    if (auto* a = std::get_if<in::Auth>(&ev)) {
      if (a->result) {
        pending_ = machine_.on_auth_outcome(*a->result);
      } else {
        spdlog::warn("contraseña sid={} err={}", ctx_.sid, a->result.error());
        pending_ = machine_.on_auth_error();
      }
      co_return std::nullopt;
    }
    co_return std::nullopt;
  }

  void on_signal(SessionSignal s) {
    if (auto* r = std::get_if<signal_msg::Renew>(&s)) {
      auto policy = peer::SessionPolicy::from_lease(r->lease, ctx_.own_dev_id);
      if (!policy) {
        spdlog::warn("renovación no aplicable sid={} err={}", ctx_.sid, policy.error());
        return;
      }
      // A session its person let in to watch only keeps watching, whatever
      // the renewed lease grants.
      if (view_only_) {
        if (policy->intent == peer::Intent::File) {
          spdlog::warn("renovación no aplicable sid={} err={}", ctx_.sid, "la renovación no admite sólo ver");
          return;
        }
        policy->intent = peer::Intent::View;
      }
      auto outs = machine_.renew(*policy);
      if (!outs) {
        spdlog::warn("renovación no aplicable sid={} err={}", ctx_.sid, outs.error());
        return;
      }
      policy_ = *policy;
      pending_ = std::move(*outs);
      publish_active();
    } else if (auto* w = std::get_if<signal_msg::Warn>(&s)) {
      if (machine_.state() == peer::host::State::Active) {
        status_.ends_in_s = w->ends_in_s;
        publish();
      }
    } else if (auto* e = std::get_if<signal_msg::End>(&s)) {
      spdlog::debug("SESSION_END sid={} reason={}", ctx_.sid, e->reason);
    } else if (auto* l = std::get_if<signal_msg::LeaseRejected>(&s)) {
      spdlog::warn("LEASE_RENEW rechazado sid={} err={}", ctx_.sid, l->error);
    } else if (auto* x = std::get_if<signal_msg::RelayError>(&s)) {
      spdlog::debug("error de relay sid={} code={}", ctx_.sid, x->code);
    }
  }

  rt::Task<void> on_timer(in::Timer t) {
    switch (t) {
      case in::Timer::Tick: pending_ = machine_.tick(ctx_.signed_now()); break;
      case in::Timer::Alive: alive(ctx_.services.get(), ctx_.sid, *session_); break;
      case in::Timer::Video:
        if (wake_ && ctx_.clock->now() >= *wake_) wake_.reset();
        break;
      case in::Timer::Clipboard: {
        if (!clip_send_) break;
        auto polled = machine_.poll_clipboard();
        if (!polled) {
          spdlog::debug("portapapeles sid={} err={}", ctx_.sid, polled.error());
          break;
        }
        if (!*polled) break;
        const peer::ClipMsg msg(peer::ClipText{std::move(**polled)});
        auto w = co_await write_msg(*clip_send_, msg, *ctx_.clock);
        if (!w) {
          spdlog::debug("portapapeles sid={} err={}", ctx_.sid, w.error());
          clip_send_.reset();  // one clipboard stream per connection: polling ends here
        }
        break;
      }
    }
  }

  void on_stream(in::Stream s) {
    switch (s.channel) {
      case StreamChannel::Input:
        spawn_reader<peer::InputMsg>(tasks_, std::move(s.stream.recv), tx_,
                                     [](Read<peer::InputMsg> r) { return HostIn(in::Input{std::move(r)}); });
        break;
      case StreamChannel::Clipboard:
        clip_send_ = std::move(s.stream.send);
        spawn_reader<peer::ClipMsg>(tasks_, std::move(s.stream.recv), tx_,
                                    [](Read<peer::ClipMsg> r) { return HostIn(in::Clip{std::move(r)}); });
        if (!clip_timer_) {
          clip_timer_ = true;
          tasks_.spawn(feeds::every<HostIn>(ctx_.clock, kClipPeriod, tx_, in::Timer::Clipboard));
        }
        break;
      case StreamChannel::File: {
        const std::uint32_t n = next_stream_++;
        file_sends_.emplace(n, std::move(s.stream.send));
        tasks_.spawn(read_file_stream(std::move(s.stream.recv), tx_, gate_, n));
        break;
      }
      case StreamChannel::Control: break;  // the transport never hands out a second one
    }
  }

  void on_file(in::File f) {
    if (auto* m = std::get_if<ReadMessage<peer::FileMsg>>(&f.read)) {
      routes_.from_viewer(m->msg, f.stream);
      routes_.handled(m->msg);
      FilePermit permit = f.permit ? std::move(*f.permit) : FilePermit{};
      auto r = gate_->deliver(std::move(permit), std::move(m->msg), machine_);
      if (r) {
        pending_ = std::move(*r);
      } else {
        spdlog::warn("archivo sid={} err={}", ctx_.sid, r.error());
      }
    } else if (std::holds_alternative<ReadFailed>(f.read)) {
      pending_ = machine_.close("protocol");
    } else {
      file_sends_.erase(f.stream);
      for (const auto& tid : routes_.stream_ended(f.stream)) {
        auto r = machine_.on_file(peer::FileMsg(peer::Close{tid, false, "gone"}));
        if (r) pending_.insert(pending_.end(), r->begin(), r->end());
      }
    }
  }

  rt::Task<void> send_control(const peer::ControlMsg& msg) {
    auto w = co_await write_msg(control_, msg, *ctx_.clock);
    if (!w) spdlog::debug("control sid={} err={}", ctx_.sid, w.error());
  }

  // The pending outputs in order; a cause when one of them ended the session.
  rt::Task<std::optional<CloseCause>> perform() {
    while (!pending_.empty()) {
      auto outs = std::exchange(pending_, {});
      for (auto& o : outs) {
        if (auto* s = std::get_if<peer::host::SendControl>(&o)) {
          co_await send_control(s->msg);
        } else if (auto* f = std::get_if<peer::host::SendFile>(&o)) {
          co_await send_file(f->msg);
        } else if (auto* c = std::get_if<peer::host::CheckPassword>(&o)) {
          check(std::move(c->password));
        } else if (auto* k = std::get_if<peer::host::RequestKeyframe>(&o)) {
          request_keyframe(k->mon);
        } else if (auto* r = std::get_if<peer::host::Report>(&o)) {
          if (std::holds_alternative<peer::host::event::Authorized>(r->event)) {
            publish_active();
          } else {
            spdlog::info("host sid={} event={}", ctx_.sid, r->event.index());
          }
        } else if (auto* e = std::get_if<peer::host::Ended>(&o)) {
          co_await feeds::flush_bye(control_, *session_);
          co_return output_cause(e->reason);
        }
      }
    }
    routes_.settle();
    co_return std::nullopt;
  }

  rt::Task<void> send_file(const peer::FileMsg& msg) {
    const peer::Tid tid = std::visit([](const auto& m) { return m.tid; }, msg);
    const auto route = routes_.route(tid);
    if (!route) co_return;
    routes_.answered(msg);
    auto send = file_sends_.find(*route);
    if (send == file_sends_.end()) co_return;
    auto w = co_await write_msg(send->second, msg, *ctx_.clock);
    if (!w) spdlog::debug("archivo sid={} err={}", ctx_.sid, w.error());
  }

  void check(peer::Password password) {
    if (!ctx_.config.password) {
      { peer::Password wiped = std::move(password); }
      tx_.try_send(in::Auth{peer::AuthOutcome(peer::outcome::Unavailable{})});
      return;
    }
    check_password(ctx_.config.password, ctx_.blocking, std::move(password), ctx_.signed_now(), tx_);
  }

  void request_keyframe(std::uint32_t mon) {
    if (!video_) {
      // A video that was given up tries again when the viewer asks for it.
      if (restarts_.given_up() && wanted_monitor() == mon && key_gate_.admit(ctx_.clock->now())) restarts_.asked();
      return;
    }
    if (video_->mon != mon || !video_->requester) return;
    if (!key_gate_.admit(ctx_.clock->now())) return;
    spdlog::debug("fotograma clave pedido por el visor sid={} mon={}", ctx_.sid, mon);
    (**video_->requester)();
  }

  std::optional<std::uint32_t> wanted_monitor() const {
    if (machine_.state() != peer::host::State::Active || machine_.policy().intent == peer::Intent::File) {
      return std::nullopt;
    }
    auto sel = machine_.selected();
    if (!sel) return std::nullopt;
    const auto& exposed = machine_.exposed();
    if (std::none_of(exposed.begin(), exposed.end(), [&](const peer::Monitor& m) { return m.id == *sel; })) {
      return std::nullopt;
    }
    return sel;
  }

  // Stopped senders are kept until their tasks have unwound, so that the
  // teardown can wait for them; those that have are dropped here.
  void stop_video() {
    if (!video_) return;
    video_->sender->cancel();
    std::erase_if(stopped_, [](const std::unique_ptr<rt::TaskGroup>& g) { return g->running() == 0; });
    stopped_.push_back(std::move(video_->sender));
    video_.reset();
  }

  void align_video() {
    const auto want = wanted_monitor();
    if (video_ && want && video_->mon == *want) return;
    stop_video();
    if (!want) return;
    const auto at = restarts_.next_start();
    if (!at) return;  // given up until the viewer asks again
    const auto now = ctx_.clock->now();
    if (now < *at) {
      if (!wake_ || *wake_ > *at) {
        wake_ = *at;
        tasks_.spawn(wake_at(ctx_.clock, *at, tx_));
      }
      return;
    }
    restarts_.started(now);
    auto& counter = counters_[*want];
    if (!counter) counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto& exposed = machine_.exposed();
    const auto monitor = std::find_if(exposed.begin(), exposed.end(), [&](const peer::Monitor& m) { return m.id == *want; });
    const std::uint64_t run = ++video_runs_;
    auto on_end = [out = tx_, run](SourceEnd end) mutable { out.try_send(in::VideoEnded{run, std::move(end)}); };
    auto started =
        start_video(ctx_.ex, *ctx_.config.factory, *monitor, session_, ctx_.guard, counter, ctx_.clock, on_end);
    if (!started) {
      spdlog::warn("no se pudo abrir el vídeo sid={} err={}", ctx_.sid, started.error());
      return;
    }
    video_ = std::move(*started);
    frames_at_start_ = counter->load();
  }

  // The running video's source stopped by itself: it starts again after a
  // back-off, or, when it keeps stopping without a frame, waits for the
  // viewer to ask for video again.
  void on_video_ended(in::VideoEnded v) {
    if (!video_ || v.run != video_runs_) return;
    const std::uint32_t mon = video_->mon;
    const bool delivered = counters_[mon]->load() > frames_at_start_;
    stop_video();
    const std::string why = v.end.error ? core::text(*v.end.error) : std::string("la fuente terminó");
    if (restarts_.ended(ctx_.clock->now(), delivered)) {
      spdlog::warn("el vídeo se detuvo; vuelve cuando el visor lo pida sid={} mon={} intentos={} err={}", ctx_.sid,
                   mon, restarts_.failures(), why);
    } else {
      spdlog::info("la fuente de vídeo se detuvo; se reabre sid={} mon={} intentos={} err={}", ctx_.sid, mon,
                   restarts_.failures(), why);
    }
  }

  void publish_active() {
    status_.phase = SessionStatus::Phase::Active;
    status_.intent = intent_text(machine_.policy().intent);
    status_.monitors = machine_.exposed();
    status_.path = path_of(*session_);
    // The rights as the ready message grants them.
    const auto& p = machine_.policy();
    status_.file_mb = p.file_mb;
    status_.abs_exp = p.abs_exp;
    status_.wm = p.wm;
    status_.clipboard = p.intent == peer::Intent::Control && p.clipboard;
    status_.sas = machine_.negotiated() && machine_.negotiated()->has(peer::kCapSas);
    status_.peer_os = machine_.negotiated() ? machine_.negotiated()->peer_os : std::nullopt;
    publish();
  }

  void publish() { core::publish(ctx_.services, ctx_.sid, status_); }

  rt::Task<void> teardown() {
    (void)machine_.close("ended");
    stop_video();
    tasks_.cancel();
    co_await tasks_.join();
    for (auto& v : stopped_) co_await v->join();
    stopped_.clear();
    clip_send_.reset();
    file_sends_.clear();
    { HostSession dropped = std::move(machine_); }
    control_ = {};
    co_await transport::Session::close(std::move(session_));
  }

  Context& ctx_;
  peer::SessionPolicy policy_;
  transport::SessionHandle session_;
  transport::SendHalf control_;
  rt::Sender<HostIn> tx_;
  rt::Receiver<HostIn>& rx_;
  rt::TaskGroup& tasks_;
  HostSession machine_;
  peer::host::Outputs pending_;
  SessionStatus status_;
  std::optional<transport::SendHalf> clip_send_;
  bool clip_timer_ = false;
  std::map<std::uint32_t, transport::SendHalf> file_sends_;
  std::uint32_t next_stream_ = 0;
  FileRoutes routes_;
  std::shared_ptr<FileGate> gate_;
  std::optional<RunningVideo> video_;
  std::uint64_t video_runs_ = 0;      // starts so far; the running video is the last
  std::uint64_t frames_at_start_ = 0;  // its monitor's frame count when it started
  VideoRestarts restarts_;
  std::optional<rt::Instant> wake_;  // the video timer's pending event
  std::vector<std::unique_ptr<rt::TaskGroup>> stopped_;
  KeyGate key_gate_;
  std::map<std::uint32_t, FrameCounter> counters_;
  bool view_only_ = false;  // accepted to watch only: renewals stay so
};

// Stops and waits for every task of the set-up, then closes a session that
// was made.
rt::Task<void> abandon(rt::TaskGroup& tasks, transport::SessionHandle session) {
  tasks.cancel();
  co_await tasks.join();
  if (session) co_await transport::Session::close(std::move(session));
}

// Refuses the session to the service; the answer's own failure changes
// nothing, the session ends refused either way.
rt::Task<CloseCause> refuse(Context& ctx, const char* reason) {
  if (ctx.services) (void)co_await ctx.services->authz_result(ctx.sid, false, reason);
  co_return CloseCause::rejected();
}

// The person's answer, or none once `wait` has passed (or when no answer can
// come any more).
rt::Task<void> await_decision(rt::OneShotReceiver<Decision> decision, rt::ClockHandle clock, rt::Duration wait,
                              rt::Sender<HostIn> out) {
  auto answer = co_await rt::with_timeout(*clock, wait, decision.receive());
  out.try_send(HostIn(in::Decided{answer ? *answer : std::nullopt}));
}

}  // namespace

rt::Task<Result<CloseCause, CoreError>> session(Context& ctx) {
  auto policy = peer::SessionPolicy::from_lease(ctx.lease, ctx.own_dev_id);
  if (!policy) {
    spdlog::warn("lease no aplicable sid={} err={}", ctx.sid, policy.error());
    co_return co_await refuse(ctx, "policy");
  }

  auto [tx, rx] = rt::unbounded<HostIn>();
  rt::TaskGroup tasks(ctx.ex);
  tasks.spawn(feeds::on_guard_closed(ctx.guard, tx, [](Verdict v) { return HostIn(in::GuardClosed{std::move(v)}); }));
  tasks.spawn(feeds::forward(std::move(ctx.end_requests), tx, [](std::optional<EndRequest> r) {
    return HostIn(in::End{r.has_value()});
  }));
  // Signals that come before the loop runs wait for it.
  tasks.spawn(feeds::forward(std::move(ctx.signals), tx, [](std::optional<SessionSignal> s) {
    return HostIn(in::Signal{std::move(s)});
  }));
  std::vector<HostIn> held;

  // The person's answer, racing an end request and the lease guard.
  bool view_only = false;
  if (ctx.decision) {
    rt::TaskGroup asking(ctx.ex);
    asking.spawn(await_decision(std::move(*ctx.decision), ctx.clock, ctx.approval_wait, tx));
    ctx.decision.reset();
    std::optional<std::optional<Decision>> decided;
    std::optional<CloseCause> ended;
    while (!decided && !ended) {
      auto ev = co_await rx.receive();
      if (!ev) {
        ended = CloseCause::error("canal de la sesión");
      } else if (auto* d = std::get_if<in::Decided>(&*ev)) {
        decided = d->decision;
      } else if (auto* g = std::get_if<in::GuardClosed>(&*ev)) {
        ended = cause_of(g->verdict);
      } else if (auto* end = std::get_if<in::End>(&*ev)) {
        if (end->requested) decided = std::optional<Decision>();
      } else {
        held.push_back(std::move(*ev));
      }
    }
    // The answer's receiver goes with its task: a late answer finds no
    // session waiting for it.
    asking.cancel();
    co_await asking.join();
    if (ended) {
      co_await abandon(tasks, nullptr);
      co_return *ended;
    }
    const std::optional<Decision> d = *decided;
    if (!d || *d == Decision::Refuse || (*d == Decision::ViewOnly && policy->intent == peer::Intent::File)) {
      co_await abandon(tasks, nullptr);
      co_return co_await refuse(ctx, "denied");
    }
    if (*d == Decision::ViewOnly) {
      policy->intent = peer::Intent::View;
      view_only = true;
    }
    // Someone approved it: the access password is not asked as well.
    if (policy->authz == peer::Authz::Password) policy->authz = peer::Authz::Manual;
  } else if (policy->authz == peer::Authz::Password && ctx.password_view_only) {
    if (policy->intent == peer::Intent::File) {
      co_await abandon(tasks, nullptr);
      co_return co_await refuse(ctx, "denied");
    }
    policy->intent = peer::Intent::View;
    view_only = true;
  }

  if (ctx.services) {
    auto allowed = co_await ctx.services->authz_result(ctx.sid, true, "");
    if (!allowed) {
      co_await abandon(tasks, nullptr);
      co_return err(CoreError::wrapping(CoreError::Kind::Signal, std::move(allowed).error()));
    }
  }
  SessionStatus establishing;
  establishing.intent = intent_text(policy->intent);
  publish(ctx.services, ctx.sid, establishing);

  // Establishment, racing the lease guard and an end request.
  tasks.spawn(feeds::post_result(ctx.connect(), tx, [](Result<transport::SessionHandle, TE> r) {
    return HostIn(in::Established{std::move(r)});
  }));
  transport::SessionHandle session;
  while (!session) {
    auto ev = co_await rx.receive();
    if (!ev) {
      co_await abandon(tasks, nullptr);
      co_return CloseCause::error("canal de la sesión");
    }
    if (auto* e = std::get_if<in::Established>(&*ev)) {
      if (!e->result) {
        co_await abandon(tasks, nullptr);
        co_return err(CoreError::of_transport(std::move(e->result).error()));
      }
      session = std::move(*e->result);
    } else if (auto* g = std::get_if<in::GuardClosed>(&*ev)) {
      co_await abandon(tasks, nullptr);
      co_return cause_of(g->verdict);
    } else if (auto* end = std::get_if<in::End>(&*ev)) {
      if (end->requested) {
        co_await abandon(tasks, nullptr);
        co_return CloseCause::local("local");
      }
    } else {
      held.push_back(std::move(*ev));
    }
  }
  auto control = session->take_control();
  if (!control) {
    co_await abandon(tasks, std::move(session));
    co_return err(CoreError::of_transport(TE::of(TE::Kind::Violation, "sin stream de control")));
  }

  spawn_reader<peer::ControlMsg>(tasks, std::move(control->recv), tx, [](Read<peer::ControlMsg> r) {
    return HostIn(in::Control{std::move(r)});
  });
  tasks.spawn(accept_streams(session, tx, ctx.sid));

  // The platform; when it cannot be opened, the connection and everything
  // started for it end now rather than when the peer gives up.
  // The factory may wait for its desktop (the agent's helper answers within
  // seconds): not on a runtime thread.
  // Named, not a lambda made inside the co_await: GCC 12 destroys such a
  // lambda's captures twice (here, a reference to the factory it never took).
  auto open_platform = [factory = ctx.config.factory] {
    return std::optional<Result<peer::Platform, std::string>>(factory->platform());
  };
  auto opening = rt::run_blocking(ctx.blocking, std::move(open_platform));
  auto opened = co_await std::move(opening);
  auto& platform = *opened;
  if (!platform) {
    co_await abandon(tasks, std::move(session));
    co_return err(CoreError::of_sink(peer::SinkError{std::move(platform).error()}));
  }

  tasks.spawn(feeds::on_transport_closed(session, tx, [](transport::CloseReason r) {
    return HostIn(in::TransportClosed{std::move(r)});
  }));
  tasks.spawn(feeds::every<HostIn>(ctx.clock, kTickPeriod, tx, in::Timer::Tick));
  tasks.spawn(feeds::every<HostIn>(ctx.clock, kAlivePeriod, tx, in::Timer::Alive));
  for (auto& h : held) tx.try_send(std::move(h));

  // Received files go through the session's file budget to a store thread
  // of their own; its answers come back as events of this loop.
  auto gate = std::make_shared<FileGate>(FileGate::kSessionBudget);
  platform->files = gate->store(std::move(platform->files), [out = tx](file_recv::FileIo io) mutable {
    out.try_send(HostIn(in::FileIo{std::move(io)}));
  });
  // Clipboard writes wait on the desktop (another program, the X server):
  // a task of the session does them.
  platform->clipboard = clip_writer(std::move(platform->clipboard), tasks, ctx.clock, ctx.sid);
  auto [machine, first] = HostSession::create(*policy, ctx.build, std::move(*platform));
  Loop loop(ctx, *policy, std::move(session), std::move(control->send), tx, rx, tasks, std::move(machine),
            std::move(first), std::move(gate), view_only);
  co_return co_await loop.run();
}

rt::Task<CloseCause> run(Context ctx) {
  auto result = co_await session(ctx);
  CloseCause cause;
  if (result) {
    cause = std::move(*result);
  } else if (result.error().kind == CoreError::Kind::Transport) {
    cause = CloseCause::transport(text(result.error()));
  } else {
    cause = CloseCause::error(text(result.error()));
  }
  if (cause.kind != CloseCause::Kind::ServerEnded && cause.kind != CloseCause::Kind::Rejected && ctx.services) {
    const bool failed = cause.kind == CloseCause::Kind::Transport || cause.kind == CloseCause::Kind::Error;
    auto sent = co_await ctx.services->session_end(ctx.sid, failed ? "error" : "ended");
    if (!sent) spdlog::debug("SESSION_END sid={} err={}", ctx.sid, sent.error());
  }
  ctx.guard->end("local");
  spdlog::info("sesión de host cerrada sid={} cause={}", ctx.sid, to_string(cause));
  publish_closed(ctx.services, ctx.sid, cause);
  co_return cause;
}

}  // namespace varko::core::host
