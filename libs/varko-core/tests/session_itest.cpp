// Whole sessions between a host task and a viewer task in one process, over
// the in-memory link with the real QUIC handshake, proof exchange, streams
// and datagrams: video, input, clipboard, the password challenge with the real
// Argon2id guard, renewal, every way a session ends, and what is left after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "identity.hpp"
#include "../src/session_feeds.hpp"
#include "../src/video_restarts.hpp"
#include "session_harness.hpp"
#include "varko/core/annexb.hpp"
#include "varko/core/password_guard.hpp"
#include "varko/peer/frame.hpp"
#include "varko/device/software_key.hpp"
#include "varko/rt/testing/eventually.hpp"
#include "varko/transport/memory_link.hpp"

namespace varko::core {
namespace {

using namespace testing;
using transport::LinkConditions;
using transport::MemoryLink;
using Phase = SessionStatus::Phase;

constexpr std::uint64_t kStart = 1'900'000'000;

class SessionOverLink : public ::testing::Test {
 protected:
  rt::Runtime rt{4, 2};
  transport::LocalIdentityHandle viewer_id = make_identity();
  transport::LocalIdentityHandle host_id = make_identity();
  std::shared_ptr<TestFactory> factory = std::make_shared<TestFactory>();
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(kStart);
  std::shared_ptr<transport::SessionHandle> host_side = std::make_shared<transport::SessionHandle>();
  std::shared_ptr<transport::SessionHandle> viewer_side = std::make_shared<transport::SessionHandle>();

  SessionSetup setup(proto::Lease lease, LinkConditions link = {}) {
    auto [a, b] = MemoryLink::pair(link);
    SessionSetup s;
    s.rt = &rt;
    s.factory = factory;
    s.signed_now = now;
    s.lease = lease;
    auto ex = rt.executor();
    transport::SessionParams vp{lease.sid, host_id->fingerprint(), false, false};
    transport::SessionParams hp{lease.sid, viewer_id->fingerprint(), true, false};
    s.viewer_connect = [ex, path = a, id = viewer_id, vp, keep = viewer_side]() -> rt::Task<Result<transport::SessionHandle, transport::TransportError>> {
      auto r = co_await transport::Session::connect(ex, path, id, vp, {});
      if (r) *keep = *r;
      co_return r;
    };
    s.host_connect = [ex, path = b, id = host_id, hp, keep = host_side]() -> rt::Task<Result<transport::SessionHandle, transport::TransportError>> {
      auto r = co_await transport::Session::connect(ex, path, id, hp, {});
      if (r) *keep = *r;
      co_return r;
    };
    return s;
  }

  proto::Lease lease(std::string authz = "manual", std::string intent = "control") {
    return test_lease("s-1", "viewer-dev", "host-dev", kStart, std::move(authz), std::move(intent));
  }

  bool frames_at_least(RunningSession& r, std::size_t n) {
    return wait_until(r.sink->mu, r.sink->cv, [&] { return r.sink->frames >= n; });
  }

