#include "varko/link/hub.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "memory_stream.hpp"
#include "varko/link/frame.hpp"
#include "varko/link/serve.hpp"
#include "varko/rt/testing/eventually.hpp"

namespace varko::link {
namespace {

using namespace std::chrono_literals;
using testing::FakeFactory;
using testing::FakeSource;
using testing::Lines;
using testing::SocketPair;

const peer::Monitor kHubMon{1, 0, 0, 1920, 1080, 100, true};

// One helper of this process, attached to the Hub by a thread that stands
// for the supervisor's. kill() ends it as a crash would: its output closes.
class LiveHelper {
 public:
  LiveHelper(std::shared_ptr<Hub> hub, std::shared_ptr<FakeFactory> f) {
    SocketPair commands, events;
    events_fd_ = events.a.get();
    out_ = std::make_shared<HelperOut>(std::make_unique<FdWriter>(std::move(events.a)));
    served_ = std::async(std::launch::async, [f, out = out_, in = std::make_shared<FdReader>(std::move(commands.b))] {
      return serve(f, *in, out, ServeTimings{20ms, 20ms, 60000ms, 2000ms});
    });
    attached_ = std::async(std::launch::async, [hub, r = std::make_unique<FdReader>(std::move(events.b)),
                                                w = std::make_unique<FdWriter>(std::move(commands.a))]() mutable {
      return hub->attach(std::move(r), std::move(w));
    });
  }
  ~LiveHelper() { kill(); }
  // Returns how the Hub's link ended.
  std::optional<Result<void, IoError>> kill() {
    if (!attached_.valid()) return std::nullopt;
    ::shutdown(events_fd_, SHUT_RDWR);
    auto r = attached_.get();
    auto end = served_.get();
    if (!end.result) std::fprintf(stderr, "serve: %s\n", text(end.result.error()).c_str());
    return r;
  }

 private:
  int events_fd_ = -1;
  std::shared_ptr<HelperOut> out_;
  std::future<ServeEnd> served_;
  std::future<Result<void, IoError>> attached_;
};

// The test plays the helper: it reads the Hub's commands and writes events.
class ScriptedHelper {
 public:
  explicit ScriptedHelper(std::shared_ptr<Hub> hub) {
    SocketPair commands, events;
    in_ = std::make_unique<FdReader>(std::move(commands.b));
    out_ = std::make_unique<FdWriter>(std::move(events.a));
    emit(evt::Hello{2});
    attached_ = std::async(std::launch::async, [hub, r = std::make_unique<FdReader>(std::move(events.b)),
                                                w = std::make_unique<FdWriter>(std::move(commands.a))]() mutable {
      return hub->attach(std::move(r), std::move(w));
    });
  }
  ~ScriptedHelper() { (void)end(); }
  void emit(const Evt& e) {
    const std::string json = encode(e);
    ASSERT_TRUE(write_frame(*out_, kJson, {}, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())));
  }
  void frame(std::uint32_t id, bool key, std::uint64_t pts) {
    ASSERT_TRUE(write_video(*out_, id, core::EncodedFrame{{0, 0, 0, 1}, pts, key}));
  }
  Cmd next() {
    auto f = read_msg(*in_);
    if (!f || std::holds_alternative<LinkEnd>(*f)) return cmd::Close{0xDEAD};
    return *decode_cmd(std::get<Frame>(*f).payload);
  }
  Result<void, IoError> end() {
    if (!attached_.valid()) return {};
    out_.reset();
    return attached_.get();
  }

 private:
  std::unique_ptr<FdReader> in_;
  std::unique_ptr<FdWriter> out_;
  std::future<Result<void, IoError>> attached_;
};

HubOptions fast(double speed = 100) {
  HubOptions o;
  o.clock = fast_clock(speed);
  
  return o;
}

TEST(Hub, PlatformSinksTravelOverTheLink) {
  auto f = std::make_shared<FakeFactory>();
  Lines log;
  auto hub = Hub::create(log.fn());
  LiveHelper helper(hub, f);
  auto p = hub->platform();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->screen->monitors(), f->monitors);
  EXPECT_FALSE(p->input->sas_supported());
  ASSERT_TRUE(p->input->inject(peer::Text{"hola"}));
  ASSERT_TRUE(f->input->wait_injected(1, 10s));
  ASSERT_TRUE(p->clipboard->set_text("del visor"));
  EXPECT_EQ(p->clipboard->get_text().value(), "del visor");
  ASSERT_TRUE(f->clip->wait_for_text("del visor", 10s));
  f->clip->set("copiado en el equipo");
  (void)rt::testing::eventually([&] { return p->clipboard->get_text().value() == "copiado en el equipo"; });
  EXPECT_EQ(p->clipboard->get_text().value(), "copiado en el equipo");
  auto ended = helper.kill();
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE(hub->connected());
  EXPECT_EQ(p->input->inject(peer::Text{"x"}).error().text, "no hay sesión gráfica en la que inyectar");
  EXPECT_EQ(p->clipboard->set_text("x").error().text, "no hay sesión gráfica con portapapeles");
  EXPECT_EQ(p->clipboard->get_text().value(), "copiado en el equipo");
}

