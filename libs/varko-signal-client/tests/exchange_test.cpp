#include "varko/signal/exchange.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "varko/proto/proof.hpp"
#include "varko/rt/runtime.hpp"

namespace varko::signal {
namespace {

using namespace std::chrono_literals;
using testing::kWall;
namespace ev = client::ev;
namespace msg = proto::msg;
using OK = Outcome::Kind;

TEST(NoncePool, KeepsTheNewest32ForTheirLifetime) {
  const rt::Instant t0{std::chrono::hours(1)};
  NoncePool pool;
  pool.push("", t0);
  EXPECT_EQ(pool.size(), 0u) << "an empty nonce is not pooled";
  for (int i = 0; i < 33; ++i) pool.push("n" + std::to_string(i), t0);
  EXPECT_EQ(pool.size(), 32u);
  EXPECT_EQ(pool.take(t0), "n32") << "the newest goes first";
  EXPECT_EQ(pool.size(), 31u);

  struct Row {
    const char* name;
    rt::Duration age;  // of the only entry when taken
    const char* want;
  };
  const Row rows[] = {
      {"539 s old", 539s, "x"},
      {"540 s old", 540s, ""},
      {"from the future", -5s, "x"},
  };
  for (const auto& row : rows) {
    NoncePool p;
    p.push("x", t0);
    EXPECT_EQ(p.take(t0 + row.age), row.want) << row.name;
  }
  // A fresh entry behind stale ones survives the dropping.
  NoncePool mixed;
  mixed.push("old", t0);
  mixed.push("new", t0 + 600s);
  EXPECT_EQ(mixed.take(t0 + 600s), "new");
  EXPECT_EQ(mixed.take(t0 + 600s), "");
}

TEST(RequestIds, StartAtOneAndNeverYieldZero) {
  RequestIds ids;
  EXPECT_EQ(ids.next(), 1u);
  EXPECT_EQ(ids.next(), 2u);
  RequestIds near_end(UINT64_MAX - 1);
  EXPECT_EQ(near_end.next(), UINT64_MAX);
  EXPECT_EQ(near_end.next(), 1u);
}

TEST(PingInterval, ClampedToFiveAndThreeHundredSeconds) {
  const std::pair<std::uint64_t, rt::Duration> rows[] = {
      {0, 30s}, {1, 5s}, {3, 5s}, {5, 5s}, {60, 60s}, {300, 300s}, {1000, 300s}, {UINT64_MAX, 300s}};
  for (const auto& [ping_s, want] : rows) EXPECT_EQ(ping_interval(ping_s), want) << ping_s;
}

TEST(Backoff, DelaysSpreadOverTheUpperHalf) {
  // Attempt n: d = min(1 s * 2^n, 60 s); delays lie in [d/2, d].
  const std::uint64_t d_ms[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  Backoff low, high;
  for (std::size_t n = 0; n < std::size(d_ms); ++n) {
    EXPECT_EQ(low.next(0), std::chrono::milliseconds(d_ms[n] / 2)) << "attempt " << n;
    const std::uint64_t span = d_ms[n] - d_ms[n] / 2 + 1;
    EXPECT_EQ(high.next(UINT64_MAX), std::chrono::milliseconds(d_ms[n] / 2 + UINT64_MAX % span)) << "attempt " << n;
    EXPECT_EQ(low.attempt, n + 1);
  }
  Backoff big{1s, 60s, 500};
  EXPECT_EQ(big.next(0), 30s) << "the shift stops at 20";
  Backoff overflow{std::chrono::hours(24 * 365 * 100), 60s, 20};
  EXPECT_EQ(overflow.next(0), 30s) << "an overflowing base gives max";
  Backoff saturated{1s, 60s, UINT32_MAX};
  saturated.next(0);
  EXPECT_EQ(saturated.attempt, UINT32_MAX);
}

// The connection machine, fed by hand.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [etx, erx] = rt::unbounded<client::Event>();
    events_.emplace(std::move(erx));
    auto hello = rt::watch<std::optional<client::HelloInfo>>(std::nullopt);
    hello_rx_.emplace(std::move(hello.rx));
    auto cfg = client::Config::make("wss://127.0.0.1/ws", "test-1", ring_, signed_);
    core_.emplace(std::move(cfg), key_, ServerClock(time_.readings()), GuardRuntime{rt_.executor(), time_.timers},
                  std::move(etx), std::move(hello.tx));
    conn_.emplace(*core_, now());
  }
  void TearDown() override {
    conn_.reset();
    core_.reset();
  }

