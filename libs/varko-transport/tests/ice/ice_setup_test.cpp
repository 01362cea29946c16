#include "varko/transport/ice_setup.hpp"

#include "../../src/ice/stun_probe.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace varko::transport {
namespace {

using ice::AgentUrl;

TEST(AgentUrl, Parse) {
  struct Case {
    const char* text;
    bool ok;
    AgentUrl::Scheme scheme = AgentUrl::Scheme::Stun;
    const char* host = "";
    std::uint16_t port = 0;
    AgentUrl::Transport transport = AgentUrl::Transport::Udp;
  };
  using S = AgentUrl::Scheme;
  using T = AgentUrl::Transport;
  const Case cases[] = {
      {"stun:stun.example.org", true, S::Stun, "stun.example.org", 3478, T::Udp},
      {"stun:127.0.0.1:19302", true, S::Stun, "127.0.0.1", 19302, T::Udp},
      {"turn:turn.example.org?transport=tcp", true, S::Turn, "turn.example.org", 3478, T::Tcp},
      {"turn:127.0.0.1:3479?transport=udp", true, S::Turn, "127.0.0.1", 3479, T::Udp},
      {"turn:[::1]:3478?transport=tcp", true, S::Turn, "::1", 3478, T::Tcp},
      {"turn:h?transport=sctp", true, S::Turn, "h", 3478, T::Other},
      {"turns:turn.example.org", true, S::Turns, "turn.example.org", 5349, T::Tcp},
      {"stuns:s.example.org:443", true, S::Stuns, "s.example.org", 443, T::Tcp},
      {"http://x", false},
      {"stun:", false},
      {"stun:host:0", false},
      {"stun:host:70000", false},
      {"stun:host:", false},
      {"stun:host?transport=udp", false},
      {"turn:[::1", false},
      {"turn:::1", false},
      {"turn:ho st", false},
      {"nourl", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_agent_url(c.text);
    ASSERT_EQ(u.ok(), c.ok);
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->transport, c.transport);
  }
  // What is wrong is the transport error's detail.
  EXPECT_EQ(text(parse_agent_url("http://x").error()), "parámetros de sesión inválidos: esquema desconocido");
}

IceSetup run_prepare(std::vector<IceServer> servers, bool relay_only) {
  boost::asio::io_context io;
  IceSetup out;
  boost::asio::co_spawn(io, ice::prepare(std::move(servers), relay_only, TransportTuning{}),
                        [&](std::exception_ptr e, IceSetup s) {
                          if (e) std::rethrow_exception(e);
                          out = std::move(s);
                        });
  io.run();
  return out;
}

TEST(Prepare, ServerListWithoutNetwork) {
  const std::vector<IceServer> servers = {
      {{"stun:127.0.0.1:3478", "turns:t.example.org", "stuns:s.example.org", "turn:t?transport=sctp"}, "", ""},
      {{"not a url"}, "", ""},
      {{"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.2"}, "user", "secret"},
  };
  auto all = run_prepare(servers, false);
  ASSERT_EQ(all.urls.size(), 3u);
  EXPECT_EQ(all.urls[0].scheme, AgentUrl::Scheme::Stun);
  EXPECT_TRUE(all.urls[0].username.empty());
  EXPECT_EQ(all.urls[1].username, "user");
  EXPECT_EQ(all.urls[1].password, "secret");
  EXPECT_EQ(all.urls[2].host, "127.0.0.2");
  EXPECT_TRUE(all.has_turn);
  EXPECT_TRUE(all.bridges.empty());

  auto relay = run_prepare(servers, true);
  ASSERT_EQ(relay.urls.size(), 2u);  // the stun URL is left out
  EXPECT_EQ(relay.urls[0].scheme, AgentUrl::Scheme::Turn);

  // Names become addresses for the agent; an IPv6-only server is left out
  // while IPv6 is off.
  auto named = run_prepare({{{"turn:localhost:3478?transport=udp", "stun:[::1]:3478"}, "u", "p"}}, false);
  ASSERT_EQ(named.urls.size(), 1u);
  EXPECT_EQ(named.urls[0].host, "127.0.0.1");

  auto stun_only = run_prepare({{{"stun:127.0.0.1"}, "", ""}}, true);
  EXPECT_TRUE(stun_only.urls.empty());
  EXPECT_FALSE(stun_only.has_turn);
}

TEST(StunProbe, WhatCountsAsAnAnswer) {
  const ice::StunTransaction id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto request = ice::stun_binding_request(id);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 8), (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}));
  // A success answer: the request's header as a response, with one
  // XOR-MAPPED-ADDRESS attribute (12 bytes).
  Bytes success(request.begin(), request.end());
  success[1] = 0x01;
  success[0] = 0x01;
  success[3] = 12;
  for (std::uint8_t b : {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x11, 0x22, 0x5e, 0x12, 0xa4, 0x43}) success.push_back(b);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool answers;
  };
  const Case cases[] = {
      {"success", [](Bytes&) {}, true},
      {"error answer", [](Bytes& b) { b[1] = 0x11; }, true},
      {"the request itself", [](Bytes& b) { b[0] = 0x00; }, false},
      {"another method", [](Bytes& b) { b[1] = 0x03; }, false},
      {"another transaction", [](Bytes& b) { b[19] ^= 1; }, false},
      {"no magic cookie", [](Bytes& b) { b[4] = 0; }, false},
      {"length beyond the datagram", [](Bytes& b) { b[3] = 16; }, false},
      {"cut short", [](Bytes& b) { b.resize(19); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d = success;
    c.change(d);
    EXPECT_EQ(ice::answers_stun_request(d, id), c.answers);
  }
}

}  // namespace
}  // namespace varko::transport
