// Test support: the ICE payload relay between two processes, over one end of
// a connected Unix stream socket each. A payload goes as one record: its kind
// (one byte), its length (four bytes, big-endian) and its bytes. A reader task
// and a writer task, each with its own descriptor of the socket, run in a task
// group that stop() (or the destructor) cancels.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "varko/rt/queue.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/transport/signaling.hpp"

namespace varko::core::testing {

class SocketSignaling final : public transport::Signaling {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  static constexpr std::uint32_t kMaxPayload = 64 * 1024;

  // Takes `fd`, one end of a connected stream socket.
  SocketSignaling(rt::Executor ex, int fd) : group_(ex) {
    auto [out_tx, out_rx] = rt::unbounded<transport::SignalPayload>();
    auto [in_tx, in_rx] = rt::unbounded<transport::SignalPayload>();
    out_ = std::move(out_tx);
    in_.emplace(std::move(in_rx));
    const int wfd = ::dup(fd);
    auto reader = std::make_shared<Socket>(ex, boost::asio::local::stream_protocol(), fd);
    auto writer = std::make_shared<Socket>(ex, boost::asio::local::stream_protocol(), wfd);
    group_.spawn(read_loop(reader, std::move(in_tx)));
    group_.spawn(write_loop(writer, std::move(out_rx)));
  }
  ~SocketSignaling() override { stop(); }

  void stop() {
    out_.close();
    group_.cancel();
  }
  std::size_t running() const { return group_.running(); }

  boost::asio::awaitable<Result<void, std::string>> send(transport::SignalKind kind, Bytes payload) override {
    if (!out_.try_send({kind, std::move(payload)})) co_return err(std::string("relé cerrado"));
    co_return Result<void, std::string>{};
  }
  boost::asio::awaitable<std::optional<transport::SignalPayload>> recv() override {
    co_return co_await in_->receive();
  }

 private:
  static rt::Task<void> read_loop(std::shared_ptr<Socket> s, rt::Sender<transport::SignalPayload> in) {
    for (;;) {
      std::array<std::uint8_t, 5> head{};
      auto [ec, n] = co_await boost::asio::async_read(*s, boost::asio::buffer(head),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      const std::uint32_t len = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                                (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
      if (head[0] > 2 || len > kMaxPayload) break;
      transport::SignalPayload p{static_cast<transport::SignalKind>(head[0]), Bytes(len)};
      auto [ec2, n2] = co_await boost::asio::async_read(*s, boost::asio::buffer(p.bytes),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec2) break;
      if (!in.try_send(std::move(p))) break;
    }
    in.close();
  }

  static rt::Task<void> write_loop(std::shared_ptr<Socket> s, rt::Receiver<transport::SignalPayload> out) {
    for (;;) {
      auto p = co_await out.receive();
      if (!p) break;
      const auto len = static_cast<std::uint32_t>(p->bytes.size());
      Bytes rec(5 + p->bytes.size());
      rec[0] = static_cast<std::uint8_t>(p->kind);
      rec[1] = static_cast<std::uint8_t>(len >> 24);
      rec[2] = static_cast<std::uint8_t>(len >> 16);
      rec[3] = static_cast<std::uint8_t>(len >> 8);
      rec[4] = static_cast<std::uint8_t>(len);
      std::copy(p->bytes.begin(), p->bytes.end(), rec.begin() + 5);
      auto [ec, n] = co_await boost::asio::async_write(*s, boost::asio::buffer(rec),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
    }
    // The peer's reader sees the end of the relay.
    boost::system::error_code ignored;
    s->shutdown(Socket::shutdown_send, ignored);
  }

  rt::TaskGroup group_;
  rt::Sender<transport::SignalPayload> out_{nullptr};
  std::optional<rt::Receiver<transport::SignalPayload>> in_;
};

}  // namespace varko::core::testing