  rt::Instant now() const { return time_.timers->now(); }

  static proto::Bytes server(std::string_view t, proto::Bytes p, std::uint64_t id, std::string n = "") {
    return proto::cose::encode(proto::Frame{std::move(n), std::move(p), std::string(t), id, {}});
  }
  template <class T>
  static WsMessage bin(std::string_view t, const T& payload, std::uint64_t id, std::string n = "") {
    return WsMessage{WsMessage::Kind::Binary, server(t, proto::cose::encode(payload), id, std::move(n)), {}};
  }
  static WsMessage error_frame(std::string code, std::uint64_t id, std::uint64_t retry = 0, std::string n = "") {
    return bin(msg::kError, proto::SigError{std::move(code), retry, {}}, id, std::move(n));
  }
  static proto::Frame sent(const proto::Bytes& bytes) { return *proto::cose::from_canonical<proto::Frame>(bytes); }
  static std::string nonce_of(const proto::Frame& f) {
    auto parsed = proto::cose::Parsed::parse(f.pop, proto::cose::kAlgEs256);
    return parsed->claims<proto::PoP>()->nonce;
  }

  // HELLO and HELLO_OK; returns the HELLO's id.
  std::uint64_t connect(std::uint64_t ping_s = 0) {
    auto hello = conn_->hello(now());
    const std::uint64_t id = sent(*hello).id;
    proto::SigHelloOk ok{"dv_me", kWall, {}, ping_s, 1, 123456789, {}};
    auto step = conn_->on_hello_message(bin(msg::kHelloOk, ok, id), now());
    EXPECT_EQ(step.kind, HelloStep::Kind::Connected);
    drain();
    return id;
  }

  std::vector<client::Event> drain() {
    std::vector<client::Event> out;
    while (auto e = events_->try_receive()) out.push_back(std::move(*e));
    return out;
  }

  // Sends a request command; the reply arrives on the returned receiver.
  std::pair<proto::Frame, rt::OneShotReceiver<Result<client::Reply, Error>>> request(
      std::string t, proto::Bytes body, std::optional<client::SessionEnd> end = std::nullopt) {
    auto [tx, rx] = rt::oneshot<Result<client::Reply, Error>>();
    auto step = conn_->on_command(client::Request{std::move(t), std::move(body), std::move(end), std::move(tx)}, now());
    EXPECT_EQ(step.writes.size(), 1u);
    return {sent(step.writes.at(0).frame), std::move(rx)};
  }

  proto::Bytes lease_bytes(std::string sid, std::string viewer, std::string host, std::uint64_t exp_in = 60) const {
    auto t = signed_.now();
    return testing::sig_key().seal(testing::make_lease(std::move(sid), std::move(viewer), std::move(host), t, t + exp_in));
  }

  rt::Runtime rt_{1};
  testing::TestTime time_;
  device::DeviceKeyHandle key_ = testing::device_key(0x51);
  std::shared_ptr<SharedKeyRing> ring_ = testing::make_ring();
  SignedClock signed_ = time_.signed_clock(key_, ring_);
  std::optional<rt::Receiver<client::Event>> events_;
  std::optional<rt::WatchReceiver<std::optional<client::HelloInfo>>> hello_rx_;
  std::optional<TaskCore> core_;
  std::optional<Connection> conn_;
};

TEST_F(ExchangeTest, HelloSignsWithServiceNoncesAndRetriesOnce) {
  auto first = sent(*conn_->hello(now()));
  EXPECT_EQ(first.t, "HELLO");
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.n, "");
  EXPECT_EQ(nonce_of(first), "") << "a fresh client holds no nonce";

