#include "varko/link/serve.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "memory_stream.hpp"
#include "varko/link/frame.hpp"

namespace varko::link {
namespace {

using namespace std::chrono_literals;
using testing::FakeFactory;
using testing::FakeSource;
using testing::MemoryReader;
using testing::MemoryWriter;
using testing::SocketPair;

// A helper serving in a thread of this process: the test is the agent.
class Helper {
 public:
  explicit Helper(std::shared_ptr<FakeFactory> f, ServeTimings t = fast()) : factory(std::move(f)) {
    auto out = std::make_shared<HelperOut>(std::make_unique<FdWriter>(std::move(events.a)));
    agent_in = std::make_unique<FdReader>(std::move(events.b));
    agent_out = std::make_unique<FdWriter>(std::move(commands.a));
    done = std::async(std::launch::async, [out, t, this, in = std::make_shared<FdReader>(std::move(commands.b))] {
      auto end = serve(factory, *in, out, t);
      out->drain(1s);
      return end;
    });
  }
  ~Helper() {
    close();
    if (done.valid()) done.wait();
  }
  static ServeTimings fast() { return ServeTimings{20ms, 20ms, 200ms, 2000ms}; }

  void send(const Cmd& c) {
    const std::string json = encode(c);
    ASSERT_TRUE(write_frame(*agent_out, kJson, {}, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())));
  }
  void close() { agent_out.reset(); }
  // The next event, skipping video frames and log lines unless asked for.
  Evt next(bool logs = false) {
    for (;;) {
      auto f = read_msg(*agent_in);
      if (!f || std::holds_alternative<LinkEnd>(*f)) return evt::Log{"<fin>"};
      auto& fr = std::get<Frame>(*f);
      if (fr.kind == kVideo) {
        ++frames;
        continue;
      }
      auto e = decode_evt(fr.payload);
      if (!e) return evt::Log{"<no se lee>"};
      if (!logs && std::holds_alternative<evt::Log>(*e)) continue;
      return *e;
    }
  }

