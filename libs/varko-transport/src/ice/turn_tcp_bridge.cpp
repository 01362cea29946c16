#include "varko/transport/turn_tcp_bridge.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "varko/base/close_on_exec.hpp"

namespace varko::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace turn {

namespace {
std::size_t length_field(ByteView b) { return (std::size_t{b[2]} << 8) | b[3]; }
bool is_channel_data(std::uint8_t first) { return first >= 64; }
}  // namespace

std::optional<Frame> next_frame(ByteView stream) noexcept {
  if (stream.size() < 4) return std::nullopt;
  const std::size_t len = length_field(stream);
  Frame f;
  if (is_channel_data(stream[0])) {
    f.datagram = 4 + len;
    f.wire = (f.datagram + 3) & ~std::size_t{3};
  } else {
    f.datagram = f.wire = 20 + len;
  }
  if (stream.size() < f.wire) return std::nullopt;
  return f;
}

std::size_t padding_for(ByteView datagram) noexcept {
  if (datagram.empty() || !is_channel_data(datagram[0])) return 0;
  return (4 - datagram.size() % 4) % 4;
}

}  // namespace turn

namespace {
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kMaxDatagram = 65555;
}  // namespace

struct TurnTcpBridge::Shared {
  Shared(tcp::socket t, udp::socket u) : tcp_stream(std::move(t)), udp_socket(std::move(u)) {}
  tcp::socket tcp_stream;
  udp::socket udp_socket;
  mutable std::mutex mu;  // over the two fields below, held only to read or set them
  std::optional<std::vector<udp::endpoint>> allowed;
  std::optional<udp::endpoint> peer;
  std::atomic<std::uint64_t> server_bytes{0};
  std::atomic<std::uint64_t> dropped{0};

  std::optional<udp::endpoint> get_peer() const {
    std::lock_guard lock(mu);
    return peer;
  }
  // Whether a datagram from `from` is carried; the first allowed sender
  // becomes the peer.
  bool admit(const udp::endpoint& from) {
    std::lock_guard lock(mu);
    if (peer) return *peer == from;
    if (!allowed || std::find(allowed->begin(), allowed->end(), from) == allowed->end()) return false;
    peer = from;
    return true;
  }
};

namespace {

asio::awaitable<void> tcp_to_udp(std::shared_ptr<TurnTcpBridge::Shared> sh);
asio::awaitable<void> udp_to_tcp(std::shared_ptr<TurnTcpBridge::Shared> sh);

}  // namespace

std::unique_ptr<TurnTcpBridge> TurnTcpBridge::start(tcp::socket tcp_stream, udp::socket udp_socket) {
  // Both pumps on one strand: they share the two sockets.
  std::unique_ptr<TurnTcpBridge> b(new TurnTcpBridge(rt::make_strand_of(tcp_stream.get_executor())));
  b->local_ = udp_socket.local_endpoint();
  b->shared_ = std::make_shared<Shared>(std::move(tcp_stream), std::move(udp_socket));
  b->pumps_.spawn(tcp_to_udp(b->shared_));
  b->pumps_.spawn(udp_to_tcp(b->shared_));
  return b;
}

TurnTcpBridge::~TurnTcpBridge() = default;  // the pumps are cancelled, the sockets close with them

void TurnTcpBridge::allow(std::vector<udp::endpoint> agent_sockets) {
  std::lock_guard lock(shared_->mu);
  shared_->allowed = std::move(agent_sockets);
}

std::optional<udp::endpoint> TurnTcpBridge::peer() const { return shared_->get_peer(); }

TurnTcpBridge::Counters TurnTcpBridge::counters() const {
  return {shared_->server_bytes.load(std::memory_order_relaxed), shared_->dropped.load(std::memory_order_relaxed)};
}

namespace {

asio::awaitable<void> tcp_to_udp(std::shared_ptr<TurnTcpBridge::Shared> sh) {
  Bytes buf;
  buf.reserve(kReadChunk);
  std::array<std::uint8_t, kReadChunk> chunk{};
  for (;;) {
    auto [ec, n] = co_await sh->tcp_stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    std::size_t at = 0;
    while (auto f = turn::next_frame(ByteView(buf).subspan(at))) {
      if (auto peer = sh->get_peer()) {
        auto [sec, sent] = co_await sh->udp_socket.async_send_to(asio::buffer(buf.data() + at, f->datagram), *peer,
                                                                  asio::as_tuple(asio::use_awaitable));
        if (sec == asio::error::operation_aborted) co_return;
        (void)sent;  // any other send error drops this message only
      } else {
        sh->dropped.fetch_add(1, std::memory_order_relaxed);
      }
      at += f->wire;
    }
    // Counted once the bytes are dealt with, so that a reader of the
    // counters sees every message they completed already carried or dropped.
    sh->server_bytes.fetch_add(n, std::memory_order_relaxed);
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

asio::awaitable<void> udp_to_tcp(std::shared_ptr<TurnTcpBridge::Shared> sh) {
  Bytes buf(kMaxDatagram + 4);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await sh->udp_socket.async_receive_from(asio::buffer(buf.data(), kMaxDatagram), from,
                                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!sh->admit(from)) {
      sh->dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const std::size_t pad = turn::padding_for(ByteView(buf.data(), n));
    std::fill_n(buf.begin() + static_cast<std::ptrdiff_t>(n), pad, std::uint8_t{0});
    auto [wec, w] = co_await asio::async_write(sh->tcp_stream, asio::buffer(buf.data(), n + pad),
                                               asio::as_tuple(asio::use_awaitable));
    (void)w;
    if (wec) co_return;
  }
}

asio::awaitable<std::optional<boost::system::error_code>> connect_within(tcp::socket& s, const tcp::endpoint& ep,
                                                                          std::chrono::milliseconds limit) {
  asio::steady_timer timer(s.get_executor(), limit);
  auto [order, cec, tec] = co_await asio::experimental::make_parallel_group(
                               s.async_connect(ep, asio::deferred), timer.async_wait(asio::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) co_return cec;  // connected or refused
  (void)tec;
  co_return std::nullopt;           // timed out
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TurnTcpBridge>, TransportError>> TurnTcpBridge::open(
    std::string host, std::uint16_t port, std::chrono::milliseconds connect_timeout, bool ipv6) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return err(TransportError::io(rec.message()));
  std::optional<TransportError> last;
  for (const auto& entry : results) {
    const auto ep = entry.endpoint();
    if (ep.address().is_v6() && !ipv6) continue;
    tcp::socket s(ex);
    auto r = co_await connect_within(s, ep, connect_timeout);
    if (!r) {
      last = TransportError::timeout("conexión TCP con el servidor TURN");
      continue;
    }
    if (*r) {
      last = TransportError::io(r->message());
      continue;
    }
    boost::system::error_code ec;
    close_on_exec(s.native_handle());
    s.set_option(tcp::no_delay(true), ec);
    if (ec) co_return err(TransportError::io(ec.message()));
    const auto loopback = ep.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                               : asio::ip::address(asio::ip::address_v4::loopback());
    udp::socket u(ex);
    u.open(ep.address().is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) close_on_exec(u.native_handle());
    if (!ec) u.bind(udp::endpoint(loopback, 0), ec);
    if (ec) co_return err(TransportError::io(ec.message()));
    co_return start(std::move(s), std::move(u));
  }
  if (last) co_return err(std::move(*last));
  co_return err(TransportError::bad_signal("TURN/TCP sin dirección"));
}

}  // namespace varko::transport
