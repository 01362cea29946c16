#include "varko/service/signal_service.hpp"

#include <sodium.h>

#include <array>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "varko/base/random.hpp"
#include "varko/proto/keys.hpp"
#include "varko/proto/lease.hpp"
#include "varko/proto/proof.hpp"
#include "varko/rt/queue.hpp"
#include "varko/service/client_frame.hpp"

// GCC 12 sees Asio's coroutine frame allocator (aligned_alloc, released by the
// frame's own operator delete) as a mismatched pair when it inlines a large
// frame; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace varko::service {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace msg = proto::msg;
using boost::system::error_code;
using WsStream = websocket::stream<TlsStream>;

constexpr std::size_t kMaxMessage = 1024 * 1024;
constexpr std::uint64_t kNonceLife = 540;
constexpr std::uint64_t kProofSkew = 60;

Bytes sha256(ByteView data) {
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

std::string random_hex(std::size_t n) {
  Bytes b(n);
  if (!random_bytes(b)) b.assign(n, 0);
  return hex_encode(b);
}

// What a connection's writer takes.
struct Drop {};
struct CloseWith {
  std::string reason;
};
using Out = std::variant<Bytes, CloseWith, Drop>;

}  // namespace

struct SignalService::Core {
  Core(Service& s, Options o) : service(s), options(std::move(o)) {}

  struct Dev {
    Bytes spki;
    std::uint64_t display_id = 0;
  };
  struct Conn {
    std::uint64_t id = 0;
    rt::Sender<Out> out;
    std::string dev;  // set by HELLO
    Bytes ath;        // the hash of the token of its HELLO
  };
  struct Session {
    std::string viewer;
    std::string host;
    proto::Lease lease;
  };

  Service& service;
  Options options;
  std::string path;
  SigningKey unknown_key{"sig-desconocida"};
  SigningKey spare_key{"sig-reserva"};

  mutable std::mutex mu;
  Faults faults;
  std::map<std::string, Dev> devices;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::map<std::string, std::uint64_t> by_dev;
  std::map<std::string, Session> sessions;
  std::map<std::string, std::uint64_t> nonces;  // issued, not used: expiry
  std::set<Bytes> jtis;
  std::uint64_t next_conn = 1;
  std::size_t introduced = 0;  // HELLO_OK answers sent
  std::optional<std::string> lease_authz;  // the method of new leases, instead of the host's own
  std::vector<SignalService::AuthzAnswer> answers;

  // ---- helpers, with `mu` held ----

  std::string fresh_nonce(std::uint64_t now) {
    if (nonces.size() > 10000) std::erase_if(nonces, [&](const auto& e) { return e.second <= now; });
    std::string n = std::to_string(now) + "." + random_hex(8);
    nonces[n] = now + kNonceLife;
    return n;
  }

  template <class T>
  Bytes frame(std::string_view t, const T& payload, std::uint64_t id, std::uint64_t now) {
    proto::Frame f{fresh_nonce(now), proto::cose::encode(payload), std::string(t), id, {}};
    return proto::cose::encode(f);
  }

  template <class T>
  void send(Conn& c, std::string_view t, const T& payload, std::uint64_t id, std::uint64_t now) {
    c.out.try_send(Out(frame(t, payload, id, now)));
  }
  template <class T>
  void send_dev(const std::string& dev, std::string_view t, const T& payload, std::uint64_t now) {
    auto it = by_dev.find(dev);
    if (it == by_dev.end()) return;
    if (auto c = conns.find(it->second); c != conns.end()) send(*c->second, t, payload, 0, now);
  }
  void error(Conn& c, std::string code, std::uint64_t id, std::uint64_t now, std::uint64_t retry = 0) {
    send(c, msg::kError, proto::SigError{std::move(code), retry, {}}, id, now);
  }

  Bytes time_token(std::uint64_t now) const {
    return service.sig_key().seal(proto::TimeClaims{1, now, service.sig_key().kid()});
  }