  // USE_NONCE with a nonce: a second HELLO under a new id, signed with it.
  auto step = conn_->on_hello_message(error_frame("USE_NONCE", first.id, 0, "1700000000.abc"), now());
  ASSERT_EQ(step.kind, HelloStep::Kind::Resend);
  auto second = sent(step.frame);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(nonce_of(second), "1700000000.abc");

  // A frame answering something else is dropped.
  EXPECT_EQ(conn_->on_hello_message(bin(msg::kAck, proto::SigEmpty{}, 99), now()).kind, HelloStep::Kind::Wait);

  auto again = conn_->on_hello_message(error_frame("USE_NONCE", second.id), now());
  ASSERT_EQ(again.kind, HelloStep::Kind::End);
  EXPECT_EQ(again.outcome.kind, OK::Lost);
  EXPECT_EQ(again.outcome.reason, "HELLO: USE_NONCE");
}

TEST_F(ExchangeTest, HelloAnswers) {
  struct Row {
    const char* name;
    std::function<WsMessage(std::uint64_t id)> answer;
    OK kind;
    std::string reason;
    rt::Duration least{};
  };
  const Row rows[] = {
      {"not authorised", [](auto id) { return error_frame("NOT_AUTHORIZED", id); }, OK::Rejected, ""},
      {"rate limited", [](auto id) { return error_frame("RATE_LIMITED", id, 120); }, OK::Lost, "HELLO: RATE_LIMITED",
       120s},
      {"another type", [](auto id) { return bin(msg::kAck, proto::SigEmpty{}, id); }, OK::Lost, "HELLO: llegó ACK"},
      {"closed", [](auto) { return WsMessage{WsMessage::Kind::Close, {}, "bye"}; }, OK::Lost,
       "HELLO: conexión cerrada"},
      {"ended", [](auto) { return WsMessage{WsMessage::Kind::End, {}, {}}; }, OK::Lost, "HELLO: conexión cerrada"},
      {"error", [](auto) { return WsMessage{WsMessage::Kind::Error, {}, "transporte: reset"}; }, OK::Lost,
       "transporte: reset"},
  };
  for (const auto& row : rows) {
    Connection c(*core_, now());
    auto id = sent(*c.hello(now())).id;
    auto step = c.on_hello_message(row.answer(id), now());
    ASSERT_EQ(step.kind, HelloStep::Kind::End) << row.name;
    EXPECT_EQ(step.outcome.kind, row.kind) << row.name;
    EXPECT_EQ(step.outcome.reason, row.reason) << row.name;
    EXPECT_EQ(step.outcome.least, row.least) << row.name;
  }
  // The retry time of a refused HELLO is the least delay before the next try.
  Outcome limited = Outcome::lost("HELLO: RATE_LIMITED", 120s);
  EXPECT_EQ(after_end(*core_, limited, 0).delay, rt::Duration(120s));
}

TEST_F(ExchangeTest, HelloOkPublishesAndSetsThePingInterval) {
  const std::pair<std::uint64_t, rt::Duration> rows[] = {{0, 30s}, {3, 5s}, {1000, 300s}};
  for (const auto& [ping_s, want] : rows) {
    core_->config.backoff.attempt = 4;
    Connection c(*core_, now());
    auto id = sent(*c.hello(now())).id;
    proto::SigHelloOk ok{"dv_me", kWall + 77, testing::time_token(kWall + 50), ping_s, 1, 123456789, {}};
    ASSERT_EQ(c.on_hello_message(bin(msg::kHelloOk, ok, id), now()).kind, HelloStep::Kind::Connected);
    EXPECT_EQ(c.ping(), want) << ping_s;
    EXPECT_EQ(core_->config.backoff.attempt, 0u);
    auto info = hello_rx_->borrow();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->display_id, 123456789u);
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::Connected>(events[0]));
  }
  EXPECT_EQ(core_->server_clock.now(), kWall + 77);
  EXPECT_EQ(signed_.now(), kWall + 50) << "the signed time of HELLO_OK anchors the signed clock";
}

