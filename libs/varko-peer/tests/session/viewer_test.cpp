#include "varko/peer/viewer.hpp"

#include <gtest/gtest.h>

namespace varko::peer::viewer {
namespace {

Hello host_hello(bool sas = true) { return Hello::create(Role::Host, own_caps(Role::Host, sas), "host"); }

Monitor mon(std::uint32_t id) { return {id, 0, 0, 800, 600, 100, id == 1}; }

Ready ready(Intent intent = Intent::Control, bool clipboard = true) {
  return Ready{intent, false, 10, clipboard, {mon(1), mon(2)}};
}

Outputs closes(std::string_view reason) {
  return {SendControl{Bye{std::string(reason)}}, Ended{std::string(reason)}};
}

ViewerSession fresh() { return ViewerSession::create("viewer").first; }

ViewerSession active(Ready r = ready(), Hello h = host_hello()) {
  auto v = fresh();
  v.on_control(std::move(h));
  v.on_control(std::move(r));
  EXPECT_EQ(v.state(), State::Active);
  return v;
}

TEST(ViewerSession, HelloAndPassword) {
  auto [v, out] = ViewerSession::create("viewer");
  ASSERT_EQ(out.size(), 1u);
  const auto& hello = std::get<Hello>(std::get<SendControl>(out[0]).msg);
  EXPECT_EQ(hello.role, Role::Viewer);
  EXPECT_EQ(hello.caps.back(), "sas");

  EXPECT_EQ(v.password(Password("early")).error(), ViewerError{kNoChallenge});
  EXPECT_EQ(v.on_control(host_hello()), Outputs{});
  EXPECT_EQ(v.state(), State::AwaitReady);
  EXPECT_EQ(v.on_control(Challenge{{AuthMethod::Password}}), (Outputs{PasswordNeeded{std::nullopt}}));
  EXPECT_EQ(v.password(Password("")).error(), ViewerError{kPasswordLength});
  EXPECT_EQ(v.password(Password(std::string(257, 'a'))).error(), ViewerError{kPasswordLength});
  EXPECT_EQ(v.state(), State::PasswordRequested);
  EXPECT_EQ(*v.password(Password("secreto-1")), (Outputs{SendControl{Auth{Password("secreto-1")}}}));
  EXPECT_EQ(v.password(Password("twice")).error(), ViewerError{kNoChallenge});

  const AuthResult backoff{false, AuthReason::Backoff, 4};
  EXPECT_EQ(v.on_control(backoff), (Outputs{PasswordNeeded{backoff}}));
  EXPECT_TRUE(v.password(Password("secreto-2")).ok()) << "asked again at once";
  EXPECT_EQ(v.on_control(AuthResult{true, AuthReason::Ok, 0}), Outputs{});
  EXPECT_EQ(v.state(), State::AwaitReady);
  EXPECT_EQ(v.on_control(ready()), (Outputs{SessionReady{ready()}}));
  EXPECT_EQ(v.rights(), ready());
  EXPECT_EQ(v.on_control(ready(Intent::View)), (Outputs{SessionReady{ready(Intent::View)}})) << "after a renewal";
  EXPECT_EQ(v.rights()->intent, Intent::View);

  for (AuthReason refused : {AuthReason::Locked, AuthReason::Unavailable}) {
    auto w = fresh();
    w.on_control(host_hello());
    w.on_control(Challenge{{AuthMethod::Password}});
    (void)w.password(Password("x"));
    const AuthResult r{false, refused, 0};
    EXPECT_EQ(w.on_control(r), (Outputs{AuthRefused{r}}));
    EXPECT_EQ(w.state(), State::AwaitReady);
    EXPECT_EQ(w.on_control(Bye{"locked"}), (Outputs{Ended{"locked"}}));
    EXPECT_EQ(w.on_control(ready()), Outputs{});
  }
}

TEST(ViewerSession, HostMessagesOutOfPlace) {
  Hello viewer_role = host_hello();
  viewer_role.role = Role::Viewer;
  Hello too_old = host_hello();
  too_old.v = 0;
  too_old.min_v = 0;
  enum Stage { Start, Hello_, Asked, Active_ };
  struct Case {
    const char* name;
    Stage stage;
    ControlMsg msg;
    Outputs out;
  } cases[] = {
      {"ready before hello", Start, ready(), closes("protocol")},
      {"ready while asking for a password", Asked, ready(), closes("protocol")},
      {"a viewer hello", Start, viewer_role, closes("protocol")},
      {"no common version", Start, too_old, closes("version")},
      {"second hello", Hello_, host_hello(), closes("protocol")},
      {"empty challenge", Hello_, Challenge{}, closes("protocol")},
      {"auth_result before auth", Hello_, AuthResult{true, AuthReason::Ok, 0}, closes("protocol")},
      {"auth from the host", Active_, Auth{Password("x")}, closes("protocol")},
      {"mon_select from the host", Active_, MonSelect{1}, closes("protocol")},
      {"key_req from the host", Active_, KeyReq{1}, closes("protocol")},
      {"quota before ready", Hello_, Quota{}, closes("protocol")},
      {"quota when active", Active_, Quota{QuotaResource::File, 5, 10}, {QuotaUpdate{5, 10}}},
      {"cursor when active", Active_, CursorShape{1, 1, 1, 0, 0, Bytes(4, 0)}, {CursorImage{CursorShape{1, 1, 1, 0, 0, Bytes(4, 0)}}}},
      {"bye while asking", Asked, Bye{"local"}, {Ended{"local"}}},
  };
  for (auto& c : cases) {
    auto v = fresh();
    if (c.stage >= Hello_) v.on_control(host_hello());
    if (c.stage == Asked) v.on_control(Challenge{{AuthMethod::Password}});
    if (c.stage == Active_) v.on_control(ready());
    EXPECT_EQ(v.on_control(std::move(c.msg)), c.out) << c.name;
  }
  auto v = fresh();
  EXPECT_EQ(v.close(""), closes("ended"));
  EXPECT_EQ(v.close("again"), Outputs{});
  EXPECT_EQ(fresh().close(std::string(65, 'x')), closes("ended"));
  EXPECT_EQ(fresh().close(std::string(64, 'x')), closes(std::string(64, 'x')));
}

TEST(ViewerSession, UserActionsUnderTheRights) {
  struct Case {
    const char* name;
    std::optional<Ready> rights;  // none: not active
    bool host_sas;
    InputMsg msg;
    std::optional<std::string_view> error;
  } cases[] = {
      {"not active", std::nullopt, true, Key{4, "a", true, 0}, kNotActive},
      {"view only", ready(Intent::View), true, Key{4, "a", true, 0}, kNoControl},
      {"file only", ready(Intent::File), true, MouseRel{1, 1}, kNoControl},
      {"unexposed monitor", ready(), true, MouseAbs{3, 0, 0}, kMonitorNotExposed},
      {"exposed monitor", ready(), true, MouseAbs{2, 0, 0}, std::nullopt},
      {"sas not agreed", ready(), false, Sas{}, kSasNotNegotiated},
      {"sas agreed", ready(), true, Sas{}, std::nullopt},
  };
  for (auto& c : cases) {
    auto v = fresh();
    v.on_control(host_hello(c.host_sas));
    if (c.rights) v.on_control(*c.rights);
    auto r = v.input(c.msg);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().what, *c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.msg) << c.name;
    }
  }

