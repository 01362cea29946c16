// A viewer and a host state machine wired to each other in memory, every
// message passing through the stream framing on its way.
#include <gtest/gtest.h>

#include <deque>

#include "varko/peer/frame.hpp"
#include "varko/peer/host.hpp"
#include "varko/peer/memory_sinks.hpp"
#include "varko/peer/password.hpp"
#include "varko/peer/viewer.hpp"

namespace varko::peer {
namespace {

// Frames a message and reads it back, as the two ends of a stream would.
template <class F>
F over_the_wire(const F& msg) {
  auto frame = encode_frame(msg);
  EXPECT_TRUE(frame.ok()) << "a machine produced a message the writer refuses";
  StreamDecoder<F> reader;
  reader.push(*frame);
  auto got = reader.next_msg();
  EXPECT_TRUE(got.ok() && got->has_value());
  return std::move(**got);
}

struct NoDisk : LockoutStore {
  std::optional<LockoutState> state;
  Result<std::optional<LockoutState>, GuardError> load() override { return state; }
  Result<void, GuardError> save(const LockoutState& s) override {
    state = s;
    return {};
  }
};

const Password kGoodPassword{"correct horse"};

const PasswordRecord& stored_record() {
  static const PasswordRecord r = *PasswordRecord::create(kGoodPassword, kStoredParams);
  return r;
}

SessionPolicy policy() {
  SessionPolicy p;
  p.sid = "s1";
  p.authz = Authz::Password;
  p.intent = Intent::Control;
  p.iat = 1000;
  p.exp = 1300;
  p.file_mb = 1;
  p.mon = 0;
  p.clipboard = true;
  return p;
}

struct Pair {
  std::shared_ptr<RecordingInput::Log> input;
  std::shared_ptr<MemoryClipboard::State> host_clipboard;
  std::shared_ptr<MemoryFileStore::State> store;
  std::optional<host::HostSession> host;
  std::optional<viewer::ViewerSession> viewer;
  PasswordGuard guard = *PasswordGuard::open(stored_record(), std::make_unique<NoDisk>());
  std::uint64_t now = 1000;

  std::deque<Password> typed;  // what the viewer's user types when asked
  std::vector<host::HostEvent> host_events;
  std::vector<FileMsg> to_sender;  // the host's file answers
  std::vector<viewer::ViewerOutput> viewer_seen;  // everything but SendControl
  std::optional<std::string> host_ended, viewer_ended;

  explicit Pair(std::deque<Password> passwords = {}, SessionPolicy p = policy()) : typed(std::move(passwords)) {
    auto in = std::make_unique<RecordingInput>();
    auto clip = std::make_unique<MemoryClipboard>();
    auto files = std::make_unique<MemoryFileStore>();
    input = in->log();
    host_clipboard = clip->state();
    store = files->state();
    Platform platform{std::move(in), std::move(clip),
                      std::make_unique<FixedScreen>(std::vector<Monitor>{{2, 1920, 0, 1280, 1024, 100, false},
                                                                         {1, 0, 0, 1920, 1080, 200, true}}),
                      std::move(files)};
    auto [h, host_first] = host::HostSession::create(std::move(p), "0.1.0", std::move(platform));
    auto [v, viewer_first] = viewer::ViewerSession::create("0.1.0");
    host.emplace(std::move(h));
    viewer.emplace(std::move(v));
    from_host(std::move(host_first));
    from_viewer(std::move(viewer_first));
  }

  void from_host(host::Outputs outs) {
    for (auto& o : outs) {
      if (auto* c = std::get_if<host::SendControl>(&o)) {
        from_viewer(viewer->on_control(over_the_wire(c->msg)));
      } else if (auto* f = std::get_if<host::SendFile>(&o)) {
        to_sender.push_back(over_the_wire(f->msg));
      } else if (auto* check = std::get_if<host::CheckPassword>(&o)) {
        // The engine's blocking job: one attempt under the guard.
        auto answer = guard.attempt(check->password, now);
        from_host(answer ? host->on_auth_outcome(*answer) : host->on_auth_error());
      } else if (auto* r = std::get_if<host::Report>(&o)) {
        host_events.push_back(r->event);
      } else if (auto* e = std::get_if<host::Ended>(&o)) {
        host_ended = e->reason;
      }
    }
  }