  // The proof of a signed frame: "" when it holds, else the ERROR code.
  std::string check_proof(Conn& c, const ClientFrame& f, const Bytes& token_hash, std::uint64_t now) {
    auto parsed = proto::cose::Parsed::parse(f.pop, proto::cose::kAlgEs256);
    if (!parsed) return "POP_INVALID";
    auto dev = devices.find(parsed->kid);
    if (dev == devices.end()) return f.type == ClientType::Hello ? "NOT_AUTHORIZED" : "POP_INVALID";
    if (!c.dev.empty() && c.dev != parsed->kid) return "POP_INVALID";
    if (!parsed->verify_es256(dev->second.spki)) return "POP_INVALID";
    auto pop = parsed->claims<proto::PoP>();
    if (!pop) return "POP_INVALID";
    if (pop->typ != proto::kPopType || pop->htm != proto::kPopMethodWs || pop->htu != f.t || pop->bh != sha256(f.p) ||
        pop->ath != token_hash || pop->jti.size() != 16) {
      return "POP_INVALID";
    }
    if (pop->iat + kProofSkew < now || pop->iat > now + kProofSkew) return "POP_INVALID";
    if (jtis.contains(pop->jti)) return "POP_INVALID";
    auto nonce = nonces.find(pop->nonce);
    if (nonce == nonces.end() || nonce->second <= now) return "USE_NONCE";
    nonces.erase(nonce);
    jtis.insert(pop->jti);
    return "";
  }

  proto::Lease lease_for(const std::string& sid, const std::string& viewer, const std::string& host,
                         const std::string& intent, const std::string& authz, std::uint64_t now) const {
    proto::Lease l;
    l.sid = sid;
    l.org = "o1";
    l.viewer = viewer;
    l.host = faults.foreign_lease ? "dv_" + std::string(26, 'x') : host;
    l.vfp = sha256(devices.at(viewer).spki);
    l.hfp = sha256(devices.at(host).spki);
    l.authz = authz;
    l.intent = intent;
    l.iat = now;
    l.exp = now + options.lease_s;
    l.abs_exp = options.abs_s ? now + options.abs_s : 0;
    l.mon = 16;
    l.clipboard = true;
    return l;
  }
  Bytes seal(proto::Lease& l) const {
    const SigningKey& key =
        faults.unknown_lease_key ? unknown_key : faults.revoked_lease_key ? spare_key : service.sig_key();
    l.kid = key.kid();
    return key.seal(l);
  }
  std::vector<proto::IceServer> ice() const {
    std::vector<proto::IceServer> out;
    for (const auto& s : options.ice) out.push_back(s.clone());
    return out;
  }

  // The session `sid` of which `dev` is one side, or none.
  Session* party(const std::string& sid, const std::string& dev) {
    auto it = sessions.find(sid);
    if (it == sessions.end() || (it->second.viewer != dev && it->second.host != dev)) return nullptr;
    return &it->second;
  }
  static const std::string& other(const Session& s, const std::string& dev) { return s.viewer == dev ? s.host : s.viewer; }

  // ---- one frame ----

  void handle(Conn& c, const ClientFrame& f, std::uint64_t now, bool token_known) {
    if (c.dev.empty() && f.type != ClientType::Hello) return error(c, "HELLO_REQUIRED", f.id, now);
    if (is_signed(f.type)) {
      if (faults.refuse_next_connect && f.type == ClientType::Connect) {
        auto [code, retry] = *faults.refuse_next_connect;
        faults.refuse_next_connect.reset();
        return error(c, code, f.id, now, retry);
      }
      Bytes ath = c.ath;
      if (f.type == ClientType::Hello) ath = sha256(std::get<proto::SigHello>(f.payload).token.value.bytes());
      if (auto refused = check_proof(c, f, ath, now); !refused.empty()) return error(c, refused, f.id, now);
      if (f.type == ClientType::Hello) c.ath = std::move(ath);
    }
    switch (f.type) {
      case ClientType::Hello: return hello(c, f, now, token_known);
      case ClientType::Ping:
        if (!faults.stop_pong) send(c, msg::kPong, proto::SigPong{now, time_token(now)}, f.id, now);
        return;
      case ClientType::Connect: return connect(c, f, std::get<proto::SigConnect>(f.payload), now);
      case ClientType::AuthzResult: {
        const auto& a = std::get<proto::SigAuthz>(f.payload);
        Session* s = party(a.sid, c.dev);
        if (!s || s->host != c.dev) return error(c, "SESSION_NOT_FOUND", f.id, now);
        answers.push_back(SignalService::AuthzAnswer{a.sid, a.ok, a.reason});
        send(c, msg::kAck, proto::SigEmpty{}, f.id, now);
        if (!a.ok) {
          send_dev(s->viewer, msg::kSessionEnd, proto::SigEnd{a.sid, "rejected"}, now);
          sessions.erase(a.sid);
        }
        return;
      }
      case ClientType::Alive:
        if (!party(std::get<proto::SigAlive>(f.payload).sid, c.dev)) return error(c, "SESSION_NOT_FOUND", f.id, now);
        return send(c, msg::kAck, proto::SigEmpty{}, f.id, now);
      case ClientType::SessionEnd: {
        const auto& e = std::get<proto::SigEnd>(f.payload);
        Session* s = party(e.sid, c.dev);
        if (!s) return error(c, "SESSION_NOT_FOUND", f.id, now);
        send(c, msg::kAck, proto::SigEmpty{}, f.id, now);
        send_dev(other(*s, c.dev), msg::kSessionEnd, proto::SigEnd{e.sid, e.reason}, now);
        sessions.erase(e.sid);
        return;
      }
      case ClientType::Offer:
      case ClientType::Answer:
      case ClientType::Candidate: {
        const auto& r = std::get<proto::SigRelay>(f.payload);
        Session* s = party(r.sid, c.dev);
        if (!s) return error(c, "SESSION_NOT_FOUND", f.id, now);
        if (!faults.withhold_relay) send_dev(other(*s, c.dev), f.t, r, now);
        return;
      }
    }
  }

