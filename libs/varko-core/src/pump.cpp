// The signalling pump of a Core.
#include <spdlog/spdlog.h>

#include "core_inner.hpp"

namespace varko::core {
namespace {

constexpr std::chrono::seconds kTick{5};
constexpr std::chrono::seconds kDegradedAfter{60};

struct Tick {};
struct EventsEnded {};
using Input = std::variant<signal::client::Event, Tick, EventsEnded>;

rt::Task<void> forward(rt::Receiver<signal::client::Event> events, rt::Sender<Input> out) {
  while (auto e = co_await events.receive()) out.try_send(Input(std::move(*e)));
  out.try_send(Input(EventsEnded{}));
}

rt::Task<void> ticker(rt::ClockHandle clock, rt::Sender<Input> out) {
  for (;;) {
    if (!out.try_send(Input(Tick{}))) co_return;
    co_await clock->sleep_for(kTick);
  }
}

void incoming(const std::shared_ptr<Inner>& in, signal::client::ev::Incoming inc) {
  std::lock_guard lock(in->host_mu);
  if (!in->host) {
    in->spawn([](signal::SignalClient c, std::string sid) -> rt::Task<void> {
      (void)co_await c.authz_result(std::move(sid), false, "not_host");
    }(*in->client, inc.sid));
    return;
  }
  in->spawn(host_task(in, *in->host, std::move(inc)));
}

}  // namespace

rt::Task<void> pump(std::shared_ptr<Inner> in, rt::Receiver<signal::client::Event> events) {
  namespace ev = signal::client::ev;
  auto ch = rt::unbounded<Input>();
  in->spawn(forward(std::move(events), ch.tx));
  in->spawn(ticker(in->runtime.clock, ch.tx));
  auto& clock = *in->runtime.clock;
  std::optional<rt::Instant> offline_since = clock.now();
  for (;;) {
    auto input = co_await ch.rx.receive();
    if (!input || std::holds_alternative<EventsEnded>(*input)) {
      in->status_tx.modify([](CoreStatus& s) {
        if (!std::holds_alternative<device_state::Stopped>(s.state)) {
          s.state = device_state::Stopped{StopCause::Shutdown, std::nullopt};
        }
      });
      co_return;
    }
    if (std::holds_alternative<Tick>(*input)) {
      if (!offline_since) continue;
      const auto off = clock.now() - *offline_since;
      if (off < kDegradedAfter) continue;
      const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(off).count());
      in->status_tx.modify([&](CoreStatus& s) {
        if (std::holds_alternative<device_state::Connecting>(s.state) ||
            std::holds_alternative<device_state::Degraded>(s.state)) {
          s.state = device_state::Degraded{secs};
        }
      });
      continue;
    }
    auto& event = std::get<signal::client::Event>(*input);
    if (auto* c = std::get_if<ev::Connected>(&event)) {
      offline_since.reset();
      in->signal_online = true;
      in->token_renewed = false;
      in->status_tx.modify([&](CoreStatus& s) {
        // A stop is final: a shutdown on another thread may have got in
        // between the event and this update.
        if (!std::holds_alternative<device_state::ReregisterNeeded>(s.state) &&
            !std::holds_alternative<device_state::Stopped>(s.state)) {
          s.state = device_state::Online{};
        }
        if (s.identity) s.identity->display_id = c->info.display_id;
      });
    } else if (auto* d = std::get_if<ev::Disconnected>(&event)) {
      in->signal_online = false;
      if (!offline_since) offline_since = clock.now();
      const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(d->delay);
      in->status_tx.modify([&](CoreStatus& s) {
        if (std::holds_alternative<device_state::Online>(s.state)) s.state = device_state::Connecting{delay};
      });
    } else if (auto* st = std::get_if<ev::Stopped>(&event)) {
      in->signal_online = false;
      if (st->reason.kind == signal::client::StopReason::Kind::Rejected &&
          st->reason.error.code.kind == signal::ErrorCode::Kind::NotAuthorized) {
        // Most often the access token expired while nothing else renewed it.
        in->spawn(reauthorize(in, std::move(st->reason.error)));
        continue;
      }
      in->status_tx.modify([&](CoreStatus& s) {
        if (std::holds_alternative<device_state::Stopped>(s.state)) return;
        if (st->reason.kind == signal::client::StopReason::Kind::Replaced) {
          s.state = device_state::Stopped{StopCause::Replaced, std::nullopt};
        } else {
          s.state = device_state::Stopped{StopCause::Rejected, notice_of(st->reason.error)};
        }
      });
    } else if (auto* i = std::get_if<ev::Incoming>(&event)) {
      incoming(in, std::move(*i));
    } else if (auto* r = std::get_if<ev::Renewed>(&event)) {
      in->router.signal(r->sid, signal_msg::Renew{std::move(r->lease)});
    } else if (auto* lr = std::get_if<ev::LeaseRejected>(&event)) {
      spdlog::warn("lease rechazado sid={} err={}", lr->sid, signal::text(lr->error));
      in->router.signal(lr->sid, signal_msg::LeaseRejected{signal::text(lr->error)});
    } else if (auto* w = std::get_if<ev::Warn>(&event)) {
      in->router.signal(w->sid, signal_msg::Warn{w->ends_in_s});
    } else if (auto* e = std::get_if<ev::End>(&event)) {
      in->router.signal(e->sid, signal_msg::End{e->reason});
    } else if (auto* rel = std::get_if<ev::Relayed>(&event)) {
      in->router.relay(static_cast<transport::SignalKind>(rel->kind), rel->sid, std::move(rel->data));
    } else if (auto* re = std::get_if<ev::RelayError>(&event)) {
      in->router.signal(re->sid, signal_msg::RelayError{std::string(re->error.code.as_str())});
    } else if (auto* se = std::get_if<ev::ServiceError>(&event)) {
      auto notice = notice_of(se->error);
      in->status_tx.modify([&](CoreStatus& s) { s.notice = notice; });
    }
  }
}

}  // namespace varko::core