TEST_F(ExchangeTest, AnUnansweredPingEndsTheConnectionAtTheNextTickEvenAnEarlyOne) {
  connect(30);
  auto first = conn_->on_ping_tick(now());
  ASSERT_EQ(first.writes.size(), 1u);
  auto ping = sent(first.writes[0].frame);
  EXPECT_EQ(ping.t, "PING");
  EXPECT_TRUE(ping.pop.empty());
  // Answered: the next tick sends another PING.
  proto::SigPong pong{kWall + 500, {}};
  EXPECT_FALSE(conn_->on_message(bin(msg::kPong, pong, ping.id), now()).end);
  EXPECT_EQ(core_->server_clock.now(), kWall + 500) << "PONG moves the server clock";
  EXPECT_FALSE(signed_.anchored()) << "an empty time leaves the signed clock";
  time_.advance(30s);
  auto second = conn_->on_ping_tick(now());
  ASSERT_EQ(second.writes.size(), 1u);
  // Unanswered: a tick a little early (P - 1 ms) ends it all the same.
  time_.timers->advance(30s - 1ms);
  auto early = conn_->on_ping_tick(now());
  ASSERT_TRUE(early.end);
  EXPECT_EQ(early.end->reason, "sin PONG");
  EXPECT_TRUE(early.writes.empty());
}

TEST_F(ExchangeTest, AFrameWithThePingsIdButAnotherTypeClearsIt) {
  connect(30);
  auto ping = sent(conn_->on_ping_tick(now()).writes.at(0).frame);
  EXPECT_FALSE(conn_->on_message(bin(msg::kAck, proto::SigEmpty{}, ping.id), now()).end);
  time_.advance(30s);
  auto next = conn_->on_ping_tick(now());
  EXPECT_FALSE(next.end);
  EXPECT_EQ(next.writes.size(), 1u);
}

TEST_F(ExchangeTest, SilenceEndsTheConnectionAfterTwicePingPlusTen) {
  connect(30);
  time_.advance(69s);
  EXPECT_FALSE(conn_->on_housekeeping(now()).end);
  time_.advance(1s);
  auto step = conn_->on_housekeeping(now());
  ASSERT_TRUE(step.end);
  EXPECT_EQ(step.end->reason, "servidor en silencio");
}

TEST_F(ExchangeTest, UseNonceTwiceIsHandedOnAndReusesTheId) {
  connect();
  auto [frame, rx] = request("ALIVE", proto::cose::encode(proto::SigAlive{"s", "p2p", 10}));
  auto step = conn_->on_message(error_frame("USE_NONCE", frame.id, 0, "1700000001.zz"), now());
  ASSERT_EQ(step.writes.size(), 1u);
  auto resent = sent(step.writes[0].frame);
  EXPECT_EQ(resent.id, frame.id);
  EXPECT_EQ(nonce_of(resent), "1700000001.zz");
  EXPECT_EQ(core_->server_clock.now(), 1700000001u) << "the nonce's time moves the server clock";
  conn_->on_message(error_frame("USE_NONCE", frame.id), now());
  auto answer = rx.try_receive();
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(text(answer->error()), "signaling respondió USE_NONCE");
}

