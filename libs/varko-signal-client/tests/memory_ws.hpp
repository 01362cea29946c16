// An in-memory WebSocket for the connection task's tests: the dialer hands
// the service's end of each connection to the test, which plays the service.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "varko/rt/queue.hpp"
#include "varko/signal/transport.hpp"

namespace varko::signal::testing {

class MemoryWs final : public WsConnection {
 public:
  MemoryWs(rt::Receiver<WsMessage> in, rt::Sender<WsMessage> out) : in_(std::move(in)), out_(std::move(out)) {}

  rt::Task<WsMessage> read() override {
    auto m = co_await in_.receive();
    if (!m) co_return WsMessage{WsMessage::Kind::End, {}, {}};
    co_return std::move(*m);
  }
  rt::Task<Result<void, Error>> write(proto::Bytes message) override {
    if (!out_.try_send(WsMessage{WsMessage::Kind::Binary, std::move(message), {}})) {
      co_return err(Error::with_text(Error::Kind::Transport, "conexión cerrada"));
    }
    co_return Result<void, Error>{};
  }
  rt::Task<void> close() override {
    out_.try_send(WsMessage{WsMessage::Kind::Close, {}, ""});
    co_return;
  }
  void abort() override {
    in_.close();
    out_.close();
  }

 private:
  rt::Receiver<WsMessage> in_;
  rt::Sender<WsMessage> out_;
};

// The service's end of one connection.
struct ServiceEnd {
  rt::Receiver<WsMessage> from_client;
  rt::Sender<WsMessage> to_client;
};

class MemoryDialer final : public Dialer {
 public:
  MemoryDialer() {
    auto [tx, rx] = rt::unbounded<ServiceEnd>();
    accepted_tx_.emplace(std::move(tx));
    accepted.emplace(std::move(rx));
  }

  rt::Task<Result<std::shared_ptr<WsConnection>, Error>> dial(WsUrl) override {
    ++dials;
    if (refuse.load()) co_return err(Error::with_text(Error::Kind::Transport, "conexión rechazada"));
    auto [c2s_tx, c2s_rx] = rt::unbounded<WsMessage>();
    auto [s2c_tx, s2c_rx] = rt::unbounded<WsMessage>();
    accepted_tx_->try_send(ServiceEnd{std::move(c2s_rx), std::move(s2c_tx)});
    co_return std::shared_ptr<WsConnection>(std::make_shared<MemoryWs>(std::move(s2c_rx), std::move(c2s_tx)));
  }

  std::atomic<int> dials{0};
  std::atomic<bool> refuse{false};
  std::optional<rt::Receiver<ServiceEnd>> accepted;

 private:
  std::optional<rt::Sender<ServiceEnd>> accepted_tx_;
};

}  // namespace varko::signal::testing
