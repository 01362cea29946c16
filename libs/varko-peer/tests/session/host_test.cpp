#include "varko/peer/host.hpp"

#include <gtest/gtest.h>

#include "varko/peer/memory_sinks.hpp"

namespace varko::peer::host {
namespace {

using event::Dropped;
using event::FileDone;

SessionPolicy policy(Authz authz = Authz::Manual, Intent intent = Intent::Control) {
  SessionPolicy p;
  p.sid = "s1";
  p.authz = authz;
  p.intent = intent;
  p.iat = 10;
  p.exp = 100;
  p.abs_exp = 0;
  p.file_mb = 10;
  p.mon = 0;
  p.clipboard = true;
  return p;
}

Monitor mon(std::uint32_t id, bool primary = false) { return {id, 0, 0, 800, 600, 100, primary}; }

Hello viewer_hello() { return Hello::create(Role::Viewer, own_caps(Role::Viewer, true), "test"); }

Tid tid(std::uint8_t n) {
  Tid t{};
  t[0] = n;
  return t;
}

Output bye(std::string_view reason) { return SendControl{Bye{std::string(reason)}}; }
Output ended(std::string_view reason) { return Ended{std::string(reason)}; }
Output note(std::string_view text) { return Report{Dropped{text}}; }
Output file_close(const Tid& t, bool ok, std::string reason) { return SendFile{Close{t, ok, std::move(reason)}}; }
Output file_done(const Tid& t, bool ok) { return Report{FileDone{t, ok}}; }

// A host session over memory sinks, with handles on their state.
struct Host {
  std::shared_ptr<RecordingInput::Log> input;
  std::shared_ptr<MemoryClipboard::State> clipboard;
  FixedScreen::List screen;
  std::shared_ptr<MemoryFileStore::State> files;
  std::optional<HostSession> s;
  Outputs first;

  explicit Host(SessionPolicy p = policy(), std::vector<Monitor> monitors = {mon(1, true), mon(2)}, bool sas = false) {
    auto in = std::make_unique<RecordingInput>(sas);
    auto clip = std::make_unique<MemoryClipboard>();
    auto scr = std::make_unique<FixedScreen>(std::move(monitors));
    auto store = std::make_unique<MemoryFileStore>();
    input = in->log();
    clipboard = clip->state();
    screen = scr->list();
    files = store->state();
    auto [session, out] = HostSession::create(std::move(p), "test", Platform{std::move(in), std::move(clip),
                                                                             std::move(scr), std::move(store)});
    s.emplace(std::move(session));
    first = std::move(out);
  }
  HostSession* operator->() { return &*s; }