TEST_F(ExchangeTest, ConnectPendingWithALeaseOfAnotherSession) {
  connect();
  auto [frame, rx] = request("CONNECT", proto::cose::encode(proto::SigConnect{"control", "123456789"}));
  proto::SigPending pending{{}, "s1", lease_bytes("s2", key_->dev_id(), "dv_host")};
  auto step = conn_->on_message(bin(msg::kConnectPending, pending, frame.id), now());
  auto answer = rx.try_receive();
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(text(answer->error()), "el lease es de otra sesión");
  ASSERT_EQ(step.writes.size(), 1u);
  auto end = sent(step.writes[0].frame);
  EXPECT_EQ(end.t, "SESSION_END");
  EXPECT_EQ(*proto::cose::from_canonical<proto::SigEnd>(end.p), (proto::SigEnd{"s1", "error"}));
  EXPECT_EQ(conn_->sessions(), 0u);

  // A good lease makes a viewer session.
  auto [frame2, rx2] = request("CONNECT", proto::cose::encode(proto::SigConnect{"control", "123456789"}));
  proto::SigPending ok{{}, "s3", lease_bytes("s3", key_->dev_id(), "dv_host")};
  conn_->on_message(bin(msg::kConnectPending, ok, frame2.id), now());
  auto reply = rx2.try_receive();
  ASSERT_TRUE(reply && reply->ok());
  EXPECT_EQ(std::get<client::Pending>(**reply).lease.sid, "s3");
  EXPECT_EQ(conn_->sessions(), 1u);
}

TEST_F(ExchangeTest, ALateConnectPendingIsEndedWithError) {
  connect();
  auto [frame, rx] = request("CONNECT", proto::cose::encode(proto::SigConnect{"control", "123456789"}));
  time_.advance(9s);
  conn_->on_housekeeping(now());
  EXPECT_FALSE(rx.try_receive());
  time_.advance(1s);
  conn_->on_housekeeping(now());
  auto answer = rx.try_receive();
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(text(answer->error()), "signaling no respondió a tiempo");
  proto::SigPending late{{}, "s1", lease_bytes("s1", key_->dev_id(), "dv_host")};
  auto step = conn_->on_message(bin(msg::kConnectPending, late, frame.id), now());
  ASSERT_EQ(step.writes.size(), 1u);
  EXPECT_EQ(*proto::cose::from_canonical<proto::SigEnd>(sent(step.writes[0].frame).p), (proto::SigEnd{"s1", "error"}));
}

TEST_F(ExchangeTest, IncomingWithALeaseForAnotherHost) {
  connect();
  proto::SigPending in{{}, "s1", lease_bytes("s1", "dv_viewer", "dv_other_host")};
  auto step = conn_->on_message(bin(msg::kIncoming, in, 0), now());
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  auto* rejected = std::get_if<ev::LeaseRejected>(&events[0]);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(text(rejected->error), "el lease es para otro equipo");
  ASSERT_EQ(step.writes.size(), 1u);
  auto authz = sent(step.writes[0].frame);
  EXPECT_EQ(authz.t, "AUTHZ_RESULT");
  EXPECT_EQ(*proto::cose::from_canonical<proto::SigAuthz>(authz.p), (proto::SigAuthz{false, "s1", "lease_invalid"}));
  EXPECT_EQ(conn_->sessions(), 0u);
}