  void hello(Conn& c, const ClientFrame& f, std::uint64_t now, bool token_known) {
    if (!token_known) return error(c, "NOT_AUTHORIZED", f.id, now);
    auto parsed = proto::cose::Parsed::parse(f.pop, proto::cose::kAlgEs256);
    const std::string dev = parsed->kid;
    // A device has one connection: a newer one replaces the older.
    if (auto old = by_dev.find(dev); old != by_dev.end() && old->second != c.id) {
      if (auto oc = conns.find(old->second); oc != conns.end()) {
        oc->second->dev.clear();
        oc->second->out.try_send(Out(CloseWith{"replaced"}));
      }
    }
    c.dev = dev;
    by_dev[dev] = c.id;
    ++introduced;
    proto::SigHelloOk ok{dev, now, time_token(now), options.ping_s, 1, devices.at(dev).display_id, {}};
    send(c, msg::kHelloOk, ok, f.id, now);
  }

  void connect(Conn& c, const ClientFrame& f, const proto::SigConnect& req, std::uint64_t now) {
    std::string target;
    for (const auto& [dev, d] : devices) {
      if (dev == req.target || std::to_string(d.display_id) == req.target) target = dev;
    }
    if (target.empty()) return error(c, "TARGET_NOT_FOUND", f.id, now);
    if (target == c.dev) return error(c, "BAD_REQUEST", f.id, now);
    if (!by_dev.contains(target)) return error(c, "TARGET_OFFLINE", f.id, now);
    const std::string sid = "ses_" + random_hex(8);
    // A host with unattended access on is reached with its access password.
    const bool unattended = service.with_state([&](State& s) {
      auto it = s.devices.find(target);
      return it != s.devices.end() && it->second.unattended;
    });
    proto::Lease lease =
        lease_for(sid, c.dev, target, req.intent, lease_authz.value_or(unattended ? "password" : "manual"), now);
    Bytes sealed = seal(lease);
    sessions[sid] = Session{c.dev, target, lease};
    send(c, msg::kConnectPending, proto::SigPending{ice(), sid, sealed}, f.id, now);
    send_dev(target, msg::kIncoming, proto::SigPending{ice(), sid, sealed}, now);
  }

