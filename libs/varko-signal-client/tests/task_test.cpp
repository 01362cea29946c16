#include "varko/signal/task.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "memory_ws.hpp"
#include "support.hpp"
#include "varko/rt/task_group.hpp"
#include "varko/signal/signal_client.hpp"

namespace varko::signal {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ev = client::ev;
namespace msg = proto::msg;
using testing::kWall;
using testing::ServiceEnd;

// The connection task over the in-memory WebSocket, with the test playing the
// service and moving the fake clock.
class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override { dialer_ = std::make_shared<testing::MemoryDialer>(); }
  void TearDown() override {
    client_.reset();
    events_.reset();
    group_.reset();
    // Every task, sub-task and watchdog has ended.
    wait_until([] { return detail::running_subtasks() == 0 && LeaseGuard::running_watchdogs() == 0; });
    EXPECT_EQ(detail::running_subtasks(), 0u);
    EXPECT_EQ(LeaseGuard::running_watchdogs(), 0u);
  }

  // Waits for a condition that other threads make true (never to show that
  // something did not happen).
  static void wait_until(const std::function<bool()>& pred) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  }

  void start(std::string url = "wss://127.0.0.1:9/ws") {
    auto cfg = client::Config::make(std::move(url), "test-1", ring_, signed_);
    cfg.dialer = dialer_;
    cfg.timers = time_.timers;
    auto [c, rx] = SignalClient::start(*group_, std::move(cfg), key_);
    client_.emplace(std::move(c));
    events_.emplace(std::move(rx));
  }

  // Starts `t` on the runtime; its result arrives on the future.
  template <class T>
  std::future<std::optional<T>> spawn(rt::Task<T> t) {
    return asio::co_spawn(rt_.executor(), rt::detail::optional_of(std::move(t)), asio::use_future);
  }
  template <class T>
  T run(rt::Task<T> t) {
    return rt_.block_on(std::move(t));
  }

  std::optional<client::Event> next_event() {
    return run(rt::with_timeout(*rt::system_clock(), 10s, events_->receive())).value_or(std::nullopt);
  }
  template <class E>
  E expect_event() {
    auto e = next_event();
    EXPECT_TRUE(e.has_value());
    if (!e) return E{};
    EXPECT_TRUE(std::holds_alternative<E>(*e)) << "event #" << e->index();
    if (!std::holds_alternative<E>(*e)) return E{};
    return std::get<E>(std::move(*e));
  }

  ServiceEnd accept() {
    auto s = run(rt::with_timeout(*rt::system_clock(), 10s, dialer_->accepted->receive()));
    EXPECT_TRUE(s && *s);
    return std::move(**s);
  }
  proto::Frame read(ServiceEnd& s) {
    auto m = run(rt::with_timeout(*rt::system_clock(), 10s, s.from_client.receive()));
    EXPECT_TRUE(m && *m && (*m)->kind == WsMessage::Kind::Binary);
    if (!m || !*m) return {};
    return *proto::cose::from_canonical<proto::Frame>((*m)->data);
  }
  template <class T>
  static void send(ServiceEnd& s, std::string_view t, const T& payload, std::uint64_t id, std::string n = "") {
    proto::Frame f{std::move(n), proto::cose::encode(payload), std::string(t), id, {}};
    s.to_client.try_send(WsMessage{WsMessage::Kind::Binary, proto::cose::encode(f), {}});
  }
  // Accepts a connection and answers its HELLO.
  ServiceEnd serve_hello(std::uint64_t ping_s = 30) {
    ServiceEnd s = accept();
    auto hello = read(s);
    EXPECT_EQ(hello.t, "HELLO");
    send(s, msg::kHelloOk, proto::SigHelloOk{"dv_me", kWall, {}, ping_s, 1, 111222333, {}}, hello.id, "1700000000.a");
    expect_event<ev::Connected>();
    return s;
  }
  proto::Bytes lease(std::string sid, std::string viewer, std::string host) const {
    const std::uint64_t t = signed_.now();
    return testing::sig_key().seal(testing::make_lease(std::move(sid), std::move(viewer), std::move(host), t, t + 60));
  }

  rt::Runtime rt_{2};
  std::optional<rt::TaskGroup> group_{std::in_place, rt_.executor()};
  testing::TestTime time_;
  device::DeviceKeyHandle key_ = testing::device_key(0x61);
  std::shared_ptr<SharedKeyRing> ring_ = testing::make_ring();
  SignedClock signed_ = time_.signed_clock(key_, ring_);
  std::shared_ptr<testing::MemoryDialer> dialer_;
  std::optional<SignalClient> client_;
  std::optional<rt::Receiver<client::Event>> events_;
};