TEST(Hub, PlatformWaitsForAHelperUpToItsLimit) {
  auto hub = Hub::create(nullptr, fast());
  auto clock = fast().clock;
  {
    const auto h = Hub::create(nullptr, HubOptions{{}, clock, nullptr});
    const Instant t0 = clock->now();
    auto p = h->platform();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "el ayudante de la sesión gráfica no respondió");
    EXPECT_GE(clock->now() - t0, 10s);
  }
  // A helper that comes during the wait gets the pending open and answers.
  // A fast clock that counts the waits begun on it: the Hub asks it how long
  // a wait lasts in real time just before it waits.
  struct CountingClock : Clock {
    std::shared_ptr<Clock> inner = fast_clock(2);
    mutable std::atomic<int> waits{0};
    Instant now() const override { return inner->now(); }
    Duration real(Duration d) const override {
      ++waits;
      return inner->real(d);
    }
  };
  auto counting = std::make_shared<CountingClock>();
  auto f = std::make_shared<FakeFactory>();
  auto h = Hub::create(nullptr, HubOptions{{}, counting, nullptr});
  auto pending = std::async(std::launch::async, [&] { return h->platform(); });
  ASSERT_TRUE(rt::testing::eventually([&] { return counting->waits.load() > 0; }));
  LiveHelper helper(h, f);
  auto p = pending.get();
  ASSERT_TRUE(p) << p.error();
  f->platform_error = "sin pantalla";
  auto refused = h->platform();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sin pantalla");
}

TEST(Hub, HelloIsCheckedBeforeAnythingIsWritten) {
  struct Row {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    IoError want;
  };
  using testing::bytes_of;
  using testing::framed;
  const Row rows[] = {
      {"end before hello", {}, IoError::eof()},
      {"version 1", framed(kJson, bytes_of(R"({"t":"hello","v":1})")),
       IoError::invalid_data("ayudante de otra versión (1, se esperaba 2)")},
      {"v as a string", framed(kJson, bytes_of(R"({"t":"hello","v":"2"})")), IoError::invalid_data("se esperaba hello")},
      {"a video frame first", framed(kVideo, std::vector<std::uint8_t>(13)), IoError::invalid_data("se esperaba hello")},
      {"another event first", framed(kJson, bytes_of(R"({"t":"log","line":"x"})")),
       IoError::invalid_data("se esperaba hello")},
  };
  for (const auto& r : rows) {
    auto hub = Hub::create(nullptr);
    // Nothing may reach the helper: the pipe is a socket nobody reads.
    SocketPair commands;
    auto got = hub->attach(std::make_unique<testing::MemoryReader>(r.bytes),
                           std::make_unique<FdWriter>(std::move(commands.a)));
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.want) << r.name;
    EXPECT_FALSE(hub->connected()) << r.name;
    FdReader in(std::move(commands.b));
    std::uint8_t byte = 0;
    EXPECT_EQ(in.read(std::span(&byte, 1)).value(), 0u) << r.name;
  }
}

TEST(Hub, LinkErrorsEndTheLink) {
  using testing::bytes_of;
  using testing::framed;
  struct Row {
    std::string_view name;
    std::vector<std::uint8_t> after_hello;
    std::string want;
  };
  const Row rows[] = {
      {"short video frame", framed(kVideo, std::vector<std::uint8_t>(12)), "fotograma corto"},
      {"kind 2", framed(2, {}), "tipo desconocido"},
      {"a command name", framed(kJson, bytes_of(R"({"t":"open","id":1})")), "mensaje desconocido \"open\""},
  };
  for (const auto& r : rows) {
    auto bytes = framed(kJson, bytes_of(R"({"t":"hello","v":2})"));
    bytes.insert(bytes.end(), r.after_hello.begin(), r.after_hello.end());
    auto hub = Hub::create(nullptr);
    auto got = hub->attach(std::make_unique<testing::MemoryReader>(bytes), std::make_unique<testing::MemoryWriter>());
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData) << r.name;
    EXPECT_NE(text(got.error()).find(r.want), std::string::npos) << r.name << ": " << got.error();
  }
}