  // The connection went: its sessions end for the other side.
  void gone(Conn& c, std::uint64_t now) {
    conns.erase(c.id);
    if (c.dev.empty()) return;
    if (auto it = by_dev.find(c.dev); it != by_dev.end() && it->second == c.id) by_dev.erase(it);
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->second.viewer == c.dev || it->second.host == c.dev) {
        send_dev(other(it->second, c.dev), msg::kSessionEnd, proto::SigEnd{it->first, "peer_gone"}, now);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

rt::Task<void> writer(std::shared_ptr<WsStream> ws, rt::Receiver<Out> rx) {
  error_code ec;
  for (;;) {
    auto item = co_await rx.receive();
    if (!item) break;
    if (auto* bytes = std::get_if<Bytes>(&*item)) {
      ws->binary(true);
      co_await ws->async_write(boost::asio::buffer(*bytes), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    } else if (auto* close = std::get_if<CloseWith>(&*item)) {
      websocket::close_reason reason(websocket::close_code::policy_error, close->reason);
      co_await ws->async_close(reason, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      break;
    } else {
      break;
    }
  }
  beast::get_lowest_layer(*ws).close(ec);
}

rt::Task<void> serve(std::shared_ptr<SignalService::Core> core, TlsStream stream, Request req) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ws = std::make_shared<WsStream>(std::move(stream));
  ws->read_message_max(kMaxMessage);
  error_code ec;
  beast::get_lowest_layer(*ws).set_option(boost::asio::ip::tcp::no_delay(true), ec);
  co_await ws->async_accept(req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;

  auto [tx, rx] = rt::unbounded<Out>();
  auto conn = std::make_shared<SignalService::Core::Conn>(SignalService::Core::Conn{0, tx, {}, {}});
  {
    std::lock_guard lock(core->mu);
    conn->id = core->next_conn++;
    core->conns[conn->id] = conn;
  }
  auto [done_tx, done_rx] = rt::oneshot<int>();
  boost::asio::co_spawn(ex, writer(ws, std::move(rx)),
                        [d = std::move(done_tx)](std::exception_ptr) mutable { std::move(d).send(0); });

  for (;;) {
    beast::flat_buffer buffer;
    co_await ws->async_read(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) break;
    if (!ws->got_binary()) continue;
    auto data = buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    auto frame = read_client_frame(ByteView(p, data.size()));
    const std::uint64_t now = core->service.now();
    if (!frame) {
      std::lock_guard lock(core->mu);
      core->error(*conn, frame.error(), 0, now);
      continue;
    }
    bool token_known = true;
    if (frame->type == ClientType::Hello) {
      // A device registered through the API is known here from its first HELLO.
      if (auto parsed = proto::cose::Parsed::parse(frame->pop, proto::cose::kAlgEs256)) {
        auto known = core->service.with_state([&](State& s) -> std::optional<SignalService::Core::Dev> {
          auto it = s.devices.find(parsed->kid);
          if (it == s.devices.end()) return std::nullopt;
          return SignalService::Core::Dev{it->second.spki, it->second.display_id};
        });
        if (known) {
          std::lock_guard lock(core->mu);
          core->devices.try_emplace(parsed->kid, std::move(*known));
        }
      }
      auto token = std::get<proto::SigHello>(frame->payload).token.value.view();
      if (!token.empty()) {
        token_known = core->service.with_state([&](State& s) {
          auto it = s.access_tokens.find(std::string(token));
          return it != s.access_tokens.end() && it->second.live(now);
        });
      }
    }
    // Devices registered through the HTTPS half since the last frame.
    auto registered = core->service.with_state([](State& s) { return s.devices; });
    bool deaf = false;
    {
      std::lock_guard lock(core->mu);
      for (auto& [id, d] : registered) {
        if (!core->devices.contains(id)) core->devices[id] = SignalService::Core::Dev{std::move(d.spki), d.display_id};
      }
      core->handle(*conn, *frame, core->service.now(), token_known);
      deaf = core->faults.deaf_after_hello && !conn->dev.empty();
    }
    if (deaf) {
      // The bytes under the WebSocket are read and dropped until the client
      // goes: its close message gets no answer.
      std::array<char, 4096> sink{};
      while (!ec) {
        co_await ws->next_layer().async_read_some(boost::asio::buffer(sink),
                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
      break;
    }
  }
  {
    std::lock_guard lock(core->mu);
    core->gone(*conn, core->service.now());
  }
  conn->out.close();
  tx.close();
  co_await done_rx.receive();
}

}  // namespace

std::shared_ptr<SignalService> SignalService::attach(Service& service, Options options) {
  auto core = std::make_shared<Core>(service, std::move(options));
  core->path = core->options.path;
  service.server().upgrade(core->path, [core](TlsStream stream, Request req) -> rt::Task<void> {
    return serve(core, std::move(stream), std::move(req));
  });
  return std::make_shared<SignalService>(core);
}

std::string SignalService::url() const {
  return "wss://127.0.0.1:" + std::to_string(core_->service.server().port()) + core_->path;
}

std::uint64_t SignalService::add_device(const device::DeviceKey& key) {
  auto spki = key.spki_der();
  Bytes spki_bytes(spki.begin(), spki.end());
  const std::uint64_t display = core_->service.with_state([&](State& s) {
    auto it = s.devices.find(key.dev_id());
    if (it != s.devices.end()) return it->second.display_id;
    Device d;
    d.dev_id = key.dev_id();
    d.spki = spki_bytes;
    d.display_id = s.next_display_id++;
    d.platform = "linux";
    s.devices[d.dev_id] = d;
    return d.display_id;
  });
  std::lock_guard lock(core_->mu);
  core_->devices[key.dev_id()] = Core::Dev{std::move(spki_bytes), display};
  return display;
}

void SignalService::set_faults(Faults f) {
  std::lock_guard lock(core_->mu);
  core_->faults = std::move(f);
}

SignalService::Faults SignalService::faults() const {
  std::lock_guard lock(core_->mu);
  return core_->faults;
}

void SignalService::set_lease_lengths(std::uint64_t lease_s, std::uint64_t abs_s) {
  std::lock_guard lock(core_->mu);
  core_->options.lease_s = lease_s;
  core_->options.abs_s = abs_s;
}

void SignalService::set_authz(std::optional<std::string> authz) {
  std::lock_guard lock(core_->mu);
  core_->lease_authz = std::move(authz);
}

std::vector<SignalService::AuthzAnswer> SignalService::authz_answers() const {
  std::lock_guard lock(core_->mu);
  return core_->answers;
}

void SignalService::set_ice(std::vector<proto::IceServer> ice) {
  std::lock_guard lock(core_->mu);
  core_->options.ice = std::move(ice);
}

proto::Anchor SignalService::spare_key() const { return core_->spare_key.anchor(); }

void SignalService::drop_connections() {
  std::lock_guard lock(core_->mu);
  for (auto& [id, c] : core_->conns) c->out.try_send(Out(Drop{}));
}

std::size_t SignalService::connections() const {
  std::lock_guard lock(core_->mu);
  return core_->conns.size();
}

std::size_t SignalService::introduced() const {
  std::lock_guard lock(core_->mu);
  return core_->introduced;
}

std::size_t SignalService::sessions() const {
  std::lock_guard lock(core_->mu);
  return core_->sessions.size();
}

bool SignalService::renew(const std::string& sid) {
  std::lock_guard lock(core_->mu);
  auto it = core_->sessions.find(sid);
  if (it == core_->sessions.end()) return false;
  const std::uint64_t now = core_->service.now();
  proto::Lease& l = it->second.lease;
  l.iat = std::max(now, l.iat);
  l.exp = std::max(l.iat + core_->options.lease_s, l.exp);
  Bytes sealed = core_->seal(l);
  core_->send_dev(it->second.host, msg::kLeaseRenew, proto::SigLease{sid, sealed}, now);
  core_->send_dev(it->second.viewer, msg::kLeaseRenew, proto::SigLease{sid, sealed}, now);
  return true;
}

bool SignalService::warn(const std::string& sid, std::uint64_t ends_in_s) {
  std::lock_guard lock(core_->mu);
  auto it = core_->sessions.find(sid);
  if (it == core_->sessions.end()) return false;
  const std::uint64_t now = core_->service.now();
  core_->send_dev(it->second.host, msg::kSessionWarn, proto::SigWarn{sid, ends_in_s}, now);
  core_->send_dev(it->second.viewer, msg::kSessionWarn, proto::SigWarn{sid, ends_in_s}, now);
  return true;
}

bool SignalService::end_session(const std::string& sid, const std::string& reason) {
  std::lock_guard lock(core_->mu);
  auto it = core_->sessions.find(sid);
  if (it == core_->sessions.end()) return false;
  const std::uint64_t now = core_->service.now();
  core_->send_dev(it->second.host, msg::kSessionEnd, proto::SigEnd{sid, reason}, now);
  core_->send_dev(it->second.viewer, msg::kSessionEnd, proto::SigEnd{sid, reason}, now);
  core_->sessions.erase(it);
  return true;
}

}  // namespace varko::service