TEST_F(TaskTest, ConnectsRequestsRelaysAndReconnects) {
  start();
  ServiceEnd s = serve_hello();
  auto info = run(client_->wait_connected(1s));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->display_id, 111222333u);

  // CONNECT and its pending session.
  auto connecting = spawn(client_->connect(*Target::parse("123 456 789"), "control"));
  auto frame = read(s);
  EXPECT_EQ(frame.t, "CONNECT");
  EXPECT_EQ(proto::cose::from_canonical<proto::SigConnect>(frame.p)->target, "123456789");
  EXPECT_FALSE(frame.pop.empty());
  send(s, msg::kConnectPending, proto::SigPending{{}, "s1", lease("s1", key_->dev_id(), "dv_host")}, frame.id);
  auto pending = *connecting.get();
  ASSERT_TRUE(pending.ok()) << text(pending.error());
  EXPECT_EQ(pending->sid, "s1");

  // ICE messages both ways.
  auto relayed = spawn(client_->relay(1, "s1", {7, 7}));
  auto answer = read(s);
  EXPECT_EQ(answer.t, "ANSWER");
  EXPECT_TRUE(relayed.get()->ok());
  send(s, msg::kCandidate, proto::SigRelay{"s1", {4}}, 0);
  EXPECT_EQ(expect_event<ev::Relayed>().kind, 2);

  // The service closes: the session ends, then the disconnection, then a new
  // dial once the back-off has passed.
  s.to_client.try_send(WsMessage{WsMessage::Kind::Close, {}, "maintenance"});
  auto end = expect_event<ev::End>();
  EXPECT_EQ(end.sid, "s1");
  EXPECT_EQ(end.reason, "disconnect");
  auto gone = expect_event<ev::Disconnected>();
  EXPECT_EQ(gone.reason, "cerrada por el servidor: maintenance");
  EXPECT_GE(gone.delay, 500ms);
  EXPECT_LE(gone.delay, 1s);
  EXPECT_EQ(dialer_->dials.load(), 1);

  // Requests while waiting fail at once.
  auto waiting = run(client_->connect(*Target::parse("123456"), "view"));
  EXPECT_EQ(text(waiting.error()), "sin conexión con signaling");

  time_.timers->advance(gone.delay);
  ServiceEnd s2 = serve_hello();
  EXPECT_EQ(dialer_->dials.load(), 2);

  client_->shutdown();
  EXPECT_FALSE(next_event().has_value()) << "the event queue ends with the task";
  EXPECT_EQ(text(client_->set_token("x").error()), "el cliente de signaling se detuvo");
  EXPECT_EQ(run(client_->alive("s", "p2p", 1)).error().kind, Error::Kind::ClientStopped);
}

TEST_F(TaskTest, CommandsDuringHelloWaitForTheAnswer) {
  start();
  ServiceEnd s = accept();
  auto hello = read(s);
  auto alive = spawn(client_->alive("s", "p2p", 5));
  EXPECT_EQ(alive.wait_for(0s), std::future_status::timeout);
  send(s, msg::kHelloOk, proto::SigHelloOk{"dv_me", kWall, {}, 30, 1, 1, {}}, hello.id);
  auto frame = read(s);
  EXPECT_EQ(frame.t, "ALIVE");
  send(s, msg::kAck, proto::SigEmpty{}, frame.id);
  EXPECT_TRUE(alive.get()->ok());
}

TEST_F(TaskTest, HelloWithoutAnswerTimesOut) {
  start();
  ServiceEnd s = accept();
  read(s);
  wait_until([&] { return time_.timers->sleepers() >= 1; });  // the HELLO deadline
  time_.timers->advance(10s);
  EXPECT_EQ(expect_event<ev::Disconnected>().reason, "HELLO: tiempo agotado");
}

TEST_F(TaskTest, WaitConnectedGivesUpAfterItsLimit) {
  dialer_->refuse = true;
  start();
  EXPECT_EQ(expect_event<ev::Disconnected>().reason, "transporte: conexión rechazada");
  auto waiting = spawn(client_->wait_connected(1s));
  wait_until([&] { return time_.timers->sleepers() >= 2; });  // back-off and the limit
  time_.timers->advance(1s);
  EXPECT_EQ(text(waiting.get()->error()), "signaling no respondió a tiempo");
}

TEST_F(TaskTest, InsecureUrlsNeverConnect) {
  start("ws://127.0.0.1/ws");
  rt::Duration previous{};
  for (int i = 0; i < 3; ++i) {
    auto d = expect_event<ev::Disconnected>();
    EXPECT_EQ(d.reason, "ws:// sin TLS sólo se permite en compilaciones con la feature insecure-dev");
    EXPECT_GE(d.delay, previous) << "the back-off grows";
    previous = d.delay;
    time_.timers->advance(d.delay);
  }
  EXPECT_EQ(dialer_->dials.load(), 0);
}