  std::shared_ptr<FakeFactory> factory;
  SocketPair commands, events;
  std::unique_ptr<FdReader> agent_in;
  std::unique_ptr<FdWriter> agent_out;
  std::future<ServeEnd> done;
  std::size_t frames = 0;
};

TEST(Serve, InputClosedRightAfterHelloWritesOnlyHello) {
  MemoryReader in({});
  auto sink = std::make_unique<MemoryWriter>();
  auto* bytes = sink.get();
  auto out = std::make_shared<HelperOut>(std::move(sink));
  auto end = serve(std::make_shared<FakeFactory>(), in, out);
  ASSERT_TRUE(end.result);
  EXPECT_EQ(end.threads_left, 0u);
  const std::string want = std::string("\x13\0\0\0\0", 5) + R"({"t":"hello","v":2})";
  EXPECT_EQ(std::string(bytes->bytes.begin(), bytes->bytes.end()), want);
}

TEST(Serve, RefusedFramesEndTheLoop) {
  struct Row {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    std::string want;
  };
  const Row rows[] = {
      {"a video frame from the agent", testing::framed(kVideo, std::vector<std::uint8_t>(13)), "tipo desconocido"},
      {"kind 2", testing::framed(2, testing::bytes_of("{}")), "tipo desconocido"},
      {"an event name", testing::framed(kJson, testing::bytes_of(R"({"t":"hello","v":2})")),
       "mensaje desconocido \"hello\""},
  };
  for (const auto& r : rows) {
    MemoryReader in(r.bytes);
    auto out = std::make_shared<HelperOut>(std::make_unique<MemoryWriter>());
    auto end = serve(std::make_shared<FakeFactory>(), in, out);
    ASSERT_FALSE(end.result) << r.name;
    EXPECT_EQ(end.result.error().kind, IoError::Kind::InvalidData) << r.name;
    EXPECT_NE(text(end.result.error()).find(r.want), std::string::npos) << r.name << ": " << end.result.error();
  }
}

TEST(Serve, PlatformsInputAndClipboard) {
  auto f = std::make_shared<FakeFactory>();
  f->clip->set("ya estaba");
  Helper h(f);
  EXPECT_EQ(h.next(), Evt(evt::Hello{2}));
  h.send(cmd::Open{5});
  EXPECT_EQ(h.next(), Evt(evt::Opened{5, f->monitors, false}));
  // A text already in the clipboard is reported once.
  EXPECT_EQ(h.next(), Evt(evt::Clip{5, "ya estaba"}));
  h.send(cmd::Input{5, peer::Text{"hola"}});
  h.send(cmd::Input{6, peer::Text{"a ninguna"}});
  h.send(cmd::Release{5});
  h.send(cmd::ClipSet{5, "del agente"});
  ASSERT_TRUE(f->clip->wait_for_text("del agente", 5s));
  ASSERT_TRUE(f->input->wait_injected(1, 5s));
  // The text set by the agent is not reported back; the next copy is.
  f->clip->set("copiado");
  EXPECT_EQ(h.next(), Evt(evt::Clip{5, "copiado"}));
  h.close();
  auto end = h.done.get();
  EXPECT_TRUE(end.result);
  EXPECT_EQ(f->input->injected_count(), 1u);
  EXPECT_EQ(f->input->releases, 1u);
}

TEST(Serve, ClipboardTextsTheLinkCannotCarryAreSkippedAndLaterCopiesStillArrive) {
  auto f = std::make_shared<FakeFactory>();
  Helper h(f);
  EXPECT_EQ(h.next(), Evt(evt::Hello{2}));
  h.send(cmd::Open{1});
  EXPECT_EQ(h.next(), Evt(evt::Opened{1, f->monitors, false}));
  f->clip->set(std::string(20u << 20, 'x'));
  auto e = h.next(true);
  ASSERT_TRUE(std::holds_alternative<evt::Log>(e));
  EXPECT_EQ(std::get<evt::Log>(e).line,
            "portapapeles: texto de 20971520 bytes, demasiado grande para el enlace; no se envía");
  f->clip->set("a\xff" "b\xe2\x82");
  EXPECT_EQ(h.next(), Evt(evt::Clip{1, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}));
  f->clip->set("después");
  EXPECT_EQ(h.next(), Evt(evt::Clip{1, "después"}));
}

TEST(Serve, VideoStartsStreamsAndEnds) {
  auto f = std::make_shared<FakeFactory>();
  f->open_video = [](const peer::Monitor& m) -> Result<std::unique_ptr<core::VideoSource>, core::VideoError> {
    if (m.id == 9) return err(core::VideoError::source("no abre"));
    if (m.id == 8) return std::unique_ptr<core::VideoSource>(std::make_unique<FakeSource>(FakeSource::Script{.size = kMaxVideoData + 1}));
    return std::unique_ptr<core::VideoSource>(std::make_unique<FakeSource>(FakeSource::Script{.count = 5}));
  };
  Helper h(f);
  EXPECT_EQ(h.next(), Evt(evt::Hello{2}));
  const peer::Monitor ok{1, 0, 0, 10, 10, 100, true};
  h.send(cmd::VideoStart{3, ok, false});
  EXPECT_EQ(h.next(), Evt(evt::VideoStarted{3}));
  EXPECT_EQ(h.next(), Evt(evt::VideoEnded{3, std::nullopt}));
  EXPECT_EQ(h.frames, 5u);
  // A first opening that fails is refused with its text, and no start.
  h.send(cmd::VideoStart{4, peer::Monitor{9, 0, 0, 10, 10, 100, true}, false});
  EXPECT_EQ(h.next(), Evt(evt::VideoEnded{4, "fuente de vídeo: no abre"}));
  // A frame the link cannot carry ends the stream with a reason instead of
  // leaving it silent.
  h.send(cmd::VideoStart{5, peer::Monitor{8, 0, 0, 10, 10, 100, true}, false});
  EXPECT_EQ(h.next(), Evt(evt::VideoStarted{5}));
  EXPECT_EQ(h.next(), Evt(evt::VideoEnded{5, "mensaje demasiado grande"}));
  // A resumed stream whose source never reopens is given up after the limit.
  h.send(cmd::VideoStart{6, peer::Monitor{9, 0, 0, 10, 10, 100, true}, true});
  auto e = h.next(true);
  ASSERT_TRUE(std::holds_alternative<evt::Log>(e));
  EXPECT_EQ(std::get<evt::Log>(e).line, "vídeo: la fuente no abre (fuente de vídeo: no abre); se reintenta");
  EXPECT_EQ(h.next(), Evt(evt::VideoEnded{6, "fuente de vídeo: no abre"}));
  h.close();
  auto end = h.done.get();
  EXPECT_TRUE(end.result);
  EXPECT_EQ(end.threads_left, 0u);
}

TEST(Serve, EndOfInputStopsAndJoinsEveryVideoThread) {
  auto f = std::make_shared<FakeFactory>();
  Helper h(f);
  EXPECT_EQ(h.next(), Evt(evt::Hello{2}));
  for (std::uint32_t id = 1; id <= 3; ++id) {
    h.send(cmd::VideoStart{id, f->monitors[0], false});
    EXPECT_EQ(h.next(), Evt(evt::VideoStarted{id}));
  }
  // A second start of a running id replaces its thread.
  h.send(cmd::VideoStart{2, f->monitors[0], true});
  h.send(cmd::VideoKey{1});
  h.send(cmd::VideoStop{42});
  h.close();
  auto end = h.done.get();
  EXPECT_TRUE(end.result);
  EXPECT_EQ(end.threads_left, 0u);
  EXPECT_GE(f->videos.load(), 3);
}

}  // namespace
}  // namespace varko::link