TEST_F(ExchangeTest, HostSessionLifecycle) {
  connect();
  proto::SigPending in{{}, "s1", lease_bytes("s1", "dv_viewer", key_->dev_id())};
  EXPECT_TRUE(conn_->on_message(bin(msg::kIncoming, in, 0), now()).writes.empty());
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  auto incoming = std::get<ev::Incoming>(std::move(events[0]));
  EXPECT_EQ(incoming.sid, "s1");
  EXPECT_TRUE(incoming.guard.may_continue());

  // A renewal replaces the guard's lease.
  const std::uint64_t t = signed_.now();
  auto renewed = testing::sig_key().seal(testing::make_lease("s1", "dv_viewer", key_->dev_id(), t + 30, t + 200));
  conn_->on_message(bin(msg::kLeaseRenew, proto::SigLease{"s1", renewed}, 0), now());
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::Renewed>(events[0]).lease.exp, t + 200);
  EXPECT_EQ(incoming.guard.verdict(), Verdict::valid(t + 200));

  conn_->on_message(bin(msg::kLeaseRenew, proto::SigLease{"nope", renewed}, 0), now());
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text(std::get<ev::LeaseRejected>(events[0]).error), "el lease es de otra sesión");

  conn_->on_message(bin(msg::kSessionWarn, proto::SigWarn{"s1", 60}, 0), now());
  conn_->on_message(bin(msg::kOffer, proto::SigRelay{"s1", {1, 2}}, 0), now());
  conn_->on_message(bin(msg::kSessionEnd, proto::SigEnd{"s1", "admin"}, 0), now());
  events = drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ev::Warn>(events[0]).ends_in_s, 60u);
  EXPECT_EQ(std::get<ev::Relayed>(events[1]).data, (proto::Bytes{1, 2}));
  EXPECT_EQ(std::get<ev::End>(events[2]).reason, "admin");
  EXPECT_EQ(incoming.guard.verdict(), Verdict::closed("admin"));
  EXPECT_EQ(conn_->sessions(), 0u);
}

TEST_F(ExchangeTest, ARefusingAuthzResultEndsTheGuardOnAck) {
  connect();
  proto::SigPending in{{}, "s1", lease_bytes("s1", "dv_viewer", key_->dev_id())};
  conn_->on_message(bin(msg::kIncoming, in, 0), now());
  auto guard = std::get<ev::Incoming>(drain().at(0)).guard;
  auto [frame, rx] = request("AUTHZ_RESULT", proto::cose::encode(proto::SigAuthz{false, "s1", ""}),
                             client::SessionEnd{"s1", "rejected"});
  EXPECT_TRUE(guard.may_continue()) << "nothing ends before the ACK";
  conn_->on_message(bin(msg::kAck, proto::SigEmpty{}, frame.id), now());
  ASSERT_TRUE(rx.try_receive()->ok());
  EXPECT_EQ(guard.verdict(), Verdict::closed("rejected"));
  EXPECT_EQ(conn_->sessions(), 0u);
}

TEST_F(ExchangeTest, RelaysAndTheirErrors) {
  connect();
  auto [dtx, drx] = rt::oneshot<Result<void, Error>>();
  auto step = conn_->on_command(
      client::Relay{2, "s1", proto::cose::encode(proto::SigRelay{"s1", {9}}), std::move(dtx)}, now());
  ASSERT_EQ(step.writes.size(), 1u);
  auto frame = sent(step.writes[0].frame);
  EXPECT_EQ(frame.t, "CANDIDATE");
  EXPECT_TRUE(frame.pop.empty());
  EXPECT_TRUE(step.writes[0].done.has_value()) << "answered once written";
  conn_->on_message(error_frame("SESSION_NOT_FOUND", frame.id), now());
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::RelayError>(events[0]).sid, "s1");

  // Unanswered relay entries go after 30 s.
  auto [dtx2, drx2] = rt::oneshot<Result<void, Error>>();
  conn_->on_command(client::Relay{0, "s1", {}, std::move(dtx2)}, now());
  EXPECT_EQ(conn_->relays(), 1u);
  time_.advance(29s);
  conn_->on_message(bin(msg::kAck, proto::SigEmpty{}, 0), now());  // keeps the connection from silence
  conn_->on_housekeeping(now());
  EXPECT_EQ(conn_->relays(), 1u);
  time_.advance(1s);
  conn_->on_housekeeping(now());
  EXPECT_EQ(conn_->relays(), 0u);
}

