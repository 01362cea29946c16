#include "stun_probe.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "varko/base/close_on_exec.hpp"
#include "varko/base/random.hpp"
#include "varko/rt/runtime.hpp"

namespace varko::transport::ice {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xa4, 0x42};
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kBindingError = 0x0111;

enum class Heard : std::uint8_t { Answer, Unreachable };

// Reads until the answer comes or the socket fails; other datagrams are
// ignored.
asio::awaitable<Heard> await_answer(udp::socket& socket, StunTransaction id) {
  std::array<std::uint8_t, 1500> buf{};
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Heard::Unreachable;
    if (answers_stun_request(ByteView(buf.data(), n), id)) co_return Heard::Answer;
  }
}

}  // namespace

std::array<std::uint8_t, 20> stun_binding_request(const StunTransaction& id) {
  std::array<std::uint8_t, 20> out{};
  out[0] = static_cast<std::uint8_t>(kBindingRequest >> 8);
  out[1] = static_cast<std::uint8_t>(kBindingRequest & 0xff);
  std::memcpy(out.data() + 4, kCookie, 4);
  std::memcpy(out.data() + 8, id.data(), id.size());
  return out;
}

bool answers_stun_request(ByteView d, const StunTransaction& id) {
  if (d.size() < 20) return false;
  const auto type = static_cast<std::uint16_t>((d[0] << 8) | d[1]);
  const auto length = static_cast<std::size_t>((d[2] << 8) | d[3]);
  if (type != kBindingSuccess && type != kBindingError) return false;
  if (length % 4 != 0 || 20 + length != d.size()) return false;
  return std::memcmp(d.data() + 4, kCookie, 4) == 0 && std::memcmp(d.data() + 8, id.data(), id.size()) == 0;
}

asio::awaitable<std::optional<std::size_t>> first_answering(std::vector<udp::endpoint> servers,
                                                            rt::ClockHandle clock) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    udp::socket socket(ex);
    boost::system::error_code ec;
    // Connected, so that an unreachable port fails the wait at once.
    socket.open(servers[i].protocol(), ec);
    if (!ec) close_on_exec(socket.native_handle());
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) socket.connect(servers[i], ec);
    if (ec) continue;
    StunTransaction id{};
    if (!random_bytes(id)) continue;
    const auto request = stun_binding_request(id);
    for (int attempt = 0; attempt < kStunProbeTries; ++attempt) {
      socket.send(asio::buffer(request), 0, ec);
      if (ec) break;
      auto heard = co_await rt::with_timeout(*clock, kStunProbeWait, await_answer(socket, id));
      if (!heard) continue;  // no answer yet: ask again
      if (*heard == Heard::Answer) co_return i;
      break;
    }
    spdlog::debug("servidor STUN sin respuesta; se prueba el siguiente servidor={}", servers[i].address().to_string());
  }
  co_return std::nullopt;
}

}  // namespace varko::transport::ice