TEST(Hub, StreamsResumeOnTheNextHelperUnderTheirIds) {
  auto f = std::make_shared<FakeFactory>();
  Lines log;
  auto hub = Hub::create(log.fn());
  std::optional<LiveHelper> helper;
  helper.emplace(hub, f);
  auto p = hub->platform();
  ASSERT_TRUE(p);
  auto v = hub->video(kHubMon);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)->frame_interval(), 1ms);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>((*v)->next_frame()));
  helper.reset();  // killed
  auto second = std::make_shared<FakeFactory>();
  helper.emplace(hub, second);
  // Frames go on on the same source; the input reaches the new helper once
  // it has reopened the platform.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>((*v)->next_frame())) << i;
  EXPECT_EQ(second->videos.load(), 1);
  EXPECT_EQ(second->platforms.load(), 1);
  (void)rt::testing::eventually([&] { return static_cast<bool>(p->input->inject(peer::Text{"otra vez"})); });
  EXPECT_TRUE(second->input->wait_injected(1, 10s));
  EXPECT_EQ(f->input->injected_count(), 0u);
  EXPECT_EQ(log.count("ayudante: vídeo terminado: fin de la fuente"), 0u);
}

TEST(Hub, VideoThatEndsBeforeItStartsAndVideoThatStopsComing) {
  auto hub = Hub::create(nullptr, fast());
  ScriptedHelper helper(hub);
  auto v = std::async(std::launch::async, [&] { return hub->video(kHubMon); });
  auto start = helper.next();
  ASSERT_TRUE(std::holds_alternative<cmd::VideoStart>(start));
  const auto id = std::get<cmd::VideoStart>(start).id;
  helper.emit(evt::VideoEnded{id, std::nullopt});
  auto got = v.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), core::VideoError::source("la fuente terminó sin imagen"));
  EXPECT_TRUE(std::holds_alternative<cmd::VideoStop>(helper.next()));

  // Started, one frame, then nothing: next_frame ends with an error after
  // the limit, with the link up all along.
  auto w = std::async(std::launch::async, [&] { return hub->video(kHubMon); });
  const auto id2 = std::get<cmd::VideoStart>(helper.next()).id;
  helper.emit(evt::VideoStarted{id2});
  auto source = w.get();
  ASSERT_TRUE(source);
  helper.frame(id2, true, 7);
  auto first = (*source)->next_frame();
  ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>(first));
  EXPECT_EQ(std::get<core::EncodedFrame>(first).pts_us, 7u);
  auto none = (*source)->next_frame();
  ASSERT_TRUE(std::holds_alternative<core::VideoError>(none));
  EXPECT_EQ(std::get<core::VideoError>(none), core::VideoError::source("no hay sesión gráfica de la que capturar"));
  EXPECT_TRUE(hub->connected());
  // An end with an error reaches the source after the frames before it.
  helper.frame(id2, false, 8);
  helper.emit(evt::VideoEnded{id2, "se acabó"});
  EXPECT_TRUE(std::holds_alternative<core::EncodedFrame>((*source)->next_frame()));
  EXPECT_EQ(std::get<core::VideoError>((*source)->next_frame()), core::VideoError::source("se acabó"));
}

TEST(Hub, AFullStreamDropsToTheNextKeyFrameWithoutHoldingTheLinkBack) {
  auto hub = Hub::create(nullptr);
  ScriptedHelper helper(hub);
  auto v = std::async(std::launch::async, [&] { return hub->video(kHubMon); });
  const auto id = std::get<cmd::VideoStart>(helper.next()).id;
  helper.emit(evt::VideoStarted{id});
  auto source = v.get();
  ASSERT_TRUE(source);
  // Nobody reads the stream: 8 frames fit, the ninth is dropped and a key
  // frame asked for once; the frames after it are dropped up to a key frame.
  for (std::uint64_t i = 0; i < 20; ++i) helper.frame(id, i == 0, i);
  EXPECT_EQ(helper.next(), Cmd(cmd::VideoKey{id}));
  // Meanwhile another session's platform is answered.
  auto p = std::async(std::launch::async, [&] { return hub->platform(); });
  const auto open = helper.next();
  ASSERT_TRUE(std::holds_alternative<cmd::Open>(open));
  helper.emit(evt::Opened{std::get<cmd::Open>(open).id, {kHubMon}, false});
  ASSERT_TRUE(p.get());
  std::vector<std::uint64_t> pts;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto f = (*source)->next_frame();
      ASSERT_TRUE(std::holds_alternative<core::EncodedFrame>(f));
      pts.push_back(std::get<core::EncodedFrame>(f).pts_us);
    }
  };
  take(8);
  // With room again, frames still wait for a key frame.
  helper.frame(id, false, 50);
  helper.frame(id, true, 100);
  helper.frame(id, false, 101);
  take(2);
  EXPECT_EQ(pts, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 100, 101}));
}

