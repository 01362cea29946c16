#include "varko/signal/exchange.hpp"

#include <algorithm>
#include <limits>

#include <spdlog/spdlog.h>

#include "varko/base/random.hpp"
#include "varko/device/proof.hpp"

namespace varko::signal {
namespace {

using namespace std::chrono_literals;
using client::Event;
namespace ev = client::ev;
namespace msg = proto::msg;
using ST = proto::ServiceType;

constexpr rt::Duration kRelayLife = 30s;
// Room for a record's keys and heads beside its variable-length fields.
constexpr std::size_t kRecordOverhead = 96;

// The canonical bytes of a record that carries the access token, written into
// `capacity` bytes reserved up front: with room enough the output never
// grows, so no buffer it outgrew keeps a copy of the token.
template <class T>
proto::Bytes encode_reserved(const T& value, std::size_t capacity) {
  proto::Bytes out;
  out.reserve(capacity);
  proto::cbor::Writer w(out);
  proto::Codec<T>::encode(w, value);
  return out;
}

std::string_view relay_type(std::uint8_t kind) {
  switch (kind) {
    case 0: return msg::kOffer;
    case 1: return msg::kAnswer;
    default: return msg::kCandidate;
  }
}

std::uint8_t relay_kind(ST t) { return t == ST::Offer ? 0 : t == ST::Answer ? 1 : 2; }


}  // namespace

// ---- nonce pool, ids, intervals, back-off ----

void NoncePool::push(std::string nonce, rt::Instant arrival) {
  if (nonce.empty()) return;
  entries_.emplace_back(std::move(nonce), arrival);
  while (entries_.size() > kMax) entries_.pop_front();
}

std::string NoncePool::take(rt::Instant now) {
  // An entry that arrived after `now` counts as fresh and stops the dropping.
  while (!entries_.empty() && entries_.front().second <= now && now - entries_.front().second >= kLife) {
    entries_.pop_front();
  }
  if (entries_.empty()) return {};
  std::string newest = std::move(entries_.back().first);
  entries_.pop_back();
  return newest;
}

rt::Duration ping_interval(std::uint64_t ping_s) {
  if (ping_s == 0) return 30s;
  return std::chrono::seconds(std::clamp<std::uint64_t>(ping_s, 5, 300));
}

rt::Duration Backoff::next(std::uint64_t r) {
  using ms_t = std::chrono::milliseconds;
  const std::uint32_t shift = std::min<std::uint32_t>(attempt, 20);
  rt::Duration d = max;
  const auto base_count = base.count();
  if (base_count >= 0 && base_count <= (std::numeric_limits<rt::Duration::rep>::max() >> shift)) {
    d = rt::Duration(base_count << shift);
  }
  if (attempt != UINT32_MAX) ++attempt;
  d = std::min(d, max);
  const auto ms_count = std::chrono::duration_cast<ms_t>(d).count();
  const std::uint64_t ms = ms_count < 0 ? 0 : static_cast<std::uint64_t>(ms_count);
  const std::uint64_t half = ms / 2;
  const std::uint64_t span = ms - half + 1;
  return ms_t(static_cast<ms_t::rep>(half + r % span));
}

// ---- the task's lasting state ----

TaskCore::TaskCore(client::Config cfg, device::DeviceKeyHandle device_key, ServerClock server, GuardRuntime guard_rt,
                   rt::Sender<Event> event_tx, rt::WatchSender<std::optional<client::HelloInfo>> hello_tx)
    : config(std::move(cfg)), key(std::move(device_key)), server_clock(std::move(server)),
      verifier(key->dev_id(), config.ring), guards(std::move(guard_rt)), events(std::move(event_tx)),
      hello(std::move(hello_tx)) {}

Result<proto::Bytes, Error> TaskCore::frame(std::string_view t, proto::ByteView body, std::uint64_t id, bool sign,
                                            rt::Instant now) {
  proto::Frame f;
  f.t = std::string(t);
  f.id = id;
  f.p.assign(body.begin(), body.end());
  if (sign) {
    std::string nonce = nonces.take(now);
    auto pop = device::proof::pop_ws(*key, t, body, config.token.bytes(), nonce, server_clock.now());
    if (!pop) return err(Error::from_device(std::move(pop).error()));
    f.pop = std::move(*pop);
  }
  proto::Bytes encoded =
      encode_reserved(f, f.n.size() + f.p.size() + f.t.size() + f.pop.size() + kRecordOverhead);
  // The payload may carry the access token (HELLO).
  wipe(f.p.data(), f.p.size());
  return encoded;
}

AfterEnd after_end(TaskCore& core, const Outcome& outcome, std::uint64_t r) {
  switch (outcome.kind) {
    case Outcome::Kind::Shutdown: return AfterEnd{true, std::nullopt};
    case Outcome::Kind::Reconnect:
      core.emit(ev::Disconnected{"reconexión pedida", rt::Duration{}});
      return AfterEnd{false, rt::Duration{}};
    case Outcome::Kind::Lost: {
      rt::Duration delay = std::max(core.config.backoff.next(r), outcome.least);
      spdlog::debug("signaling: conexión perdida motivo={} espera_ms={}", outcome.reason,
                    std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      core.emit(ev::Disconnected{outcome.reason, delay});
      return AfterEnd{false, delay};
    }
    case Outcome::Kind::Rejected:
      core.emit(ev::Stopped{client::StopReason{client::StopReason::Kind::Rejected, outcome.error}});
      return AfterEnd{false, std::nullopt};
    case Outcome::Kind::Replaced:
      core.emit(ev::Stopped{client::StopReason{client::StopReason::Kind::Replaced, {}}});
      return AfterEnd{false, std::nullopt};
  }
  return AfterEnd{true, std::nullopt};
}

IdleStep idle_command(TaskCore& core, client::Cmd cmd) {
  if (auto* r = std::get_if<client::Request>(&cmd)) {
    if (r->reply) std::move(*r->reply).send(err(Error::of(Error::Kind::NotConnected)));
    return {IdleStep::Kind::Stay};
  }
  if (auto* rel = std::get_if<client::Relay>(&cmd)) {
    std::move(rel->done).send(err(Error::of(Error::Kind::NotConnected)));
    return {IdleStep::Kind::Stay};
  }
  if (auto* tok = std::get_if<client::SetToken>(&cmd)) {
    core.config.token = std::move(tok->token);
    return {IdleStep::Kind::Reconnect};
  }
  return {IdleStep::Kind::End};
}

// ---- one connection: HELLO ----

Result<proto::Bytes, Error> Connection::hello(rt::Instant now) {
  ++hello_attempt_;
  hello_id_ = core_.ids.next();
  proto::SigHello h;
  h.build = core_.config.build;
  h.token.value = core_.config.token.clone();
  // The payload and the frame carry the access token: built without
  // outgrowing a buffer, and the payload wiped once framed.
  proto::Bytes body = encode_reserved(h, h.token.value.size() + h.build.size() + kRecordOverhead);
  auto framed = core_.frame(msg::kHello, body, hello_id_, true, now);
  wipe(body.data(), body.size());
  return framed;
}

HelloStep Connection::on_hello_message(const WsMessage& m, rt::Instant now) {
  auto end = [](Outcome o) { return HelloStep{HelloStep::Kind::End, {}, std::move(o)}; };
  switch (m.kind) {
    case WsMessage::Kind::Text: return {};
    case WsMessage::Kind::Close:
    case WsMessage::Kind::End: return end(Outcome::lost("HELLO: conexión cerrada"));
    case WsMessage::Kind::Error: return end(Outcome::lost(m.text));
    case WsMessage::Kind::Binary: break;
  }
  auto f = accept(m.data, now);
  if (!f || f->id != hello_id_) return {};
  if (f->type == ST::HelloOk) {
    auto& ok = std::get<proto::SigHelloOk>(f->payload);
    core_.server_clock.observe(ok.sts);
    if (!ok.time.empty()) core_.config.clock.signed_time(ok.time);
    ping_ = ping_interval(ok.ping_s);
    core_.config.backoff.attempt = 0;
    client::HelloInfo info{ok.dev, ok.display_id, ok.min_proto, ok.ping_s};
    core_.hello.send(info);
    core_.emit(ev::Connected{std::move(info)});
    return HelloStep{HelloStep::Kind::Connected, {}, {}};
  }
  if (f->type == ST::Error) {
    ServerError e = ServerError::from(std::get<proto::SigError>(f->payload));
    if (e.code.kind == ErrorCode::Kind::NotAuthorized) {
      Outcome o = Outcome::of(Outcome::Kind::Rejected);
      o.error = std::move(e);
      return end(std::move(o));
    }
    if (e.code.kind == ErrorCode::Kind::UseNonce && hello_attempt_ == 0) {
      auto again = hello(now);
      if (!again) return end(Outcome::lost(text(again.error())));
      return HelloStep{HelloStep::Kind::Resend, std::move(*again), {}};
    }
    return end(Outcome::lost("HELLO: " + std::string(e.code.as_str()), std::chrono::seconds(e.retry_after)));
  }
  return end(Outcome::lost("HELLO: llegó " + std::string(proto::type_name(f->type))));
}

// ---- one connection: the exchange ----

std::optional<ServerFrame> Connection::accept(const proto::Bytes& bytes, rt::Instant now) {
  auto f = decode_server(bytes);
  if (!f) {
    spdlog::warn("signaling: trama del servidor no válida err={}", f.error());
    return std::nullopt;
  }
  last_rx_ = now;
  if (auto t = server_time(f->n)) core_.server_clock.observe(*t);
  core_.nonces.push(f->n, now);
  return std::move(*f);
}

Step Connection::on_message(const WsMessage& m, rt::Instant now) {
  Step step;
  switch (m.kind) {
    case WsMessage::Kind::Text: break;
    case WsMessage::Kind::Close:
      step.end = m.text == "replaced" ? Outcome::of(Outcome::Kind::Replaced)
                                      : Outcome::lost("cerrada por el servidor: " + m.text);
      break;
    case WsMessage::Kind::End: step.end = Outcome::lost("conexión cerrada"); break;
    case WsMessage::Kind::Error: step.end = Outcome::lost(m.text); break;
    case WsMessage::Kind::Binary:
      if (auto f = accept(m.data, now)) dispatch(std::move(*f), now, step);
      break;
  }
  return step;
}

void Connection::dispatch(ServerFrame f, rt::Instant now, Step& step) {
  const std::uint64_t id = f.id;
  if (id == 0) return unsolicited(std::move(f), now, step);
  if (ping_out_ && ping_out_->first == id) {
    if (f.type == ST::Pong) {
      auto& pong = std::get<proto::SigPong>(f.payload);
      core_.server_clock.observe(pong.sts);
      if (!pong.time.empty()) core_.config.clock.signed_time(pong.time);
    }
    ping_out_.reset();
    return;
  }
  if (auto it = pending_.find(id); it != pending_.end()) {
    Pend p = std::move(it->second);
    pending_.erase(it);
    return reply(std::move(p), id, std::move(f), now, step);
  }
  if (auto it = relays_.find(id); it != relays_.end()) {
    std::string sid = std::move(it->second.first);
    relays_.erase(it);
    if (f.type == ST::Error) {
      core_.emit(ev::RelayError{std::move(sid), ServerError::from(std::get<proto::SigError>(f.payload))});
    }
    return;
  }
  unsolicited(std::move(f), now, step);
}

void Connection::answer(Pend& p, Result<client::Reply, Error> r) {
  if (p.reply) std::move(*p.reply).send(std::move(r));
  p.reply.reset();
}

void Connection::reply(Pend p, std::uint64_t id, ServerFrame f, rt::Instant now, Step& step) {
  switch (f.type) {
    case ST::Ack:
      if (p.end) {
        if (auto it = sessions_.find(p.end->sid); it != sessions_.end()) {
          if (it->second.guard) it->second.guard->end(p.end->reason);
          sessions_.erase(it);
        }
      }
      answer(p, client::Reply(client::Ack{}));
      return;
    case ST::Error: {
      auto& e = std::get<proto::SigError>(f.payload);
      if (e.code == "USE_NONCE" && !p.retried) {
        p.retried = true;
        p.sent = now;
        auto again = core_.frame(p.t, p.body, id, true, now);
        if (!again) {
          answer(p, err(Error::of(Error::Kind::ConnectionLost)));
          step.end = Outcome::lost(text(again.error()));
          return;
        }
        step.writes.push_back(Write{std::move(*again), std::nullopt});
        pending_.emplace(id, std::move(p));
        return;
      }
      answer(p, err(Error::from_server(ServerError::from(e))));
      return;
    }
    case ST::ConnectPending:
      if (p.t == msg::kConnect) {
        auto& pending = std::get<proto::SigPending>(f.payload);
        auto lease = core_.verifier.verify(pending.lease, false, core_.config.clock.now());
        if (lease && lease->sid != pending.sid) lease = err(LeaseError::of(LeaseError::Kind::WrongSession));
        if (!lease) {
          spdlog::warn("signaling: lease del visor no válido sid={} err={}", pending.sid, lease.error());
          answer(p, err(Error::from_lease(lease.error())));
          fire(msg::kSessionEnd, proto::SigEnd{pending.sid, "error"}, now, step);
          return;
        }
        sessions_[pending.sid] = Sess{};
        answer(p, client::Reply(client::Pending{pending.sid, std::move(*lease), std::move(pending.lease),
                                                std::move(pending.ice)}));
        return;
      }
      break;
    default: break;
  }
  answer(p, err(Error::with_text(Error::Kind::Unexpected, std::string(proto::type_name(f.type)))));
}

void Connection::unsolicited(ServerFrame f, rt::Instant now, Step& step) {
  switch (f.type) {
    case ST::Error:
      core_.emit(ev::ServiceError{ServerError::from(std::get<proto::SigError>(f.payload))});
      return;
    case ST::Incoming: {
      auto& in = std::get<proto::SigPending>(f.payload);
      auto guard = LeaseGuard::create(core_.verifier, core_.config.clock, in.sid, in.lease, core_.guards);
      if (!guard) {
        spdlog::warn("signaling: INCOMING con lease no válido sid={} err={}", in.sid, guard.error());
        core_.emit(ev::LeaseRejected{in.sid, guard.error()});
        fire(msg::kAuthzResult, proto::SigAuthz{false, in.sid, "lease_invalid"}, now, step);
        return;
      }
      sessions_[in.sid] = Sess{*guard};
      core_.emit(ev::Incoming{in.sid, guard->lease(), std::move(in.lease), std::move(in.ice), *guard});
      return;
    }
    case ST::ConnectPending:
      fire(msg::kSessionEnd, proto::SigEnd{std::get<proto::SigPending>(f.payload).sid, "error"}, now, step);
      return;
    case ST::LeaseRenew: {
      auto& renew = std::get<proto::SigLease>(f.payload);
      auto it = sessions_.find(renew.sid);
      if (it == sessions_.end()) {
        core_.emit(ev::LeaseRejected{renew.sid, LeaseError::of(LeaseError::Kind::WrongSession)});
        return;
      }
      if (it->second.guard) {
        auto r = it->second.guard->renew(renew.lease);
        if (r) {
          core_.emit(ev::Renewed{renew.sid, it->second.guard->lease()});
        } else {
          core_.emit(ev::LeaseRejected{renew.sid, r.error()});
        }
        return;
      }
      auto lease = core_.verifier.verify(renew.lease, false, core_.config.clock.now());
      if (lease && lease->sid != renew.sid) lease = err(LeaseError::of(LeaseError::Kind::WrongSession));
      if (lease) {
        core_.emit(ev::Renewed{renew.sid, std::move(*lease)});
      } else {
        core_.emit(ev::LeaseRejected{renew.sid, lease.error()});
      }
      return;
    }
    case ST::SessionWarn: {
      auto& w = std::get<proto::SigWarn>(f.payload);
      core_.emit(ev::Warn{w.sid, w.ends_in_s});
      return;
    }
    case ST::SessionEnd: {
      auto& e = std::get<proto::SigEnd>(f.payload);
      if (auto it = sessions_.find(e.sid); it != sessions_.end()) {
        if (it->second.guard) it->second.guard->end(e.reason);
        sessions_.erase(it);
      }
      core_.emit(ev::End{e.sid, e.reason});
      return;
    }
    case ST::Offer:
    case ST::Answer:
    case ST::Candidate: {
      auto& r = std::get<proto::SigRelay>(f.payload);
      core_.emit(ev::Relayed{relay_kind(f.type), std::move(r.sid), std::move(r.data)});
      return;
    }
    default:
      spdlog::debug("signaling: trama sin petición, ignorada t={}", proto::type_name(f.type));
      return;
  }
}

void Connection::send_pending(Pend p, rt::Instant now, Step& step) {
  const std::uint64_t id = core_.ids.next();
  auto frame = core_.frame(p.t, p.body, id, true, now);
  if (!frame) {
    // Encoding or signing failed: this request fails alone.
    spdlog::warn("signaling: no se pudo firmar la trama t={} err={}", p.t, frame.error());
    answer(p, err(std::move(frame).error()));
    return;
  }
  p.sent = now;
  pending_.emplace(id, std::move(p));
  step.writes.push_back(Write{std::move(*frame), std::nullopt});
}

template <class T>
void Connection::fire(std::string_view t, const T& record, rt::Instant now, Step& step) {
  auto body = proto::cose::to_canonical(record);
  if (!body) return;
  send_pending(Pend{std::nullopt, std::string(t), std::move(*body), std::nullopt, now, false}, now, step);
}

Step Connection::on_command(client::Cmd cmd, rt::Instant now) {
  Step step;
  if (auto* r = std::get_if<client::Request>(&cmd)) {
    send_pending(Pend{std::move(r->reply), std::move(r->t), std::move(r->body), std::move(r->end), now, false}, now,
                 step);
  } else if (auto* rel = std::get_if<client::Relay>(&cmd)) {
    const std::uint64_t id = core_.ids.next();
    auto frame = core_.frame(relay_type(rel->kind), rel->body, id, false, now);
    if (!frame) {
      std::move(rel->done).send(err(Error::of(Error::Kind::ConnectionLost)));
      step.end = Outcome::lost(text(frame.error()));
      return step;
    }
    relays_[id] = {std::move(rel->sid), now};
    step.writes.push_back(Write{std::move(*frame), std::move(rel->done)});
  } else if (auto* tok = std::get_if<client::SetToken>(&cmd)) {
    core_.config.token = std::move(tok->token);
    step.end = Outcome::of(Outcome::Kind::Reconnect);
  } else {
    step.end = Outcome::of(Outcome::Kind::Shutdown);
  }
  return step;
}

Step Connection::on_ping_tick(rt::Instant now) {
  Step step;
  // A PING still unanswered at the next tick ends the connection, however
  // early that tick fires: an early tick must not replace the unanswered
  // PING and put the check off to the next one.
  if (ping_out_) {
    step.end = Outcome::lost("sin PONG");
    return step;
  }
  const std::uint64_t id = core_.ids.next();
  auto frame = core_.frame(msg::kPing, proto::kEmptyPayload, id, false, now);
  if (!frame) {
    step.end = Outcome::lost(text(frame.error()));
    return step;
  }
  ping_out_ = std::pair{id, now};
  step.writes.push_back(Write{std::move(*frame), std::nullopt});
  return step;
}

Step Connection::on_housekeeping(rt::Instant now) {
  Step step;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.sent >= core_.config.timeout) {
      answer(it->second, err(Error::of(Error::Kind::Timeout)));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(relays_, [&](const auto& entry) {
    return std::chrono::floor<std::chrono::seconds>(now - entry.second.second) >= kRelayLife;
  });
  if (now - last_rx_ >= 2 * ping_ + 10s) step.end = Outcome::lost("servidor en silencio");
  return step;
}

void Connection::finish() {
  for (auto& [id, p] : pending_) answer(p, err(Error::of(Error::Kind::ConnectionLost)));
  pending_.clear();
  for (auto& [sid, s] : sessions_) {
    if (s.guard) s.guard->end("disconnect");
    core_.emit(ev::End{sid, "disconnect"});
  }
  sessions_.clear();
  relays_.clear();
  ping_out_.reset();
}

}  // namespace varko::signal