  auto v = active();
  EXPECT_EQ(*v.clip(""), "");
  EXPECT_EQ(v.clip(std::string(kMaxClipText, 'a'))->size(), kMaxClipText);
  EXPECT_EQ(v.clip(std::string(kMaxClipText + 1, 'a')).error().what, kClipboardTooLong);
  EXPECT_EQ(v.on_clip("host text"), std::optional<std::string>("host text"));
  EXPECT_EQ(active(ready(Intent::Control, false)).clip("x").error().what, kNoClipboard);
  EXPECT_EQ(active(ready(Intent::Control, false)).on_clip("x"), std::nullopt);
  auto old_host = active(ready(), Hello::create(Role::Host, std::vector<std::string_view>{"cursor"}, "old"));
  EXPECT_EQ(old_host.clip("x").error().what, kClipboardNotNegotiated);
  EXPECT_EQ(old_host.on_clip("x"), std::nullopt);
  EXPECT_EQ(old_host.key_req(1), Outputs{}) << "dropped without an error";
  EXPECT_EQ(fresh().clip("x").error().what, kNotActive);

  EXPECT_EQ(*v.mon_select(2), (Outputs{SendControl{MonSelect{2}}}));
  EXPECT_EQ(v.mon_select(3).error().what, kMonitorNotExposed);
  EXPECT_EQ(fresh().mon_select(1).error().what, kNotActive);
  EXPECT_EQ(v.key_req(7), (Outputs{SendControl{KeyReq{7}}}));
  EXPECT_EQ(fresh().key_req(1), Outputs{});
  EXPECT_EQ(text(ViewerError{kNotActive}), "operación no permitida ahora: sesión no activa");
}

}  // namespace
}  // namespace varko::peer::viewer