TEST(Hub, AFullOutboxTakesTheLinkDownAndTheSinksSayIt) {
  Lines log;
  HubOptions o;
  o.timings.outbox_bytes = 4u << 20;
  auto hub = Hub::create(log.fn(), o);
  ScriptedHelper helper(hub);
  auto p = std::async(std::launch::async, [&] { return hub->platform(); });
  const auto id = std::get<cmd::Open>(helper.next()).id;
  helper.emit(evt::Opened{id, {kHubMon}, false});
  auto platform = p.get();
  ASSERT_TRUE(platform);
  // The helper stops reading: big texts fill the pipe, then the outbox.
  const std::string big(1 << 20, 'x');
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) refused = !platform->clipboard->set_text(big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(log.count("ayudante escritura_fallida=cola de órdenes llena"), 1u);
  EXPECT_FALSE(hub->connected());
  EXPECT_FALSE(platform->input->inject(peer::Text{"x"}));
  EXPECT_TRUE(helper.end());
}

TEST(Hub, IdsAreSharedAndSkipZero) {
  auto hub = Hub::create(nullptr);
  hub->set_next_id(UINT32_MAX);
  ScriptedHelper helper(hub);
  auto p = std::async(std::launch::async, [&] { return hub->platform(); });
  EXPECT_EQ(helper.next(), Cmd(cmd::Open{UINT32_MAX}));
  helper.emit(evt::Opened{UINT32_MAX, {}, true});
  auto platform = p.get();
  ASSERT_TRUE(platform);
  EXPECT_TRUE(platform->input->sas_supported());
  auto v = std::async(std::launch::async, [&] { return hub->video(kHubMon); });
  EXPECT_EQ(helper.next(), Cmd(cmd::VideoStart{1, kHubMon, false}));
  helper.emit(evt::VideoStarted{1});
  ASSERT_TRUE(v.get());  // dropped at once: video_stop
  EXPECT_EQ(helper.next(), Cmd(cmd::VideoStop{1}));
  // The sinks of a platform share it: it closes with the last one.
  platform->input.reset();
  platform->screen.reset();
  platform->clipboard.reset();
  EXPECT_EQ(helper.next(), Cmd(cmd::Close{UINT32_MAX}));
}

}  // namespace
}  // namespace varko::link

namespace varko::link {
namespace {

TEST(Hub, NoDeadlockWhenTheHelperFloodsAndTheEngineStopsReading) {
  auto f = std::make_shared<FakeFactory>();
  auto keys = std::make_shared<std::atomic<int>>(0);
  f->open_video = [keys](const peer::Monitor&) -> Result<std::unique_ptr<core::VideoSource>, core::VideoError> {
    // Frames the size of a busy 1080p picture, as fast as the pipe takes them.
    FakeSource::Script s{.size = 200 * 1024, .key_every = 60, .interval = std::chrono::microseconds(0), .key_requests = keys};
    return std::unique_ptr<core::VideoSource>(std::make_unique<FakeSource>(s));
  };
  Lines log;
  auto hub = Hub::create(log.fn());
  LiveHelper helper(hub, f);
  auto first = hub->platform();
  ASSERT_TRUE(first);
  auto video = hub->video(kHubMon);
  ASSERT_TRUE(video);
  auto scenario = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5; ++i) (void)(*video)->next_frame();
    // The engine stops reading while the viewer types a burst and a second
    // session opens its platform.
    auto burst = std::async(std::launch::async, [&] {
      int ok = 0;
      for (int i = 0; i < 2000; ++i) ok += first->input->inject(peer::MouseRel{1, 1}) ? 1 : 0;
      return ok;
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto second = hub->platform();
    const auto answered = std::chrono::steady_clock::now() - t0;
    // The engine reads again only once the flood has filled the stream's
    // queue: the Hub then drops frames and asks for a key frame, and the
    // burst of input has gone out meanwhile.
    const int injected = burst.get();
    (void)rt::testing::eventually([&] { return keys->load() > 0; }, 30s);
    auto after = (*video)->next_frame();
    return std::tuple{second.ok(), answered, injected, std::holds_alternative<core::EncodedFrame>(after)};
  });
  // The watchdog: a hang fails here instead of stalling the run.
  ASSERT_EQ(scenario.wait_for(60s), std::future_status::ready);
  auto [second_ok, answered, injected, frames_again] = scenario.get();
  EXPECT_TRUE(second_ok);
  EXPECT_LT(answered, 10s);
  EXPECT_EQ(injected, 2000) << ::testing::PrintToString(log.snapshot());
  EXPECT_TRUE(frames_again);
  EXPECT_TRUE(f->input->wait_injected(2000, 30s));
  EXPECT_GT(keys->load(), 0);  // the Hub asked for a key frame instead of waiting
}

}  // namespace
}  // namespace varko::link