  void from_viewer(viewer::Outputs outs) {
    for (auto& o : outs) {
      if (auto* c = std::get_if<viewer::SendControl>(&o)) {
        from_host(host->on_control(over_the_wire(c->msg)));
        continue;
      }
      viewer_seen.push_back(o);
      if (std::holds_alternative<viewer::PasswordNeeded>(o) && !typed.empty()) {
        Password pw = std::move(typed.front());
        typed.pop_front();
        answer(std::move(pw));
      } else if (auto* e = std::get_if<viewer::Ended>(&o)) {
        viewer_ended = e->reason;
      }
    }
  }

  // The user answers a password prompt.
  void answer(Password pw) {
    auto sent = viewer->password(std::move(pw));
    ASSERT_TRUE(sent.ok()) << text(sent.error());
    from_viewer(std::move(sent).value());
  }

  void type_input(InputMsg m) {
    auto allowed = viewer->input(std::move(m));
    ASSERT_TRUE(allowed.ok()) << text(allowed.error());
    auto r = host->on_input(over_the_wire(InputMsg(*allowed)));
    ASSERT_TRUE(r.ok());
    from_host(std::move(r).value());
  }

  void send_file(FileMsg m) {
    auto r = host->on_file(over_the_wire(m));
    ASSERT_TRUE(r.ok());
    from_host(std::move(r).value());
  }

