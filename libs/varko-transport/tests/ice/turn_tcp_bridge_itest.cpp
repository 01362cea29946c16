// The TURN-over-TCP bridge between real loopback sockets: a TCP listener
// stands in for the TURN server, plain UDP sockets for the agent and for a
// stranger on the same machine.
#include "varko/transport/turn_tcp_bridge.hpp"

#include <poll.h>

#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "../release.hpp"

namespace varko::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

Bytes message(std::uint8_t first, std::uint16_t len, std::size_t total, std::uint8_t fill) {
  Bytes b(total, fill);
  b[0] = first;
  b[1] = 0;
  b[2] = static_cast<std::uint8_t>(len >> 8);
  b[3] = static_cast<std::uint8_t>(len);
  return b;
}

class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    const auto lo = asio::ip::address_v4::loopback();
    tcp::acceptor acceptor(io_, tcp::endpoint(lo, 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    server_ = acceptor.accept();
    udp::socket bridge_udp(io_, udp::endpoint(lo, 0));
    bridge_ = TurnTcpBridge::start(std::move(client), std::move(bridge_udp));
    agent_.open(udp::v4());
    agent_.bind(udp::endpoint(lo, 0));
    stranger_.open(udp::v4());
    stranger_.bind(udp::endpoint(lo, 0));
    runner_ = std::thread([this] { io_.run(); });
  }
  ~Bridge() override {
    bridge_.reset();
    work_.reset();
    io_.stop();
    runner_.join();
  }

  // What the server reads next, exactly n bytes (within a second).
  Bytes server_reads(std::size_t n) {
    Bytes out;
    Bytes buf(n);
    while (out.size() < n && readable(server_.native_handle(), 1000)) {
      boost::system::error_code ec;
      const auto got = server_.read_some(asio::buffer(buf.data(), n - out.size()), ec);
      if (ec) break;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return out;
  }
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // The next datagram the agent gets, or nothing within 300 ms.
  std::optional<Bytes> agent_gets() {
    if (!readable(agent_.native_handle(), 300)) return std::nullopt;
    Bytes buf(70000);
    udp::endpoint from;
    boost::system::error_code ec;
    const auto n = agent_.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return buf;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::socket server_{io_};
  std::unique_ptr<TurnTcpBridge> bridge_;
  udp::socket agent_{io_};
  udp::socket stranger_{io_};
  std::thread runner_;
};

TEST_F(Bridge, CarriesTheAgentOnlyWithTurnFraming) {
  // Before the agent spoke, the server's messages have nowhere to go.
  asio::write(server_, asio::buffer(message(0x00, 0, 20, 0xee)));
  // Only the agent's own socket may become the peer: a stranger that speaks
  // first is ignored.
  bridge_->allow({agent_.local_endpoint()});
  stranger_.send_to(asio::buffer(message(0x00, 0, 20, 0x11)), bridge_->local_address());
  ASSERT_TRUE(testing::eventually([&] { return bridge_->counters().dropped == 2; }))
      << "the server's message and the stranger's datagram";
  EXPECT_EQ(bridge_->counters().server_bytes, 20u);
  EXPECT_FALSE(bridge_->peer());

  // ChannelData of length 5 goes out padded to 12 bytes; STUN is never padded.
  agent_.send_to(asio::buffer(message(0x40, 5, 9, 0xaa)), bridge_->local_address());
  Bytes padded = message(0x40, 5, 12, 0xaa);
  std::fill(padded.begin() + 9, padded.end(), 0);
  EXPECT_EQ(server_reads(12), padded);
  agent_.send_to(asio::buffer(message(0x00, 8, 28, 0xbb)), bridge_->local_address());
  EXPECT_EQ(server_reads(28), message(0x00, 8, 28, 0xbb));
  ASSERT_TRUE(bridge_->peer());
  EXPECT_EQ(*bridge_->peer(), agent_.local_endpoint());

  // Once the peer is set, any other sender is dropped.
  stranger_.send_to(asio::buffer(message(0x00, 0, 20, 0x22)), bridge_->local_address());

  // From the server: two messages in one write and one split across two
  // writes come out as whole datagrams, padding removed, in order.
  Bytes two = message(0x00, 8, 28, 0xcc);
  const Bytes cd = message(0x41, 5, 12, 0xdd);
  two.insert(two.end(), cd.begin(), cd.end());
  asio::write(server_, asio::buffer(two));
  const Bytes split = message(0x42, 8, 12, 0x99);
  asio::write(server_, asio::buffer(split.data(), 3));
  // The rest goes once the bridge has read the first part on its own.
  const std::uint64_t read_before = 20 + two.size() + 3;
  ASSERT_TRUE(testing::eventually([&] { return bridge_->counters().server_bytes == read_before; }));
  asio::write(server_, asio::buffer(split.data() + 3, split.size() - 3));

  EXPECT_EQ(agent_gets(), message(0x00, 8, 28, 0xcc));
  EXPECT_EQ(agent_gets(), message(0x41, 5, 9, 0xdd));
  EXPECT_EQ(agent_gets(), split);
  // Every byte the server sent is dealt with and nothing more waits for the
  // agent: the message from before the agent spoke was dropped, not kept.
  const std::uint64_t read_all = read_before + split.size() - 3;
  ASSERT_TRUE(testing::eventually([&] { return bridge_->counters().server_bytes == read_all; }));
  EXPECT_EQ(agent_.available(), 0u);
  // The stranger's datagram never reached the server: the next bytes there
  // are the agent's.
  agent_.send_to(asio::buffer(message(0x00, 0, 20, 0x33)), bridge_->local_address());
  EXPECT_EQ(server_reads(20), message(0x00, 0, 20, 0x33));
  EXPECT_EQ(bridge_->counters().dropped, 3u) << "the early message and both of the stranger's datagrams";
}

TEST(BridgeOpen, UnreachableServerFailsEachWay) {
  asio::io_context io;
  // A port with no listener: refused at once.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  struct Case {
    const char* name;
    std::string host;
    bool ipv6;
    TransportError::Kind want;
  };
  const Case cases[] = {
      {"refused", "127.0.0.1", false, TransportError::Kind::Io},
      {"only IPv6 with IPv6 off", "::1", false, TransportError::Kind::BadSignal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<std::unique_ptr<TurnTcpBridge>, TransportError>> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await TurnTcpBridge::open(c.host, port, 3000ms, c.ipv6)); },
                   asio::detached);
    io.run();
    io.restart();
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().kind, c.want) << text(out->error());
  }
}

}  // namespace
}  // namespace varko::transport