TEST_F(TaskTest, ParkedAfterNotAuthorizedUntilANewToken) {
  start();
  ServiceEnd s = accept();
  auto hello = read(s);
  send(s, msg::kError, proto::SigError{"NOT_AUTHORIZED", 0, {}}, hello.id);
  auto stopped = expect_event<ev::Stopped>();
  EXPECT_EQ(stopped.reason.kind, client::StopReason::Kind::Rejected);
  EXPECT_EQ(text(stopped.reason.error), "NOT_AUTHORIZED");
  time_.timers->advance(1h);
  ASSERT_TRUE(client_->set_token("nuevo").ok());
  ServiceEnd s2 = accept();
  auto again = read(s2);
  EXPECT_EQ(proto::cose::from_canonical<proto::SigHello>(again.p)->token.value.view(), "nuevo");
  EXPECT_EQ(dialer_->dials.load(), 2);
}

TEST_F(TaskTest, NewTokenWhileConnectedReconnectsAtOnce) {
  start();
  ServiceEnd s = serve_hello();
  ASSERT_TRUE(client_->set_token("t2").ok());
  auto d = expect_event<ev::Disconnected>();
  EXPECT_EQ(d.reason, "reconexión pedida");
  EXPECT_EQ(d.delay, rt::Duration{});
  auto closing = run(rt::with_timeout(*rt::system_clock(), 10s, s.from_client.receive()));
  ASSERT_TRUE(closing && *closing);
  EXPECT_EQ((*closing)->kind, WsMessage::Kind::Close) << "a close message on a reconnection";
  ServiceEnd s2 = accept();
  EXPECT_EQ(proto::cose::from_canonical<proto::SigHello>(read(s2).p)->token.value.view(), "t2");
}

// A service that never answers the close message holds the task for
// kCloseWait at most; then the connection is dropped and the task ends.
TEST_F(TaskTest, ShutdownDoesNotWaitForASilentService) {
  dialer_->silent_close = true;
  start();
  ServiceEnd s = serve_hello();
  // The connection's ping and housekeeping timers.
  wait_until([&] { return time_.timers->sleepers() == 2; });
  const std::size_t sleeping = time_.timers->sleepers();
  client_->shutdown();
  auto closing = run(rt::with_timeout(*rt::system_clock(), 10s, s.from_client.receive()));
  ASSERT_TRUE(closing && *closing);
  EXPECT_EQ((*closing)->kind, WsMessage::Kind::Close);
  wait_until([&] { return time_.timers->sleepers() == sleeping + 1; });
  ASSERT_EQ(time_.timers->sleepers(), sleeping + 1) << "the close waits on its own deadline";
  EXPECT_EQ(group_->running(), 1u);
  time_.timers->advance(detail::kCloseWait);
  wait_until([&] { return group_->running() == 0; });
  EXPECT_EQ(group_->running(), 0u);
  EXPECT_FALSE(next_event().has_value());
}

TEST_F(TaskTest, DroppingEveryHandleEndsTheTask) {
  start();
  ServiceEnd s = serve_hello();
  client_.reset();
  EXPECT_FALSE(next_event().has_value());
  wait_until([&] { return group_->running() == 0; });
  EXPECT_EQ(group_->running(), 0u);
}

// The service drops the connection again and again: the client comes back
// each time, and nothing of the old connections is left running.
TEST_F(TaskTest, ReconnectionSoakLeavesNothingBehind) {
  start();
  constexpr int kDrops = 1000;
  for (int i = 0; i < kDrops; ++i) {
    ServiceEnd s = serve_hello();
    if (i % 2 == 0) {
      s.to_client.close();  // the stream ends
    } else {
      s.to_client.try_send(WsMessage{WsMessage::Kind::Close, {}, "drop"});
    }
    auto d = expect_event<ev::Disconnected>();
    ASSERT_LE(d.delay, 1s) << "HELLO_OK resets the back-off";
    time_.timers->advance(d.delay);
  }
  ServiceEnd last = serve_hello();
  EXPECT_EQ(dialer_->dials.load(), kDrops + 1);
  // One connection: its reader and two timers (the HELLO deadline goes once
  // HELLO_OK is in).
  wait_until([] { return detail::running_subtasks() == 3; });
  EXPECT_EQ(detail::running_subtasks(), 3u);
  EXPECT_EQ(group_->running(), 1u);
  client_->shutdown();
  EXPECT_FALSE(next_event().has_value());
}

}  // namespace
}  // namespace varko::signal
