#include "varko/transport/ice_setup.hpp"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "stun_probe.hpp"

namespace varko::transport {

namespace asio = boost::asio;
using ice::AgentUrl;

Result<AgentUrl, TransportError> parse_agent_url(std::string_view text) {
  AgentUrl u;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return err(TransportError::invalid_params("falta el esquema"));
  const auto scheme = text.substr(0, colon);
  if (scheme == "stun") {
    u.scheme = AgentUrl::Scheme::Stun;
  } else if (scheme == "stuns") {
    u.scheme = AgentUrl::Scheme::Stuns;
  } else if (scheme == "turn") {
    u.scheme = AgentUrl::Scheme::Turn;
  } else if (scheme == "turns") {
    u.scheme = AgentUrl::Scheme::Turns;
  } else {
    return err(TransportError::invalid_params("esquema desconocido"));
  }
  const bool secure = u.scheme == AgentUrl::Scheme::Stuns || u.scheme == AgentUrl::Scheme::Turns;
  const bool turn = u.scheme == AgentUrl::Scheme::Turn || u.scheme == AgentUrl::Scheme::Turns;
  u.port = secure ? 5349 : 3478;
  u.transport = secure ? AgentUrl::Transport::Tcp : AgentUrl::Transport::Udp;

  auto rest = text.substr(colon + 1);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return err(TransportError::invalid_params("dirección IPv6 sin cerrar"));
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return err(TransportError::invalid_params("texto tras la dirección"));
      port = after.substr(1);
    }
  } else if (const auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (host.find(':') != std::string_view::npos) {
      return err(TransportError::invalid_params("dirección IPv6 sin corchetes"));
    }
  }
  if (host.empty()) return err(TransportError::invalid_params("falta el servidor"));
  for (char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '.' || ch == '-' || ch == ':' || ch == '_';
    if (!ok) return err(TransportError::invalid_params("servidor con caracteres no válidos"));
  }
  if (!port.empty() || rest.ends_with(':')) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
      return err(TransportError::invalid_params("puerto no válido"));
    u.port = static_cast<std::uint16_t>(value);
  }
  if (!query.empty()) {
    if (!turn || !query.starts_with("transport=")) return err(TransportError::invalid_params("parámetro desconocido"));
    const auto t = query.substr(10);
    u.transport = t == "udp" ? AgentUrl::Transport::Udp
                  : t == "tcp" ? AgentUrl::Transport::Tcp
                               : AgentUrl::Transport::Other;
  }
  u.host = std::string(host);
  return u;
}

namespace ice {

asio::awaitable<Result<OpenedBridge, TransportError>> open_bridge(const AgentUrl& url, const TransportTuning& tuning) {
  auto opened = co_await TurnTcpBridge::open(url.host, url.port, tuning.turn_tcp_connect_timeout, tuning.ipv6);
  if (!opened) co_return err(std::move(opened).error());
  auto bridge = std::move(*opened);
  const auto local = bridge->local_address();
  const auto addr = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
  auto agent_url = parse_agent_url("turn:" + addr + ":" + std::to_string(local.port()) + "?transport=udp");
  if (!agent_url) co_return err(std::move(agent_url).error());
  co_return OpenedBridge{std::move(bridge), std::move(*agent_url)};
}

namespace {

// The agent takes server addresses as IP literals; names are resolved here,
// off the runtime's threads, and the first usable address is kept.
asio::awaitable<bool> resolve_host(AgentUrl& url, bool ipv6) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(url.host, ec);
  if (!ec) co_return ipv6 || literal.is_v4();
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return false;
  for (const auto& entry : results) {
    const auto addr = entry.endpoint().address();
    if (addr.is_v6() && !ipv6) continue;
    url.host = addr.to_string();
    co_return true;
  }
  co_return false;
}

// The agent takes one STUN server, the first of its list: with several,
// the first that answers stays and the others go.
asio::awaitable<void> keep_answering_stun(std::vector<AgentUrl>& urls) {
  const auto is_stun = [](const AgentUrl& u) { return u.scheme == AgentUrl::Scheme::Stun; };
  std::vector<asio::ip::udp::endpoint> servers;
  for (const auto& u : urls) {
    if (!is_stun(u)) continue;
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(u.host, ec);  // resolved above
    if (ec) co_return;
    servers.emplace_back(addr, u.port);
  }
  if (servers.size() < 2) co_return;
  const auto chosen = co_await first_answering(servers, rt::system_clock());
  if (!chosen) co_return;  // none answers: the agent keeps trying the first
  std::size_t index = 0;
  std::erase_if(urls, [&](const AgentUrl& u) { return is_stun(u) && index++ != *chosen; });
}

}  // namespace

asio::awaitable<IceSetup> prepare(std::vector<IceServer> servers, bool relay_only, TransportTuning tuning) {
  IceSetup setup;
  for (auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = parse_agent_url(text);
      if (!url) {
        spdlog::warn("URL ICE ilegible; se omite url={} error={}", text, url.error());
        continue;
      }
      const bool stun = url->scheme == AgentUrl::Scheme::Stun;
      const bool turn_udp = url->scheme == AgentUrl::Scheme::Turn && url->transport == AgentUrl::Transport::Udp;
      if (stun && relay_only) continue;
      if ((stun || turn_udp) && !co_await resolve_host(*url, tuning.ipv6)) {
        spdlog::warn("servidor ICE sin dirección; se omite url={}", text);
        continue;
      }
      if (stun) {
        setup.urls.push_back(std::move(*url));
        continue;
      }
      if (turn_udp) {
        url->username = server.username;
        url->password = server.credential;
        setup.urls.push_back(std::move(*url));
        setup.has_turn = true;
        continue;
      }
      if (url->scheme == AgentUrl::Scheme::Turn && url->transport == AgentUrl::Transport::Tcp) {
        auto opened = co_await open_bridge(*url, tuning);
        if (!opened) {
          spdlog::warn("TURN/TCP inalcanzable; se omite url={} error={}", text, opened.error());
          continue;
        }
        opened->url.username = server.username;
        opened->url.password = server.credential;
        setup.urls.push_back(std::move(opened->url));
        setup.bridges.push_back(std::move(opened->bridge));
        setup.has_turn = true;
        continue;
      }
      spdlog::warn("stuns:/turns: no soportado todavía; se omite url={}", text);
    }
  }
  co_await keep_answering_stun(setup.urls);
  co_return setup;
}

AgentConfig agent_config(const std::vector<AgentUrl>& urls, bool relay_only, bool controlling,
                         const TransportTuning& tuning) {
  AgentConfig c;
  c.controlling = controlling;
  c.urls = urls;
  c.relay_only = relay_only;
  c.ipv6 = tuning.ipv6;
  c.include_loopback = tuning.include_loopback;
  c.local_addresses = tuning.local_addresses;
  return c;
}

rt::Task<Result<AgentHandle, TransportError>> build_agent(std::vector<AgentUrl> urls, bool relay_only,
                                                          bool controlling, TransportTuning tuning) {
  AgentConfig config = agent_config(urls, relay_only, controlling, tuning);
  co_return co_await make_nice_agent(std::move(config));
}

}  // namespace ice
}  // namespace varko::transport