  // Through the handshake to Active (method other than password).
  Host& active() {
    s->on_control(viewer_hello());
    EXPECT_EQ(s->state(), State::Active);
    return *this;
  }
  Outputs file(FileMsg m) {
    auto r = s->on_file(std::move(m));
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : Outputs{};
  }
  Outputs offer(const Tid& t, std::uint64_t size) { return file(Offer{t, "a.txt", size}); }
  Outputs chunk(const Tid& t, std::uint64_t off, std::size_t len) { return file(Chunk{t, off, Bytes(len, 0x61)}); }
};

Ready expected_ready(const SessionPolicy& p, std::vector<Monitor> mons) {
  return Ready{p.intent, p.wm, p.file_mb, p.intent == Intent::Control && p.clipboard, std::move(mons)};
}

TEST(HostSession, HelloAndHandshake) {
  Host h;
  ASSERT_EQ(h.first.size(), 1u);
  const auto& hello = std::get<Hello>(std::get<SendControl>(h.first[0]).msg);
  EXPECT_EQ(hello.role, Role::Host);
  EXPECT_EQ(hello.caps, (std::vector<std::string>{"clip_text", "cursor", "file", "key_req", "multimon", std::string(kCapOs)}));
  EXPECT_EQ(Host(policy(), {}, true).first, (Outputs{SendControl{Hello::create(Role::Host, own_caps(Role::Host, true), "test")}}));

  Hello wrong_role = viewer_hello();
  wrong_role.role = Role::Host;
  Hello too_new = viewer_hello();
  too_new.v = 3;
  too_new.min_v = 2;
  struct Case {
    const char* name;
    Authz authz;
    Hello hello;
    Outputs out;
    State state;
  } cases[] = {
      {"manual goes straight to ready", Authz::Manual, viewer_hello(),
       {SendControl{expected_ready(policy(), {mon(1, true), mon(2)})}, Report{event::Authorized{}}}, State::Active},
      {"org policy too", Authz::OrgPolicy, viewer_hello(),
       {SendControl{expected_ready(policy(Authz::OrgPolicy), {mon(1, true), mon(2)})}, Report{event::Authorized{}}},
       State::Active},
      {"password asks first", Authz::Password, viewer_hello(), {SendControl{Challenge{{AuthMethod::Password}}}},
       State::AwaitAuth},
      {"a host hello", Authz::Manual, wrong_role, {bye("protocol"), ended("protocol")}, State::Closed},
      {"no common version", Authz::Manual, too_new, {bye("version"), ended("version")}, State::Closed},
  };
  for (auto& c : cases) {
    Host x(policy(c.authz));
    EXPECT_EQ(x->on_control(c.hello), c.out) << c.name;
    EXPECT_EQ(x->state(), c.state) << c.name;
  }
}

TEST(HostSession, PasswordOutcomes) {
  using namespace outcome;
  const Output challenge_ready = SendControl{expected_ready(policy(Authz::Password), {mon(1, true), mon(2)})};
  auto result = [](AuthReason r, std::uint64_t retry) -> Output { return SendControl{AuthResult{r == AuthReason::Ok, r, retry}}; };
  struct Case {
    const char* name;
    AuthOutcome outcome;
    Outputs out;
    State state;
  } cases[] = {
      {"accepted", Accepted{0, {}}, {result(AuthReason::Ok, 0), challenge_ready, Report{event::Authorized{}}}, State::Active},
      {"accepted after failures", Accepted{1, {}},
       {result(AuthReason::Ok, 0), Report{event::AuthOkAfterFailures{1}}, challenge_ready, Report{event::Authorized{}}},
       State::Active},
      {"bad", Bad{1, 1}, {result(AuthReason::Bad, 1), Report{event::AuthFailed{1}}}, State::AwaitAuth},
      {"locked", Locked{5, 900},
       {result(AuthReason::Locked, 900), Report{event::LockedOut{5, 900}}, bye("locked"), ended("locked")},
       State::Closed},
      {"waiting", Waiting{false, 4}, {result(AuthReason::Backoff, 4)}, State::AwaitAuth},
      {"waiting while locked", Waiting{true, 300}, {result(AuthReason::Locked, 300), bye("locked"), ended("locked")},
       State::Closed},
      {"unavailable", Unavailable{}, {result(AuthReason::Unavailable, 0), bye("no_password"), ended("no_password")},
       State::Closed},
  };
  for (auto& c : cases) {
    Host h(policy(Authz::Password));
    h->on_control(viewer_hello());
    EXPECT_EQ(h->on_auth_outcome(c.outcome), Outputs{}) << c.name << ": before any auth";
    auto check = h->on_control(Auth{Password("secreto-1")});
    ASSERT_EQ(check, (Outputs{CheckPassword{Password("secreto-1")}})) << c.name;
    EXPECT_EQ(h->state(), State::Verifying);
    EXPECT_EQ(h->on_auth_outcome(c.outcome), c.out) << c.name;
    EXPECT_EQ(h->state(), c.state) << c.name;
    EXPECT_EQ(h->on_auth_outcome(c.outcome), Outputs{}) << c.name << ": a late second answer";
  }
  // A guard failure; a retry after bad is checked again.
  Host h(policy(Authz::Password));
  h->on_control(viewer_hello());
  h->on_control(Auth{Password("x")});
  h->on_auth_outcome(Bad{1, 1});
  EXPECT_EQ(h->on_control(Auth{Password("y")}).size(), 1u);
  EXPECT_EQ(h->on_auth_error(),
            (Outputs{SendControl{AuthResult{false, AuthReason::Unavailable, 0}}, bye("auth_error"), ended("auth_error")}));
}

TEST(HostSession, MessagesOutOfPlaceEndTheSession) {
  struct Case {
    const char* name;
    Authz authz;
    bool activate;
    ControlMsg msg;
  } cases[] = {
      {"auth before hello", Authz::Password, false, Auth{Password("secreto-1")}},
      {"auth when active", Authz::Manual, true, Auth{Password("secreto-1")}},
      {"second hello", Authz::Manual, true, viewer_hello()},
      {"ready from the viewer", Authz::Manual, true, Ready{}},
      {"challenge from the viewer", Authz::Password, true, Challenge{{AuthMethod::Password}}},
      {"auth_result from the viewer", Authz::Manual, true, AuthResult{true, AuthReason::Ok, 0}},
      {"quota from the viewer", Authz::Manual, true, Quota{}},
      {"cursor shape from the viewer", Authz::Manual, true, CursorShape{}},
      {"mon_select before active", Authz::Password, true, MonSelect{1}},
      {"key_req before hello", Authz::Manual, false, KeyReq{1}},
  };
  for (auto& c : cases) {
    Host h(policy(c.authz));
    if (c.activate) h->on_control(viewer_hello());
    EXPECT_EQ(h->on_control(std::move(c.msg)), (Outputs{bye("protocol"), ended("protocol")})) << c.name;
    EXPECT_EQ(h->state(), State::Closed) << c.name;
    EXPECT_EQ(h.input->releases, 1u) << c.name;
  }
  // key_req without the capability agreed.
  Host h;
  Hello no_key_req = Hello::create(Role::Viewer, std::vector<std::string_view>{"clip_text"}, "old");
  h->on_control(no_key_req);
  EXPECT_EQ(h->on_control(KeyReq{1}), (Outputs{bye("protocol"), ended("protocol")}));
}

TEST(HostSession, ClosingIsIdempotentAndByeIsNotAnswered) {
  Host h;
  EXPECT_EQ(h->on_control(Bye{"bye"}), (Outputs{ended("bye")}));
  EXPECT_EQ(h.input->releases, 1u);
  EXPECT_EQ(h->close("local"), Outputs{});
  EXPECT_EQ(h->tick(1000), Outputs{});
  EXPECT_EQ(h->on_control(viewer_hello()), Outputs{});
  EXPECT_EQ(h->on_input(Sas{})->size(), 0u);
  auto renewed = h->renew(policy());
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(text(renewed.error()), "operación no permitida ahora: sesión cerrada");

  Host g;
  g.active();
  g.offer(tid(1), 10);
  EXPECT_EQ(g->close("local"), (Outputs{bye("local"), ended("local")}));
  EXPECT_EQ(g.files->aborted, std::vector<Tid>{tid(1)});
  EXPECT_EQ(g->close("again"), Outputs{});
  Host k;
  EXPECT_EQ(k->close(std::string(65, 'x')), (Outputs{bye("ended"), ended("ended")}));
}

TEST(HostSession, TickClosesAtTheEnds) {
  struct Case {
    const char* name;
    std::uint64_t abs_exp, exp, now;
    Outputs out;
  } cases[] = {
      {"before exp", 0, 100, 99, {}},
      {"at exp", 0, 100, 100, {bye("lease"), ended("lease")}},
      {"no absolute end long after", 0, 100, 5000, {bye("lease"), ended("lease")}},
      {"at abs_exp", 50, 100, 50, {bye("duration"), ended("duration")}},
      {"both passed", 50, 100, 100, {bye("duration"), ended("duration")}},
      {"before both", 50, 100, 49, {}},
  };
  for (auto& c : cases) {
    auto p = policy();
    p.abs_exp = c.abs_exp;
    p.exp = c.exp;
    Host h(p);
    EXPECT_EQ(h->tick(c.now), c.out) << c.name;
  }
}

TEST(HostSession, InputRightsAndMonitors) {
  struct Case {
    const char* name;
    Intent intent;
    InputMsg msg;
    Outputs out;
    bool injected;
  } cases[] = {
      {"key under control", Intent::Control, Key{4, "a", true, 0}, {}, true},
      {"pointer on an exposed monitor", Intent::Control, MouseAbs{2, 5, 5}, {}, true},
      {"pointer on another monitor", Intent::Control, MouseAbs{9, 5, 5}, {note("monitor no expuesto")}, false},
      {"sas not agreed", Intent::Control, Sas{}, {note("sas no negociado")}, false},
      {"view only", Intent::View, Key{4, "a", true, 0}, {note("input no permitido")}, false},
      {"file only", Intent::File, MouseRel{1, 1}, {note("input no permitido")}, false},
  };
  for (auto& c : cases) {
    Host h(policy(Authz::Manual, c.intent));
    h.active();
    auto r = h->on_input(c.msg);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.out) << c.name;
    EXPECT_EQ(h.input->injected.size(), c.injected ? 1u : 0u) << c.name;
  }
  // sas agreed with a sink that can do it.
  Host sas(policy(), {mon(1, true)}, true);
  sas.active();
  EXPECT_EQ(*sas->on_input(Sas{}), Outputs{});
  EXPECT_EQ(sas.input->injected, std::vector<InputMsg>{Sas{}});
  // A sink failure is an error of the call; the session goes on.
  sas.input->fail_next = SinkError{"sin acceso"};
  auto failed = sas->on_input(Text{"x"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(text(failed.error()), "plataforma: sin acceso");
  EXPECT_EQ(sas->state(), State::Active);
  // Before the session is active: out of place.
  Host early(policy(Authz::Password));
  early->on_control(viewer_hello());
  EXPECT_EQ(*early->on_input(Text{"x"}), (Outputs{bye("protocol"), ended("protocol")}));

  // Selection and key frames.
  Host h;
  h.active();
  EXPECT_EQ(h->selected(), 1u);
  EXPECT_EQ(h->on_control(KeyReq{2}), Outputs{});
  EXPECT_EQ(h->on_control(KeyReq{1}), (Outputs{RequestKeyframe{1}}));
  EXPECT_EQ(h->on_control(MonSelect{7}), (Outputs{note("monitor no expuesto")}));
  EXPECT_EQ(h->selected(), 1u);
  EXPECT_EQ(h->on_control(MonSelect{2}), Outputs{});
  EXPECT_EQ(h->on_control(KeyReq{2}), (Outputs{RequestKeyframe{2}}));
}

TEST(HostSession, ClipboardWithoutEcho) {
  Host h;
  h.clipboard->set("A");
  h.active();
  EXPECT_EQ(*h->poll_clipboard(), std::nullopt) << "what was there before is not sent";
  h.clipboard->set("B");
  EXPECT_EQ(*h->poll_clipboard(), std::optional<std::string>("B"));
  EXPECT_EQ(*h->poll_clipboard(), std::nullopt) << "sent once";
  EXPECT_EQ(*h->on_clip("C"), Outputs{});
  EXPECT_EQ(h.clipboard->get(), std::optional<std::string>("C"));
  EXPECT_EQ(*h->poll_clipboard(), std::nullopt) << "the viewer's own text does not come back";
  h.clipboard->set("");
  EXPECT_EQ(*h->poll_clipboard(), std::nullopt) << "empty text is remembered, not sent";
  h.clipboard->set(std::nullopt);
  EXPECT_EQ(*h->poll_clipboard(), std::nullopt);
  h.clipboard->set("C");
  EXPECT_EQ(*h->poll_clipboard(), std::optional<std::string>("C"));
  h.clipboard->set(std::string(kMaxClipText + 1, 'x'));
  EXPECT_EQ(*h->poll_clipboard(), std::nullopt) << "too long for a clipboard message";
  h.clipboard->set(std::string(kMaxClipText, 'x'));
  EXPECT_EQ(h->poll_clipboard()->value_or("").size(), kMaxClipText);

  for (Intent intent : {Intent::View, Intent::File}) {
    Host v(policy(Authz::Manual, intent));  // the lease allows the clipboard
    auto start = v->on_control(viewer_hello());
    ASSERT_FALSE(start.empty());
    EXPECT_FALSE(std::get<Ready>(std::get<SendControl>(start[0]).msg).clipboard);
    EXPECT_EQ(*v->on_clip("x"), (Outputs{note("portapapeles no permitido")}));
    EXPECT_EQ(v.clipboard->get(), std::nullopt);
    v.clipboard->set("y");
    EXPECT_EQ(*v->poll_clipboard(), std::nullopt);
  }
  // Rights that come back start from a fresh baseline.
  Host r;
  r.active();
  r.clipboard->set("old");
  EXPECT_EQ(*r->poll_clipboard(), std::nullopt);
  auto no_clip = policy();
  no_clip.clipboard = false;
  ASSERT_TRUE(r->renew(no_clip).ok());
  EXPECT_EQ(*r->poll_clipboard(), std::nullopt);
  r.clipboard->set("while off");
  ASSERT_TRUE(r->renew(policy()).ok());
  EXPECT_EQ(*r->poll_clipboard(), std::nullopt) << "copied while off: not sent";
}

TEST(HostSession, Renewal) {
  Host h(policy(), {mon(1, true), mon(2), mon(3), mon(4)});
  h.active();
  h->on_control(MonSelect{2});

  auto same = h->renew(policy());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, Outputs{}) << "nothing changed";

  auto later = policy();
  later.iat = 20;
  later.exp = 200;
  later.authz = Authz::Password;
  EXPECT_EQ(*h->renew(later), Outputs{}) << "only the validity moved";
  EXPECT_EQ(h->policy().exp, 200u);
  EXPECT_EQ(h->policy().authz, Authz::Manual) << "the method stays";

  auto one_monitor = later;
  one_monitor.mon = 1;
  EXPECT_EQ(*h->renew(one_monitor), (Outputs{SendControl{expected_ready(one_monitor, {mon(1, true)})}}));
  EXPECT_EQ(h->selected(), 1u);

  auto older = one_monitor;
  older.exp = 150;
  struct Case {
    const char* name;
    SessionPolicy p;
    std::string text;
  } refused[] = {
      {"older exp", older, "renovación más antigua que el lease vigente"},
      {"older iat", [&] { auto p = one_monitor; p.iat = 5; return p; }(), "renovación más antigua que el lease vigente"},
      {"other session", [&] { auto p = one_monitor; p.sid = "s2"; return p; }(), "la renovación es de otra sesión"},
  };
  const SessionPolicy current = h->policy();
  for (auto& c : refused) {
    auto r = h->renew(c.p);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(text(r.error()), c.text) << c.name;
    EXPECT_EQ(h->policy(), current) << c.name;
  }

  // To view with two open transfers: released, each transfer closed and
  // reported in tid order, then the new ready.
  Host f;
  f.active();
  f.offer(tid(2), 10);
  f.offer(tid(1), 10);
  auto view = policy(Authz::Manual, Intent::View);
  view.file_mb = 20;
  EXPECT_EQ(*f->renew(view),
            (Outputs{file_close(tid(1), false, "policy"), file_done(tid(1), false), file_close(tid(2), false, "policy"),
                     file_done(tid(2), false), SendControl{expected_ready(view, {mon(1, true), mon(2)})}}));
  EXPECT_EQ(f.input->releases, 1u);
  EXPECT_EQ(f.files->aborted, (std::vector<Tid>{tid(1), tid(2)}));
  EXPECT_EQ(f->transfers(), 0u);
  EXPECT_EQ(*f->quota().limit(), 20 * kMiB);

  // Keys held down are let go by every renewal that takes control away, to
  // files as well as to view; one that keeps control keeps them.
  for (const Intent to : {Intent::Control, Intent::File, Intent::View}) {
    Host k;
    k.active();
    auto renewed = policy(Authz::Manual, to);
    renewed.exp += 60;
    ASSERT_TRUE(k->renew(renewed).ok());
    EXPECT_EQ(k.input->releases, to == Intent::Control ? 0u : 1u) << wire_name(to);
  }

  // Before activation the policy changes and nothing is sent.
  Host early(policy(Authz::Password));
  EXPECT_EQ(*early->renew(view), Outputs{});
  EXPECT_EQ(early->policy().intent, Intent::View);
}

TEST(HostSession, FileTransfer) {
  Host h;
  h.active();
  const Bytes content(100, 0x61);
  EXPECT_EQ(h.offer(tid(1), 100), (Outputs{SendFile{Accept{tid(1), 0}}}));
  EXPECT_EQ(h.chunk(tid(1), 0, 60), Outputs{});
  EXPECT_EQ(h.chunk(tid(1), 60, 40), Outputs{});
  EXPECT_EQ(h.file(End{tid(1), sha256_of(content)}), (Outputs{file_close(tid(1), true, ""), file_done(tid(1), true)}));
  ASSERT_EQ(h.files->received.size(), 1u);
  EXPECT_EQ(h.files->received[0].data, content);
  EXPECT_EQ(h->quota().used(), 100u);

  struct Case {
    const char* name;
    std::vector<FileMsg> before;  // answers not checked
    FileMsg msg;
    Outputs out;
  } cases[] = {
      {"chunk skipping ahead", {Offer{tid(1), "a", 10}}, Chunk{tid(1), 1, Bytes(2, 1)},
       {file_close(tid(1), false, "protocol"), file_done(tid(1), false)}},
      {"chunk past the size", {Offer{tid(1), "a", 10}}, Chunk{tid(1), 0, Bytes(11, 1)},
       {file_close(tid(1), false, "protocol"), file_done(tid(1), false)}},
      {"end too early", {Offer{tid(1), "a", 10}, Chunk{tid(1), 0, Bytes(5, 1)}}, End{tid(1), {}},
       {file_close(tid(1), false, "short"), file_done(tid(1), false)}},
      {"wrong digest", {Offer{tid(1), "a", 1}, Chunk{tid(1), 0, Bytes(1, 1)}}, End{tid(1), {}},
       {file_close(tid(1), false, "hash"), file_done(tid(1), false)}},
      {"empty file", {Offer{tid(1), "a", 0}}, End{tid(1), sha256_of({})},
       {file_close(tid(1), true, ""), file_done(tid(1), true)}},
      {"offer for an open tid", {Offer{tid(1), "a", 10}}, Offer{tid(1), "a", 10},
       {file_close(tid(1), false, "protocol"), file_done(tid(1), false)}},
      {"accept from the viewer", {Offer{tid(1), "a", 10}}, Accept{tid(1), 0},
       {file_close(tid(1), false, "protocol"), file_done(tid(1), false)}},
      {"chunk for an unknown tid", {}, Chunk{tid(9), 0, Bytes(1, 1)}, {note("transferencia desconocida")}},
      {"reject for an unknown tid", {}, Reject{tid(9), "x"}, {note("transferencia desconocida")}},
      {"viewer close", {Offer{tid(1), "a", 10}}, Close{tid(1), true, ""}, {file_done(tid(1), false)}},
      {"viewer close unknown", {}, Close{tid(1), false, "gone"}, {}},
  };
  for (auto& c : cases) {
    Host x;
    x.active();
    for (auto& m : c.before) x.file(m);
    EXPECT_EQ(x.file(c.msg), c.out) << c.name;
    EXPECT_EQ(x->state(), State::Active) << c.name;
  }

  Host view(policy(Authz::Manual, Intent::View));
  view.active();
  EXPECT_EQ(view.offer(tid(1), 1), (Outputs{SendFile{Reject{tid(1), "policy"}}}));
  Host refuse;
  refuse.active();
  refuse.files->refuse = true;
  EXPECT_EQ(refuse.offer(tid(1), 1), (Outputs{SendFile{Reject{tid(1), "denied"}}}));

  Host busy;
  busy.active();
  for (std::uint8_t i = 0; i < 8; ++i) busy.offer(tid(i), 10);
  EXPECT_EQ(busy.offer(tid(8), 10), (Outputs{SendFile{Reject{tid(8), "busy"}}}));
  EXPECT_EQ(busy->transfers(), 8u);
  EXPECT_EQ(busy.chunk(tid(0), 0, 10), Outputs{});

  Host early;
  EXPECT_EQ(early.offer(tid(1), 1), (Outputs{bye("protocol"), ended("protocol")}));

  // Write failure ends only the transfer; the bytes stay counted.
  Host io;
  io.active();
  io.offer(tid(1), 10);
  io.files->fail_writes = true;
  EXPECT_EQ(io.chunk(tid(1), 0, 4),
            (Outputs{file_close(tid(1), false, "io"), file_done(tid(1), false), note("escritura de archivo")}));
  EXPECT_EQ(io->quota().used(), 4u);
}

TEST(HostSession, FileQuota) {
  constexpr std::uint64_t kLimit = 10 * kMiB;
  Host h;  // file_mb 10
  h.active();
  EXPECT_EQ(h.offer(tid(1), 11 * kMiB),
            (Outputs{SendFile{Reject{tid(1), "quota"}}, SendControl{Quota{QuotaResource::File, 0, kLimit}}}));
  EXPECT_EQ(h.offer(tid(2), 8 * kMiB), (Outputs{SendFile{Accept{tid(2), 0}}}));
  std::uint64_t off = 0;
  std::size_t warnings = 0;
  while (off < 8 * kMiB) {
    auto out = h.chunk(tid(2), off, kMaxChunk);
    off += kMaxChunk;
    if (!out.empty()) {
      ++warnings;
      EXPECT_EQ(off, 8 * kMiB) << "the warning comes at 80 %";
      EXPECT_EQ(out, (Outputs{SendControl{Quota{QuotaResource::File, off, kLimit}}}));
    }
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(h.offer(tid(3), 3 * kMiB),
            (Outputs{SendFile{Reject{tid(3), "quota"}}, SendControl{Quota{QuotaResource::File, 8 * kMiB, kLimit}}}));

  // A chunk that would pass the budget (an accepted offer whose limit was
  // lowered by a renewal).
  Host r;
  r.active();
  r.offer(tid(1), 2 * kMiB);
  auto lower = policy();
  lower.file_mb = 1;
  ASSERT_TRUE(r->renew(lower).ok());
  std::uint64_t sent = 0;
  Outputs last;
  while (last.empty() || std::holds_alternative<SendControl>(last.front())) {
    last = r.chunk(tid(1), sent, kMaxChunk);
    sent += kMaxChunk;
  }
  const std::uint64_t used = sent - kMaxChunk;
  EXPECT_EQ(last, (Outputs{file_close(tid(1), false, "quota"), SendControl{Quota{QuotaResource::File, used, kMiB}},
                           Report{event::QuotaExceeded{used, kMiB}}, file_done(tid(1), false)}));
  EXPECT_EQ(r.files->aborted, std::vector<Tid>{tid(1)});
}

TEST(HostSession, DeferredStoreAnswers) {
  Host h;
  h.active();
  h.files->defer = true;
  EXPECT_EQ(h.offer(tid(1), 3), Outputs{});
  EXPECT_EQ(h.chunk(tid(1), 0, 1), (Outputs{file_close(tid(1), false, "protocol"), file_done(tid(1), false)}))
      << "no chunk before the accept";

  EXPECT_EQ(h.offer(tid(2), 3), Outputs{});
  EXPECT_EQ(h->on_file_finished(tid(2), true), Outputs{}) << "wrong phase";
  EXPECT_EQ(h->on_file_begun(tid(2), ReceiveStart::accept_from(4)), (Outputs{SendFile{Reject{tid(2), "denied"}}}))
      << "an offset past the size";
  EXPECT_EQ(h->on_file_begun(tid(2), ReceiveStart::accept_from(0)), Outputs{}) << "no longer offered";

  h.offer(tid(3), 3);
  EXPECT_EQ(h->on_file_begun(tid(3), err(SinkError{"disco"})),
            (Outputs{SendFile{Reject{tid(3), "io"}}, note("oferta de archivo")}));

  h.offer(tid(4), 3);
  h.files->partial[tid(4)] = {"a", 3, Bytes(1, 0x61)};  // one byte already held
  EXPECT_EQ(h->on_file_begun(tid(4), ReceiveStart::accept_from(1)), (Outputs{SendFile{Accept{tid(4), 1}}}));
  EXPECT_EQ(h.chunk(tid(4), 1, 2), Outputs{});
  EXPECT_EQ(h->quota().used(), 2u) << "bytes held before the offset are not counted";
  EXPECT_EQ(h.file(End{tid(4), {}}), Outputs{});
  EXPECT_EQ(h->on_file_write_failed(tid(4)),
            (Outputs{file_close(tid(4), false, "io"), file_done(tid(4), false), note("escritura de archivo")}));

  h.offer(tid(5), 0);
  h->on_file_begun(tid(5), ReceiveStart::accept_from(0));
  h.file(End{tid(5), {}});
  EXPECT_EQ(h->on_file_finished(tid(5), err(SinkError{"disco"})),
            (Outputs{file_close(tid(5), false, "io"), file_done(tid(5), false), note("cierre de archivo")}));
  h.offer(tid(6), 0);
  h->on_file_begun(tid(6), ReceiveStart::accept_from(0));
  h.file(End{tid(6), {}});
  EXPECT_EQ(h->on_file_finished(tid(6), true), (Outputs{file_close(tid(6), true, ""), file_done(tid(6), true)}));
  EXPECT_EQ(h->on_file_finished(tid(6), true), Outputs{}) << "answered once";
  EXPECT_EQ(h->on_file_write_failed(tid(9)), Outputs{});

  h.offer(tid(7), 3);
  h->close("local");
  EXPECT_EQ(h->on_file_begun(tid(7), ReceiveStart::accept_from(0)), Outputs{}) << "after the close";
}

}  // namespace
}  // namespace varko::peer::host
