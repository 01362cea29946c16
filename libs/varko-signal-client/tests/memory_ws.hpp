// An in-memory WebSocket for the connection task's tests: the dialer hands
// the service's end of each connection to the test, which plays the service.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "varko/rt/queue.hpp"
#include "varko/signal/transport.hpp"

namespace varko::signal::testing {

class MemoryWs final : public WsConnection {
 public:
  // With `silent_close`, the service never answers a close message: close()
  // waits until the connection is aborted.
  MemoryWs(rt::Receiver<WsMessage> in, rt::Sender<WsMessage> out, bool silent_close)
      : in_(std::move(in)), out_(std::move(out)), silent_close_(silent_close) {
    auto [tx, rx] = rt::unbounded<int>();
    aborted_tx_.emplace(std::move(tx));
    aborted_rx_.emplace(std::move(rx));
  }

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
    if (silent_close_) (void)co_await aborted_rx_->receive();
  }
  void abort() override {
    in_.close();
    out_.close();
    aborted_tx_->close();
  }

 private:
  rt::Receiver<WsMessage> in_;
  rt::Sender<WsMessage> out_;
  bool silent_close_ = false;
  std::optional<rt::Sender<int>> aborted_tx_;
  std::optional<rt::Receiver<int>> aborted_rx_;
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
    co_return std::shared_ptr<WsConnection>(
        std::make_shared<MemoryWs>(std::move(s2c_rx), std::move(c2s_tx), silent_close.load()));
  }

  std::atomic<int> dials{0};
  std::atomic<bool> refuse{false};
  std::atomic<bool> silent_close{false};  // for the connections dialled from now on
  std::optional<rt::Receiver<ServiceEnd>> accepted;

 private:
  std::optional<rt::Sender<ServiceEnd>> accepted_tx_;
};

}  // namespace varko::signal::testing