  // Both causes, then nothing of either session left running.
  std::pair<CloseCause, CloseCause> finish(RunningSession& r) {
    EXPECT_EQ(r.host_cause.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(r.viewer_cause.wait_for(15s), std::future_status::ready);
    auto h = r.host_cause.get();
    auto v = r.viewer_cause.get();
    host_side->reset();
    viewer_side->reset();
    // The transport's own tasks unwind on the runtime after the close.
    EXPECT_TRUE(tasks_end(rt)) << "every task of both sessions has ended; left: " << tasks_left(rt);
    EXPECT_TRUE(wait_video_pumps_idle(5000ms)) << "video pump threads left: " << live_video_pumps();
    return {h, v};
  }
};

TEST_F(SessionOverLink, VideoInputClipboardAndTheViewersBye) {
  auto r = start_session(setup(lease()));
  ASSERT_TRUE(r.viewer_services->wait_phase(Phase::Active));
  ASSERT_TRUE(r.host_services->wait_phase(Phase::Active));
  const auto active = r.viewer_services->last();
  ASSERT_EQ(active.monitors.size(), 1u);
  EXPECT_EQ(active.monitors[0].id, 1u);
  EXPECT_EQ(active.intent, "control");

  ASSERT_TRUE(frames_at_least(r, 30)) << "frames at the sink: " << r.sink->frames;
  {
    std::lock_guard lock(r.sink->mu);
    EXPECT_FALSE(r.sink->out_of_order);
    EXPECT_GE(r.sink->keys, 1u) << "the stream starts with a key frame";
  }

  // Input reaches the host's input sink.
  auto sent = rt.block_on(r.viewer->send_input(peer::InputMsg(peer::Text{"hola"})));
  ASSERT_TRUE(sent.ok()) << text(sent.error());
  // Clipboard both ways.
  ASSERT_TRUE(rt.block_on(r.viewer->send_clipboard("del visor")).ok());
  auto inbox = r.viewer->take_clipboard();
  ASSERT_TRUE(inbox);
  EXPECT_FALSE(r.viewer->take_clipboard()) << "the inbox is taken once";
  // The host's clipboard holds the viewer's text once it arrived; then the
  // host's own text goes the other way.
  ASSERT_TRUE(factory->clipboard && factory->input_log);
  ASSERT_TRUE(factory->clipboard->wait_for_text("del visor", 5s)) << "host clipboard: " << factory->clipboard->get().value_or("(nada)");
  ASSERT_TRUE(factory->input_log->wait_injected(1, 5s));
  EXPECT_EQ(factory->input_log->injected_count(), 1u);
  factory->clipboard->set("del host");
  auto got = rt.block_on(rt::with_timeout(*rt::system_clock(), 10s, inbox->receive()));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "del host");

  // A renewal that changes the rights reaches the viewer as a new ready.
  auto renewed = lease();
  renewed.iat += 10;
  renewed.exp += 600;
  renewed.clipboard = false;
  const auto actives = r.viewer_services->count(Phase::Active);
  r.host_signals.try_send(signal_msg::Renew{renewed});
  EXPECT_TRUE(r.viewer_services->wait_phase(Phase::Active, actives + 1));

