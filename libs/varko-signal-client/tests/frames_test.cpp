#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "varko/signal/client.hpp"
#include "varko/signal/error.hpp"
#include "varko/signal/transport.hpp"

namespace varko::signal {
namespace {

namespace msg = proto::msg;

proto::Bytes server_frame(std::string t, proto::Bytes p, std::uint64_t id = 0, std::string n = "") {
  proto::Frame f{std::move(n), std::move(p), std::move(t), id, {}};
  return proto::cose::encode(f);
}

TEST(ErrorCode, ParsesExactWireTexts) {
  using K = ErrorCode::Kind;
  const std::pair<const char*, K> rows[] = {
      {"BAD_REQUEST", K::BadRequest},         {"HELLO_REQUIRED", K::HelloRequired},
      {"USE_NONCE", K::UseNonce},             {"POP_INVALID", K::PopInvalid},
      {"UNAVAILABLE", K::Unavailable},        {"RATE_LIMITED", K::RateLimited},
      {"NOT_AUTHORIZED", K::NotAuthorized},   {"TARGET_NOT_FOUND", K::TargetNotFound},
      {"TARGET_OFFLINE", K::TargetOffline},   {"SESSION_NOT_FOUND", K::SessionNotFound},
      {"use_nonce", K::Other},                {"", K::Other},
      {"USE_NONCE ", K::Other},
  };
  for (const auto& [wire, kind] : rows) {
    ErrorCode c = ErrorCode::parse(wire);
    EXPECT_EQ(c.kind, kind) << wire;
    EXPECT_EQ(c.as_str(), wire) << "the display of a code is its wire text";
  }
}

TEST(Error, EveryTextAsTheUserSeesIt) {
  using K = Error::Kind;
  const std::pair<Error, const char*> rows[] = {
      {Error::of(K::NotConnected), "sin conexión con signaling"},
      {Error::of(K::ConnectionLost), "la conexión se perdió antes de la respuesta"},
      {Error::of(K::Timeout), "signaling no respondió a tiempo"},
      {Error::of(K::ClientStopped), "el cliente de signaling se detuvo"},
      {Error::from_server(ServerError{ErrorCode::parse("RATE_LIMITED"), 5}), "signaling respondió RATE_LIMITED"},
      {Error::from_server(ServerError{ErrorCode::parse("weird"), 0}), "signaling respondió weird"},
      {Error::with_text(K::Unexpected, "ACK"), "respuesta inesperada: ACK"},
      {Error::from_codec(proto::cose::Error::Payload), "payload no canónico o con campos desconocidos"},
      {Error::from_lease(LeaseError::of(LeaseError::Kind::WrongSession)), "el lease es de otra sesión"},
      {Error::from_device(device::Error::of(device::Error::Kind::InvalidNonce)), "nonce no válido"},
      {Error::of(K::BadUrl), "URL de signaling no válida"},
      {Error::of(K::InsecureUrl), "ws:// sin TLS sólo se permite en compilaciones con la feature insecure-dev"},
      {Error::with_text(K::Transport, "connection refused"), "transporte: connection refused"},
      {Error::with_text(K::Pin, "pin no coincide"), "pin no coincide"},
      {Error::of(K::BadTarget), "destino no válido: se espera display_id de 9 dígitos, dev_id o código de 6"},
  };
  for (const auto& [e, want] : rows) EXPECT_EQ(text(e), want);
  EXPECT_EQ(text(ServerError{ErrorCode::parse("RATE_LIMITED"), 9}), "RATE_LIMITED");
}

TEST(DecodeServer, RefusesWhatTheServiceWouldNotSend) {
  proto::SigHelloOk ok{"dv_x", 1, {}, 0, 1, 123456789, {}};
  proto::Bytes good = proto::cose::encode(ok);

  auto decoded = decode_server(server_frame("HELLO_OK", good, 7, "1700000000.ab"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->type, proto::ServiceType::HelloOk);
  EXPECT_EQ(decoded->id, 7u);
  EXPECT_EQ(decoded->n, "1700000000.ab");

  // HELLO_OK without display_id: the payload is a map of the other fields.
  struct NoDisplay {
    std::string dev;
    std::uint64_t sts = 0;
    proto::Bytes time;
    std::uint64_t ping_s = 0;
    std::uint64_t min_proto = 0;
    static constexpr auto fields() {
      return std::tuple{proto::field("dev", &NoDisplay::dev), proto::field("sts", &NoDisplay::sts),
                        proto::field("time", &NoDisplay::time), proto::field("ping_s", &NoDisplay::ping_s),
                        proto::field("min_proto", &NoDisplay::min_proto)};
    }
  };
  auto missing = decode_server(server_frame("HELLO_OK", proto::cose::encode(NoDisplay{"dv_x", 1, {}, 0, 1})));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Error::Kind::Codec);

  auto lower = decode_server(server_frame("hello_ok", good));
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(text(lower.error()), "respuesta inesperada: hello_ok");

  for (const char* t : {"HELLO", "PING", "ALIVE", ""}) {
    auto r = decode_server(server_frame(t, proto::Bytes{0xA0}));
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().kind, Error::Kind::Unexpected) << t;
  }
  // ACK carries the empty map and nothing else; trailing bytes are refused.
  EXPECT_FALSE(decode_server(server_frame("ACK", proto::cose::encode(proto::SigWarn{"s", 1}))).ok());
  proto::Bytes trailing = server_frame("ACK", proto::Bytes{0xA0});
  trailing.push_back(0);
  EXPECT_EQ(decode_server(trailing).error().kind, Error::Kind::Codec);
  EXPECT_TRUE(decode_server(server_frame("ACK", proto::Bytes{0xA0})).ok());
}

TEST(ServerTime, ReadsTheDigitsBeforeTheFirstStop) {
  const std::pair<const char*, std::optional<std::uint64_t>> rows[] = {
      {"1700000000.ab", 1700000000},
      {"1700000000.", std::nullopt},
      {".1700000000", std::nullopt},
      {"17000a0000.ab", std::nullopt},
      {"99999999999999999999.ab", std::nullopt},
      {"18446744073709551615.x", UINT64_MAX},
      {"", std::nullopt},
      {"1.2.3", 1},
  };
  for (const auto& [nonce, want] : rows) EXPECT_EQ(server_time(nonce), want) << nonce;
}

TEST(Target, ParsesTheThreeForms) {
  using K = Target::Kind;
  const std::string dev = "dv_" + std::string(26, 'a');
  struct Row {
    std::string input;
    std::optional<K> kind;
    std::string text;
  };
  const Row rows[] = {
      {dev, K::DevId, dev},
      {"DV_" + std::string(26, 'a'), std::nullopt, ""},
      {"dv_" + std::string(25, 'a'), std::nullopt, ""},
      {"dv_" + std::string(27, 'a'), std::nullopt, ""},
      {" 123 456 789 ", K::DisplayId, "123456789"},
      {"123\t456\u00a0789", K::DisplayId, "123456789"},
      {"12345678", std::nullopt, ""},
      {"1234567890", std::nullopt, ""},
      {"1234a6789", std::nullopt, ""},
      {"123456", K::Code, "123456"},
      {"\uff11\uff12\uff13\uff14\uff15\uff16", std::nullopt, ""},  // full-width digits
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    auto t = Target::parse(row.input);
    if (!row.kind) {
      ASSERT_FALSE(t.ok()) << row.input;
      EXPECT_EQ(t.error().kind, Error::Kind::BadTarget);
      continue;
    }
    ASSERT_TRUE(t.ok()) << row.input;
    EXPECT_EQ(t->kind, *row.kind) << row.input;
    EXPECT_EQ(t->text, row.text) << row.input;
  }
}

TEST(ParseUrl, OnlyPlainWssUrls) {
  struct Row {
    const char* url;
    std::optional<Error::Kind> error;
    const char* host = "";
    std::uint16_t port = 443;
    const char* target = "/";
  };
  const Row rows[] = {
      {"wss://signal.example.org/v1/ws", std::nullopt, "signal.example.org", 443, "/v1/ws"},
      {"WSS://127.0.0.1:8443", std::nullopt, "127.0.0.1", 8443, "/"},
      {"wss://[::1]:9000/ws?x=1", std::nullopt, "::1", 9000, "/ws?x=1"},
      {"wss://host?x", std::nullopt, "host", 443, "/?x"},
      {"ws://127.0.0.1/ws", Error::Kind::InsecureUrl},
      {"https://host/ws", Error::Kind::BadUrl},
      {"wss:///ws", Error::Kind::BadUrl},
      {"wss://user@host/", Error::Kind::BadUrl},
      {"wss://host:0/", Error::Kind::BadUrl},
      {"wss://host:65536/", Error::Kind::BadUrl},
      {"wss://host:/", Error::Kind::BadUrl},
      {"wss://ho st/", Error::Kind::BadUrl},
      {"wss://host/a b", Error::Kind::BadUrl},
      {"signal.example.org", Error::Kind::BadUrl},
      {"", Error::Kind::BadUrl},
  };
  for (const auto& row : rows) {
    auto u = parse_url(row.url);
    if (row.error) {
      ASSERT_FALSE(u.ok()) << row.url;
      EXPECT_EQ(u.error().kind, *row.error) << row.url;
      continue;
    }
    ASSERT_TRUE(u.ok()) << row.url;
    EXPECT_EQ(u->host, row.host) << row.url;
    EXPECT_EQ(u->port, row.port) << row.url;
    EXPECT_EQ(u->target, row.target) << row.url;
  }
}

}  // namespace
}  // namespace varko::signal