TEST_F(ExchangeTest, ServerCloseAndCommandsEndTheConnection) {
  connect();
  struct Row {
    const char* name;
    WsMessage m;
    OK kind;
    std::string reason;
  };
  const Row rows[] = {
      {"replaced", {WsMessage::Kind::Close, {}, "replaced"}, OK::Replaced, ""},
      {"other close", {WsMessage::Kind::Close, {}, "maintenance"}, OK::Lost, "cerrada por el servidor: maintenance"},
      {"end", {WsMessage::Kind::End, {}, {}}, OK::Lost, "conexión cerrada"},
  };
  for (const auto& row : rows) {
    auto step = conn_->on_message(row.m, now());
    ASSERT_TRUE(step.end) << row.name;
    EXPECT_EQ(step.end->kind, row.kind) << row.name;
    EXPECT_EQ(step.end->reason, row.reason) << row.name;
  }
  // Undecodable frames and text messages never end it.
  EXPECT_FALSE(conn_->on_message(WsMessage{WsMessage::Kind::Binary, {0xFF, 0x00}, {}}, now()).end);
  EXPECT_FALSE(conn_->on_message(WsMessage{WsMessage::Kind::Text, {}, "hola"}, now()).end);
  EXPECT_EQ(conn_->on_command(client::SetToken{SecretBytes(std::string_view("tok"))}, now()).end->kind, OK::Reconnect);
  EXPECT_EQ(core_->config.token.view(), "tok");
  EXPECT_EQ(conn_->on_command(client::Shutdown{}, now()).end->kind, OK::Shutdown);
}

TEST_F(ExchangeTest, TheEndOfAConnectionEndsItsSessionsAndRequests) {
  connect();
  proto::SigPending in{{}, "host-1", lease_bytes("host-1", "dv_viewer", key_->dev_id())};
  conn_->on_message(bin(msg::kIncoming, in, 0), now());
  auto guard = std::get<ev::Incoming>(drain().at(0)).guard;
  auto [cframe, crx] = request("CONNECT", proto::cose::encode(proto::SigConnect{"view", "123456789"}));
  conn_->on_message(bin(msg::kConnectPending, proto::SigPending{{}, "view-1", lease_bytes("view-1", key_->dev_id(), "dv_h")}, cframe.id), now());
  ASSERT_TRUE(crx.try_receive()->ok());
  auto [aframe, arx] = request("ALIVE", proto::cose::encode(proto::SigAlive{"host-1", "p2p", 1}));

  conn_->finish();
  EXPECT_EQ(text(arx.try_receive()->error()), "la conexión se perdió antes de la respuesta");
  EXPECT_EQ(guard.verdict(), Verdict::closed("disconnect"));
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  for (auto& e : events) EXPECT_EQ(std::get<ev::End>(e).reason, "disconnect");

  auto after = after_end(*core_, Outcome::lost("conexión cerrada"), 0);
  ASSERT_TRUE(after.delay);
  events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::Disconnected>(events[0]).reason, "conexión cerrada");
}

TEST_F(ExchangeTest, WhileWaitingRequestsFailAtOnce) {
  auto [tx, rx] = rt::oneshot<Result<client::Reply, Error>>();
  EXPECT_EQ(idle_command(*core_, client::Request{"CONNECT", {}, {}, std::move(tx)}).kind, IdleStep::Kind::Stay);
  EXPECT_EQ(text(rx.try_receive()->error()), "sin conexión con signaling");
  auto [dtx, drx] = rt::oneshot<Result<void, Error>>();
  EXPECT_EQ(idle_command(*core_, client::Relay{0, "s", {}, std::move(dtx)}).kind, IdleStep::Kind::Stay);
  EXPECT_EQ(drx.try_receive()->error().kind, Error::Kind::NotConnected);
  EXPECT_EQ(idle_command(*core_, client::SetToken{}).kind, IdleStep::Kind::Reconnect);
  EXPECT_EQ(idle_command(*core_, client::Shutdown{}).kind, IdleStep::Kind::End);

  auto stopped = after_end(*core_, Outcome::of(OK::Replaced), 0);
  EXPECT_FALSE(stopped.delay) << "parked: only a command ends the wait";
  EXPECT_FALSE(stopped.end_task);
  EXPECT_TRUE(after_end(*core_, Outcome::of(OK::Shutdown), 0).end_task);
}

}  // namespace
}  // namespace varko::signal
