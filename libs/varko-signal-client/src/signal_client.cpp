#include "varko/signal/signal_client.hpp"

namespace varko::signal {
namespace {

namespace msg = proto::msg;

rt::Task<Result<client::HelloInfo, Error>> wait_hello(rt::WatchReceiver<std::optional<client::HelloInfo>> rx) {
  for (;;) {
    if (auto info = rx.borrow()) co_return std::move(*info);
    if (!co_await rx.changed()) {
      if (auto info = rx.borrow()) co_return std::move(*info);
      co_return err(Error::of(Error::Kind::ClientStopped));
    }
  }
}

template <class T>
proto::Bytes encode(const T& record) {
  return proto::cose::encode(record);
}

}  // namespace

std::pair<SignalClient, rt::Receiver<client::Event>> SignalClient::start(rt::TaskGroup& owner, client::Config config,
                                                                         device::DeviceKeyHandle key) {
  if (!config.timers) config.timers = rt::system_clock();
  std::shared_ptr<Dialer> dialer = config.dialer ? config.dialer : default_dialer();
  auto [event_tx, event_rx] = rt::unbounded<client::Event>();
  auto hello = rt::watch<std::optional<client::HelloInfo>>(std::nullopt);
  auto [tx, rx] = rt::unbounded<detail::Input>();
  ServerClock server;
  auto shared = std::make_shared<Shared>(tx, hello.tx.subscribe(), key->dev_id(), server, config.clock, config.ring,
                                         config.timers);
  GuardRuntime guards{rt::Executor{}, config.timers};
  auto core = std::make_shared<TaskCore>(std::move(config), std::move(key), std::move(server), std::move(guards),
                                         std::move(event_tx), std::move(hello.tx));
  owner.spawn(detail::run_task(std::move(core), std::move(dialer), std::move(rx), std::move(tx)));
  return {SignalClient(std::move(shared)), std::move(event_rx)};
}

void SignalClient::shutdown() const { shared_->tx.try_send(client::Cmd(client::Shutdown{})); }

Result<void, Error> SignalClient::set_token(std::string_view token) const {
  if (!shared_->tx.try_send(client::Cmd(client::SetToken{SecretBytes(token)}))) {
    return err(Error::of(Error::Kind::ClientStopped));
  }
  return {};
}

rt::Task<Result<client::HelloInfo, Error>> SignalClient::wait_connected(rt::Duration limit) const {
  auto shared = shared_;
  auto r = co_await rt::with_timeout(*shared->timers, limit, wait_hello(shared->hello));
  if (!r) co_return err(Error::of(Error::Kind::Timeout));
  co_return std::move(*r);
}

rt::Task<Result<client::Reply, Error>> SignalClient::request(std::string t, proto::Bytes body,
                                                             std::optional<client::SessionEnd> end) const {
  auto shared = shared_;
  auto [tx, rx] = rt::oneshot<Result<client::Reply, Error>>();
  client::Cmd cmd(client::Request{std::move(t), std::move(body), std::move(end), std::move(tx)});
  if (!shared->tx.try_send(std::move(cmd))) {
    co_return err(Error::of(Error::Kind::ClientStopped));
  }
  auto answer = co_await rx.receive();
  if (!answer) co_return err(Error::of(Error::Kind::ClientStopped));
  co_return std::move(*answer);
}

rt::Task<Result<void, Error>> SignalClient::acked(std::string t, proto::Bytes body,
                                                  std::optional<client::SessionEnd> end) const {
  std::string type = std::move(t);
  auto r = co_await request(std::move(type), std::move(body), std::move(end));
  if (!r) co_return err(std::move(r).error());
  if (std::holds_alternative<client::Pending>(*r)) {
    co_return err(Error::with_text(Error::Kind::Unexpected, std::string(msg::kConnectPending)));
  }
  co_return Result<void, Error>{};
}

rt::Task<Result<client::Pending, Error>> SignalClient::connect(Target target, std::string intent) const {
  // Arguments are built before the co_await: GCC 12 destroys some temporaries
  // of a co_await expression twice.
  proto::SigConnect payload{std::move(intent), target.text};
  proto::Bytes body = encode(payload);
  auto r = co_await request(std::string(msg::kConnect), std::move(body));
  if (!r) co_return err(std::move(r).error());
  if (auto* p = std::get_if<client::Pending>(&*r)) co_return std::move(*p);
  co_return err(Error::with_text(Error::Kind::Unexpected, std::string(msg::kAck)));
}

rt::Task<Result<void, Error>> SignalClient::authz_result(std::string sid, bool allowed, std::string reason) const {
  std::optional<client::SessionEnd> end;
  if (!allowed) end = client::SessionEnd{sid, reason.empty() ? "rejected" : reason};
  proto::SigAuthz payload{allowed, sid, std::move(reason)};
  proto::Bytes body = encode(payload);
  auto r = co_await acked(std::string(msg::kAuthzResult), std::move(body), std::move(end));
  co_return r;
}

rt::Task<Result<void, Error>> SignalClient::end(std::string sid, std::string reason) const {
  std::optional<client::SessionEnd> end{client::SessionEnd{sid, reason}};
  proto::SigEnd payload{std::move(sid), std::move(reason)};
  proto::Bytes body = encode(payload);
  auto r = co_await acked(std::string(msg::kSessionEnd), std::move(body), std::move(end));
  co_return r;
}

rt::Task<Result<void, Error>> SignalClient::alive(std::string sid, std::string path, std::uint64_t bytes) const {
  proto::SigAlive payload{std::move(sid), std::move(path), bytes};
  proto::Bytes body = encode(payload);
  auto r = co_await acked(std::string(msg::kAlive), std::move(body));
  co_return r;
}

rt::Task<Result<void, Error>> SignalClient::relay(std::uint8_t kind, std::string sid, proto::Bytes data) const {
  auto shared = shared_;
  auto [tx, rx] = rt::oneshot<Result<void, Error>>();
  proto::Bytes body = encode(proto::SigRelay{sid, std::move(data)});
  client::Cmd cmd(client::Relay{kind, std::move(sid), std::move(body), std::move(tx)});
  if (!shared->tx.try_send(std::move(cmd))) {
    co_return err(Error::of(Error::Kind::ClientStopped));
  }
  auto done = co_await rx.receive();
  if (!done) co_return err(Error::of(Error::Kind::ClientStopped));
  co_return std::move(*done);
}

}  // namespace varko::signal