  template <class T>
  std::vector<T> seen() const {
    std::vector<T> out;
    for (const auto& o : viewer_seen) {
      if (auto* x = std::get_if<T>(&o)) out.push_back(*x);
    }
    return out;
  }
};

TEST(Session, ViewerAndHostRunAWholeSession) {
  // Hello both ways, then the challenge: one wrong password, then the right one.
  Pair s({Password("wrong horse")});
  ASSERT_EQ(s.viewer->state(), viewer::State::PasswordRequested);
  ASSERT_EQ(s.host->state(), host::State::AwaitAuth);
  EXPECT_EQ(s.seen<viewer::PasswordNeeded>().size(), 2u);
  EXPECT_EQ(s.seen<viewer::PasswordNeeded>().back().previous, (AuthResult{false, AuthReason::Bad, 1}));
  s.now += 1;
  s.answer(kGoodPassword);
  ASSERT_EQ(s.viewer->state(), viewer::State::Active);
  ASSERT_EQ(s.host->state(), host::State::Active);
  EXPECT_EQ(s.host_events, (std::vector<host::HostEvent>{host::event::AuthFailed{1}, host::event::AuthOkAfterFailures{1},
                                                         host::event::Authorized{}}));
  EXPECT_EQ(s.guard.state(), LockoutState::fresh());
  ASSERT_TRUE(s.host->negotiated() && s.viewer->negotiated());
  EXPECT_FALSE(s.host->negotiated()->has(kCapSas));
  EXPECT_EQ(s.viewer->negotiated()->peer_os, s.host->negotiated()->peer_os);

  // Ready with the monitors, the primary first.
  auto ready = s.seen<viewer::SessionReady>();
  ASSERT_EQ(ready.size(), 1u);
  ASSERT_EQ(ready[0].ready.mons.size(), 2u);
  EXPECT_EQ(ready[0].ready.mons[0].id, 1u);
  EXPECT_EQ(ready[0].ready.mons[1].id, 2u);
  EXPECT_TRUE(ready[0].ready.clipboard);

  // Input reaches the recording sink.
  s.type_input(Key{4, "a", true, 0});
  s.type_input(MouseAbs{2, 100, 200});
  EXPECT_EQ(s.input->injected, (std::vector<InputMsg>{Key{4, "a", true, 0}, MouseAbs{2, 100, 200}}));
  EXPECT_EQ(s.viewer->input(Sas{}).error().what, viewer::kSasNotNegotiated);

  // Clipboard both ways, never echoed.
  s.host_clipboard->set("before the session");
  EXPECT_EQ(*s.host->poll_clipboard(), std::nullopt);
  auto clip = s.viewer->clip("del visor");
  ASSERT_TRUE(clip.ok());
  auto clip_msg = over_the_wire(ClipMsg{ClipText{*clip}});
  EXPECT_EQ(*s.host->on_clip(std::get<ClipText>(clip_msg).s), host::Outputs{});
  EXPECT_EQ(s.host_clipboard->get(), std::optional<std::string>("del visor"));
  EXPECT_EQ(*s.host->poll_clipboard(), std::nullopt);
  s.host_clipboard->set("del host");
  auto polled = s.host->poll_clipboard();
  ASSERT_TRUE(polled.ok() && polled->has_value());
  auto back = over_the_wire(ClipMsg{ClipText{**polled}});
  EXPECT_EQ(s.viewer->on_clip(std::get<ClipText>(back).s), std::optional<std::string>("del host"));
  EXPECT_EQ(*s.host->poll_clipboard(), std::nullopt);

  // A file into the memory store.
  Tid tid{};
  tid.fill(7);
  Bytes content(100000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31);
  s.send_file(Offer{tid, "informe.pdf", content.size()});
  ASSERT_EQ(s.to_sender, (std::vector<FileMsg>{Accept{tid, 0}}));
  for (std::size_t off = 0; off < content.size(); off += kMaxChunk) {
    const std::size_t n = std::min(kMaxChunk, content.size() - off);
    s.send_file(Chunk{tid, off, Bytes(content.begin() + static_cast<long>(off), content.begin() + static_cast<long>(off + n))});
  }
  s.send_file(End{tid, sha256_of(content)});
  EXPECT_EQ(s.to_sender.back(), FileMsg(Close{tid, true, ""}));
  ASSERT_EQ(s.store->received.size(), 1u);
  EXPECT_EQ(s.store->received[0].name, "informe.pdf");
  EXPECT_EQ(s.store->received[0].data, content);
  EXPECT_EQ(s.host_events.back(), host::HostEvent(host::event::FileDone{tid, true}));

  // A renewal that narrows the rights to one monitor reaches the viewer.
  auto renewed = policy();
  renewed.iat = 1250;
  renewed.exp = 1550;
  renewed.mon = 1;
  s.now = 1260;
  auto r = s.host->renew(renewed);
  ASSERT_TRUE(r.ok());
  s.from_host(std::move(r).value());
  ASSERT_EQ(s.seen<viewer::SessionReady>().size(), 2u);
  EXPECT_EQ(s.viewer->rights()->mons.size(), 1u);
  EXPECT_EQ(s.viewer->mon_select(2).error().what, viewer::kMonitorNotExposed);
  EXPECT_EQ(s.host->tick(1300), host::Outputs{}) << "the renewed lease holds";

  // The viewer says bye; the host does not answer it.
  s.from_viewer(s.viewer->close("ended"));
  EXPECT_EQ(s.viewer_ended, "ended");
  EXPECT_EQ(s.host_ended, "bye");
  EXPECT_EQ(s.host->state(), host::State::Closed);
  EXPECT_EQ(s.viewer->state(), viewer::State::Closed);
  EXPECT_EQ(s.input->releases, 1u);
}

TEST(Session, ProtocolViolationsEndTheSession) {
  struct Case {
    const char* name;
    bool to_host;  // who receives the stray message
    bool after_ready;
    ControlMsg msg;
    const char* host_end;
    const char* viewer_end;
  } cases[] = {
      {"auth after ready", true, true, Auth{Password("otra cosa")}, "protocol", "protocol"},
      {"ready from the viewer", true, true, Ready{}, "protocol", "protocol"},
      {"hello again", true, false, Hello::create(Role::Viewer, {}, "x"), "protocol", "protocol"},
      {"challenge when active", false, true, Challenge{{AuthMethod::Password}}, "bye", "protocol"},
      {"auth_result unasked", false, true, AuthResult{true, AuthReason::Ok, 0}, "bye", "protocol"},
  };
  for (auto& c : cases) {
    Pair s(c.after_ready ? std::deque<Password>{kGoodPassword} : std::deque<Password>{});
    if (c.after_ready) {
      ASSERT_EQ(s.host->state(), host::State::Active) << c.name;
    }
    if (c.to_host) {
      s.from_host(s.host->on_control(over_the_wire(c.msg)));
    } else {
      s.from_viewer(s.viewer->on_control(over_the_wire(c.msg)));
    }
    EXPECT_EQ(s.host_ended, c.host_end) << c.name;
    EXPECT_EQ(s.viewer_ended, c.viewer_end) << c.name;
    EXPECT_EQ(s.host->state(), host::State::Closed) << c.name;
    EXPECT_EQ(s.viewer->state(), viewer::State::Closed) << c.name;
  }
}

}  // namespace
}  // namespace varko::peer