  r.viewer->close();
  auto [h, v] = finish(r);
  EXPECT_EQ(h, CloseCause::peer_closed("bye"));
  EXPECT_EQ(v, CloseCause::local("user"));
  EXPECT_EQ(r.viewer_services->ends, std::vector<std::string>{"user"});
  EXPECT_EQ(r.host_services->ends, std::vector<std::string>{"ended"});
  EXPECT_GE(r.host_services->alives, 1u) << "the first ALIVE goes out at once";
  EXPECT_EQ(r.guard->verdict(), (Verdict{Verdict::Kind::Closed, "local"}));
  EXPECT_TRUE(rt.block_on(r.viewer->wait_closed()) == CloseCause::local("user"));
  EXPECT_EQ(r.viewer->select_monitor(1).error(), CoreError::of(CoreError::Kind::CoreStopped));
  // The host let go of the factory as often as it took it: the fixture's is
  // the last reference. (A miscompiled capture once dropped one it never took.)
  EXPECT_EQ(factory.use_count(), 1);
}

TEST_F(SessionOverLink, EachEndGivesBothSidesTheirCause) {
  struct Case {
    const char* name;
    std::function<void(RunningSession&, std::atomic<std::uint64_t>&)> end;
    CloseCause host;
    CloseCause viewer;
    std::vector<std::string> host_end;  // SESSION_END reasons sent by the host
  };
  const Case cases[] = {
      {"host ends the session", [](RunningSession& r, auto&) { r.end_request.try_send(EndRequest{}); },
       CloseCause::local("local"), CloseCause::peer_closed("local"), {"ended"}},
      {"lease expires", [](RunningSession& r, auto&) { r.guard->expire(); }, CloseCause::lease_expired(),
       CloseCause::peer_closed("lease"), {"ended"}},
      {"absolute end", [](RunningSession& r, auto&) { r.guard->reach_absolute_end(); }, CloseCause::duration(),
       CloseCause::peer_closed("duration"), {"ended"}},
      {"service ends it", [](RunningSession& r, auto&) { r.guard->close({Verdict::Kind::Closed, "disconnect"}); },
       CloseCause::server_ended("disconnect"), CloseCause::peer_closed("ended"), {}},
      {"the signed clock passes the lease's end", [](RunningSession&, auto& clock) { clock += 601; },
       CloseCause::lease_expired(), CloseCause::peer_closed("lease"), {"ended"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now->store(kStart);
    auto r = start_session(setup(lease()));
    ASSERT_TRUE(frames_at_least(r, 3));
    c.end(r, *now);
    auto [h, v] = finish(r);
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(v, c.viewer);
    EXPECT_EQ(r.host_services->ends, c.host_end);
    EXPECT_EQ(r.viewer_services->ends, std::vector<std::string>{"ended"});
  }
}

// The service ends a session the host has not accepted yet: its refusal
// words give the viewer `Rejected`, any other reason `ServerEnded`; neither is
// reported back to the service.
TEST_F(SessionOverLink, ServiceEndWhileEstablishing) {
  const std::pair<const char*, CloseCause> cases[] = {
      {"rejected", CloseCause::rejected()},
      {"denied", CloseCause::rejected()},
      {"not_host", CloseCause::rejected()},
      {"disconnect", CloseCause::server_ended("disconnect")},
  };
  for (const auto& [reason, cause] : cases) {
    SCOPED_TRACE(reason);
    auto s = setup(lease());
    RunningSession r;
    start_viewer(s, r);  // no host: the transport never comes up
    r.viewer_signals.try_send(signal_msg::End{reason});
    ASSERT_EQ(r.viewer_cause.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(r.viewer_cause.get(), cause);
    EXPECT_TRUE(r.viewer_services->ends.empty());
    EXPECT_TRUE(rt.block_on(r.viewer->wait_closed()) == cause);
    EXPECT_TRUE(tasks_end(rt)) << "every task of the session has ended; left: " << tasks_left(rt);
  }
}

class PasswordSessions : public SessionOverLink {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("varko-pw-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  PasswordGuardHandle guard() {
    auto g = enroll::open_unattended_password(dir, peer::Password("correct horse battery"));
    EXPECT_TRUE(g.ok() && g->has_value());
    return **g;
  }
};

TEST_F(PasswordSessions, WrongThenRightPassword) {
  auto s = setup(lease("password"));
  s.password = guard();
  s.start_password = peer::Password("wrong password");
  auto r = start_session(std::move(s));
  ASSERT_TRUE(r.viewer_services->wait_phase(Phase::AwaitingPassword)) << "the start password was refused";
  auto waiting = r.viewer_services->last();
  ASSERT_TRUE(waiting.password);
  EXPECT_FALSE(waiting.password->ok);
  now->fetch_add(waiting.password->retry_s);
  ASSERT_TRUE(r.viewer->password(peer::Password("correct horse battery")).ok());
  ASSERT_TRUE(r.viewer_services->wait_phase(Phase::Active));
  ASSERT_TRUE(frames_at_least(r, 3));
  r.viewer->close();
  auto [h, v] = finish(r);
  EXPECT_EQ(h, CloseCause::peer_closed("bye"));
}

TEST_F(PasswordSessions, FiveWrongPasswordsLockTheSessionOut) {
  auto s = setup(lease("password"));
  s.password = guard();
  auto r = start_session(std::move(s));
  for (std::size_t attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(r.viewer_services->wait_phase(Phase::AwaitingPassword, attempt));
    if (auto prev = r.viewer_services->last().password) now->fetch_add(prev->retry_s);
    ASSERT_TRUE(r.viewer->password(peer::Password("wrong password")).ok());
  }
  auto [h, v] = finish(r);
  EXPECT_EQ(h, CloseCause::local("locked"));
  EXPECT_EQ(v, CloseCause::peer_closed("locked"));
  EXPECT_EQ(r.sink->frames, 0u) << "no video before the password";
}

TEST_F(SessionOverLink, PasswordLeaseWithoutAGuardIsRefused) {
  auto s = setup(lease("password"));
  s.start_password = peer::Password("any password 1");
  auto r = start_session(std::move(s));
  auto [h, v] = finish(r);
  EXPECT_EQ(h, CloseCause::local("no_password"));
  EXPECT_EQ(v, CloseCause::peer_closed("no_password"));
}

// However the peer's control stream ends, also when its connection closes
// with it (gracefully, or with an error code), the peer went away.
TEST_F(SessionOverLink, AControlStreamThatEndsWithItsConnectionMeansThePeerWentAway) {
  for (const bool with_error : {false, true}) {
    SCOPED_TRACE(with_error ? "closed with an error code" : "finished, then closed");
    auto s = setup(lease());
    using Connected = std::optional<Result<transport::SessionHandle, transport::TransportError>>;
    auto host_future = boost::asio::co_spawn(
        rt.executor(), [](Connector c) -> rt::Task<Connected> { co_return co_await c(); }(s.host_connect),
        boost::asio::use_future);
    auto viewer = rt.block_on(s.viewer_connect());
    ASSERT_TRUE(viewer.ok());
    auto host = *host_future.get();
    ASSERT_TRUE(host.ok());
    auto cause = rt.block_on([&]() -> rt::Task<CloseCause> {
      auto theirs = (*viewer)->take_control();
      auto ours = (*host)->take_control();
      if (with_error) {
        (void)(*viewer)->violation("prueba");
      } else {
        (void)co_await theirs->send.finish();
        co_await transport::Session::close(*viewer);
      }
      std::array<std::uint8_t, 256> buf{};
      for (;;) {
        auto n = co_await ours->recv.read(buf);
        if (!n || *n == 0) break;
      }
      auto c = co_await feeds::control_ended(**host);
      co_await transport::Session::close(*host);
      co_return c;
    }());
    EXPECT_EQ(cause, CloseCause::peer_closed("gone")) << to_string(cause);
    viewer->reset();
    host->reset();
    host_side->reset();
    viewer_side->reset();
  }
  EXPECT_TRUE(tasks_end(rt)) << "left: " << tasks_left(rt);
}

// A video source that fails as soon as it is asked for a frame.
class FailingSource final : public VideoSource {
 public:
  NextFrame next_frame() override { return VideoError::source("sin imagen"); }
  std::chrono::microseconds frame_interval() const override { return 33ms; }
  std::optional<KeyframeRequester> keyframe_requester() const override { return std::nullopt; }
};

// A source that keeps failing is opened again after a back-off that doubles
// each time, on the host's clock; after the sixth failure in a row the host
// waits until the viewer asks for its monitor again, and then tries anew.
TEST_F(SessionOverLink, AFailingSourceIsReopenedWithABackOffThenWhenTheViewerAsks) {
  auto clock = std::make_shared<rt::FakeClock>();
  factory->make_video = [] { return Result<std::unique_ptr<VideoSource>, VideoError>(std::make_unique<FailingSource>()); };
  auto s = setup(lease("manual", "view"));
  s.host_clock = clock;
  auto r = start_session(std::move(s));
  ASSERT_TRUE(r.viewer_services->wait_phase(Phase::Active));
  auto opened = [&](int n) {
    return rt::testing::eventually([&] { return factory->videos_opened->load() >= n; }) &&
           factory->videos_opened->load() == n;
  };
  // The host's 1 s tick and ALIVE timer sleep on its clock; a pending
  // reopening is one sleeper more.
  auto reopening = [&] { return rt::testing::eventually([&] { return clock->sleepers() == 3; }); };
  ASSERT_TRUE(opened(1));
  int n = 1;
  for (const auto wait : {500ms, 1000ms, 2000ms, 4000ms, 8000ms}) {
    ASSERT_TRUE(reopening()) << "after failure " << n;
    clock->advance(wait);
    ASSERT_TRUE(opened(++n)) << "reopened after " << wait.count() << " ms";
  }
  // The sixth failure gives up: nothing waits to reopen it, however long.
  ASSERT_TRUE(rt::testing::eventually([&] { return clock->sleepers() == 2; }));
  clock->advance(60s);
  EXPECT_TRUE(opened(6));
  // A choice that reaches the host before it has given up changes nothing;
  // one after it opens the source again.
  bool again = false;
  for (int i = 0; i < 20 && !again; ++i) {
    ASSERT_TRUE(r.viewer->select_monitor(peer::single_monitor().id).ok());
    again = rt::testing::eventually([&] { return factory->videos_opened->load() >= 7; }, 1s);
  }
  EXPECT_TRUE(again) << "the viewer's choice of its monitor opens it again";
  EXPECT_EQ(factory->videos_opened->load(), 7);
  r.viewer->close();
  finish(r);
}

// A viewer that switches monitors back and forth opens one source per short
// gap on the host's clock, not one per switch, and the senders it stops do
// not pile up.
TEST_F(SessionOverLink, SwitchingMonitorsOverAndOverStaysBounded) {
  auto clock = std::make_shared<rt::FakeClock>();
  factory->monitors = {peer::Monitor{1, 0, 0, 1920, 1080, 100, true}, peer::Monitor{2, 1920, 0, 1920, 1080, 100, false}};
  auto s = setup(lease());
  s.host_clock = clock;
  auto r = start_session(std::move(s));
  ASSERT_TRUE(frames_at_least(r, 3));
  ASSERT_EQ(factory->videos_opened->load(), 1);
  const void* context = &static_cast<boost::asio::execution_context&>(rt.context());
  const std::size_t groups = rt::task_groups_of(context);
  for (int i = 0; i < 41; ++i) ASSERT_TRUE(r.viewer->select_monitor(i % 2 == 0 ? 2 : 1).ok());
  // The last choice, monitor 2, shows once the gap has passed.
  int advances = 0;
  auto on_two = [&] {
    std::lock_guard lock(r.sink->mu);
    return r.sink->last_mon == std::optional<std::uint32_t>(2);
  };
  while (advances < 10 && !on_two()) {
    clock->advance(VideoRestarts::kStartGap);
    ++advances;
    (void)rt::testing::eventually(on_two, 2s);
  }
  ASSERT_TRUE(on_two());
  EXPECT_LE(factory->videos_opened->load(), 1 + advances) << "one source per gap at most";
  EXPECT_LE(rt::task_groups_of(context), groups + 2) << "stopped senders are let go";
  r.viewer->close();
  finish(r);
}

TEST_F(SessionOverLink, LostFramesAskTheSourceForAKeyFrame) {
  factory->keyed_source = true;
  auto r = start_session(setup(lease(), LinkConditions{.loss = 0.02, .seed = 7}));
  ASSERT_TRUE(wait_until(r.sink->mu, r.sink->cv, [&] { return r.sink->keyframe_needed >= 1; }));
  const auto before = r.sink->frames;
  ASSERT_TRUE(frames_at_least(r, before + 10)) << "video resumes after the loss";
  EXPECT_GE(factory->key_requests->load(), 1) << "the request reached the source";
  {
    std::lock_guard lock(r.sink->mu);
    EXPECT_FALSE(r.sink->out_of_order);
    EXPECT_GE(r.sink->keys, 2u) << "the first key frame and at least one asked for";
  }
  r.viewer->close();
  finish(r);
}

TEST_F(SessionOverLink, StrayDatagramsDoNotEndTheVideo) {
  auto r = start_session(setup(lease()));
  ASSERT_TRUE(frames_at_least(r, 3));
  auto host = *host_side;
  ASSERT_TRUE(host);
  const Bytes junk{0xff, 0x00, 0x13};
  for (auto kind : {std::uint8_t{0x20}, std::uint8_t{17}, std::uint8_t{18}, std::uint8_t{16}}) {
    (void)host->send_datagram(static_cast<transport::DatagramChannel>(kind), junk);
  }
  host.reset();
  const auto before = r.sink->frames;
  EXPECT_TRUE(frames_at_least(r, before + 10)) << "frames keep coming after unknown, reserved and invalid datagrams";
  r.viewer->close();
  finish(r);
}

TEST_F(SessionOverLink, AnOfferIsAnsweredOnItsOwnFileStreamThroughTheStoreThread) {
  auto l = lease();
  l.file_mb = 10;
  auto r = start_session(setup(l));
  ASSERT_TRUE(r.viewer_services->wait_phase(Phase::Active));
  auto viewer = *viewer_side;
  ASSERT_TRUE(viewer);
  peer::Tid tid{};
  tid.fill(7);
  auto answer = rt.block_on([&]() -> rt::Task<std::optional<peer::FileMsg>> {
    auto stream = co_await viewer->open(transport::StreamChannel::File);
    if (!stream) co_return std::nullopt;
    const peer::FileMsg offer(peer::Offer{tid, "informe.txt", 5});
    auto frame = *peer::encode_frame(offer);
    if (!(co_await stream->send.write(frame)).ok()) co_return std::nullopt;
    peer::StreamDecoder<peer::FileMsg> decoder;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto next = decoder.next_msg();
      if (!next) co_return std::nullopt;
      if (*next) co_return std::move(**next);
      auto n = co_await stream->recv.read(buf);
      if (!n || *n == 0) co_return std::nullopt;
      decoder.push(ByteView(buf.data(), *n));
    }
  }());
  viewer.reset();
  ASSERT_TRUE(answer);
  auto* reject = std::get_if<peer::Reject>(&*answer);
  ASSERT_TRUE(reject) << "a device without a file store refuses, on the offer's stream";
  EXPECT_EQ(reject->tid, tid);
  r.viewer->close();
  finish(r);
}

TEST_F(SessionOverLink, APlatformThatFailsEndsTheConnectionAtOnce) {
  factory->fail_platform = true;
  auto r = start_session(setup(lease()));
  auto [h, v] = finish(r);
  EXPECT_EQ(h, CloseCause::error("plataforma: el asistente no contesta"));
  EXPECT_EQ(v.kind, CloseCause::Kind::PeerClosed) << to_string(v);
  EXPECT_EQ(r.host_services->ends, std::vector<std::string>{"error"});
}

TEST_F(SessionOverLink, ALeaseForAnotherHostIsRejected) {
  auto s = setup(lease());
  s.own_dev_id = "another-host";
  auto r = start_session(std::move(s));
  EXPECT_EQ(r.host_cause.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r.host_cause.get(), CloseCause::rejected());
  EXPECT_EQ(r.host_services->answers, (std::vector<RecordingServices::Answer>{{false, "policy"}}));
  EXPECT_TRUE(r.host_services->ends.empty()) << "no SESSION_END after a refusal";
  // The host never set up its end of the link, so the viewer's set-up fails.
  EXPECT_EQ(r.viewer_cause.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(r.viewer_cause.get().kind, CloseCause::Kind::Transport);
}

// Nobody at the host answers: the wait ends on its own clock, and the session
// is refused.
TEST_F(SessionOverLink, AnUnansweredApprovalIsRefusedWhenItsWaitEnds) {
  auto s = setup(lease());
  auto clock = std::make_shared<rt::FakeClock>();
  auto [answer, asked] = rt::oneshot<Decision>();
  s.host_clock = clock;
  s.decision.emplace(std::move(asked));
  RunningSession r;
  start_host(s, r);
  ASSERT_TRUE(rt::testing::eventually([&] { return clock->next_deadline().has_value(); }))
      << "the wait is on the host's clock";
  EXPECT_EQ(*clock->next_deadline() - clock->now(), rt::Duration(60s));
  clock->advance(60s);
  ASSERT_EQ(r.host_cause.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r.host_cause.get(), CloseCause::rejected());
  EXPECT_EQ(r.host_services->answers, (std::vector<RecordingServices::Answer>{{false, "denied"}}));
  EXPECT_FALSE(std::move(answer).send(Decision::Full)) << "nobody waits for the answer any more";
  EXPECT_TRUE(tasks_end(rt)) << "every task of the session has ended; left: " << tasks_left(rt);
}

// The service could not be told that the session is let in: the host ends
// it as failed, without setting up a connection.
TEST_F(SessionOverLink, AnAllowanceThatCannotBeSentEndsTheSession) {
  auto s = setup(lease());
  auto connects = std::make_shared<std::atomic<int>>(0);
  s.host_connect = [connects, inner = s.host_connect] {
    ++*connects;
    return inner();
  };
  RunningSession r;
  r.host_services->fail_allowance = true;
  start_host(s, r);
  ASSERT_EQ(r.host_cause.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(r.host_cause.get(), CloseCause::error("conexión perdida"));
  EXPECT_EQ(r.host_services->answers, (std::vector<RecordingServices::Answer>{{true, ""}}));
  EXPECT_EQ(r.host_services->ends, std::vector<std::string>{"error"});
  EXPECT_EQ(connects->load(), 0);
  EXPECT_TRUE(tasks_end(rt)) << "every task of the session has ended; left: " << tasks_left(rt);
}

}  // namespace
}  // namespace varko::core

namespace varko::core {
namespace {

// A real H.264 stream made by ffmpeg's x264 at test time, played by the file
// source, arrives whole: the viewer's access units decode without an error.
class FileVideo : public SessionOverLink {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("varko-annexb-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static int run(const std::string& cmd) { return std::system(cmd.c_str()); }
};

TEST_F(FileVideo, AnX264FilePlaysThroughTheSessionAndDecodes) {
  const auto made = dir / "testsrc.h264";
  ASSERT_EQ(run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 60 -c:v libx264 "
                "-g 30 -bf 0 -pix_fmt yuv420p -f h264 '" + made.string() + "'"),
            0);
  auto file = AnnexBFile::open(made, 30);
  ASSERT_TRUE(file.ok()) << text(file.error());
  EXPECT_EQ(file->units(), 60u) << "one access unit per picture";

  factory->make_video = [made]() -> Result<std::unique_ptr<VideoSource>, VideoError> {
    auto f = AnnexBFile::open(made, 30);
    if (!f) return err(f.error());
    return std::unique_ptr<VideoSource>(std::make_unique<AnnexBFile>(std::move(*f)));
  };
  auto s = setup(lease());
  s.keep_frames = true;
  auto r = start_session(std::move(s));
  ASSERT_TRUE(frames_at_least(r, 70)) << "more than one pass of the file";
  r.viewer->close();
  finish(r);

  const auto got = dir / "received.h264";
  {
    std::lock_guard lock(r.sink->mu);
    EXPECT_FALSE(r.sink->out_of_order);
    std::ofstream out(got, std::ios::binary);
    for (const auto& unit : r.sink->kept) out.write(reinterpret_cast<const char*>(unit.data()), std::streamsize(unit.size()));
  }
  const auto errors = dir / "decode.txt";
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + got.string() + "' -f null - 2> '" + errors.string() + "'"), 0);
  EXPECT_EQ(std::filesystem::file_size(errors), 0u) << "the decoder reported errors";
}

}  // namespace
}  // namespace varko::core
