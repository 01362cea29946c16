#include "varko/peer/msg.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "varko/base/encoding.hpp"

namespace varko::peer {
namespace {

using testing::hex;

// "" for valid, else the expected field path.
template <class F>
std::string field_outcome(const F& m) {
  auto r = validate(m);
  if (r) return "";
  EXPECT_EQ(r.error().kind, WireError::Kind::Field);
  return std::string(r.error().path);
}

Monitor mon(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t scale) {
  return Monitor{1, x, y, w, h, scale, true};
}
Ready ready_with(std::vector<Monitor> mons) { return Ready{Intent::Control, false, 0, true, std::move(mons)}; }
Hello hello_caps(std::vector<std::string> caps, std::string build = "") {
  return Hello{1, 1, Role::Host, std::move(caps), std::move(build)};
}
CursorShape cursor(std::uint32_t w, std::uint32_t h, std::uint32_t hx, std::uint32_t hy, std::size_t len) {
  return CursorShape{7, w, h, hx, hy, Bytes(len, 0xAB)};
}

struct ControlCase {
  const char* name;
  ControlMsg msg;
  std::string path;
};

TEST(ControlValidate, Table) {
  const std::string b64(64, 'b');
  std::vector<std::string> caps33;
  for (int i = 0; i < 33; ++i) caps33.push_back(fmt::format("c{:02}", i));
  const std::string two_byte_chars = [] {
    std::string s;
    for (int i = 0; i < 129; ++i) s += "\xC3\xB1";  // 258 bytes, 129 characters
    return s;
  }();
  const std::vector<ControlCase> cases = {
      {"caps prefix order", hello_caps({"a", "ab"}), ""},
      {"caps bytes compare unsigned", hello_caps({"z", "\xC3\xA9"}), ""},
      {"caps bytes compare unsigned, reversed", hello_caps({"\xC3\xA9", "z"}), "hello.caps orden"},
      {"caps repeated", hello_caps({"a", "a"}), "hello.caps orden"},
      {"caps descending", hello_caps({"b", "a"}), "hello.caps orden"},
      {"caps 33 entries", hello_caps(caps33), "hello.caps"},
      {"caps length before order", hello_caps({"b", "", "a"}), "hello.caps"},
      {"caps entry 33 bytes", hello_caps({std::string(33, 'c')}), "hello.caps"},
      {"build 64", hello_caps({}, std::string(64, 'x')), ""},
      {"build 65", hello_caps({}, std::string(65, 'x')), "hello.build"},
      {"methods 0", Challenge{{}}, "challenge.methods"},
      {"methods 5", Challenge{std::vector<AuthMethod>(5, AuthMethod::Password)}, "challenge.methods"},
      {"methods repeated", Challenge{{AuthMethod::Password, AuthMethod::Password}}, ""},
      {"password 256", Auth{Password(std::string(256, 'p'))}, ""},
      {"password 257 bytes", Auth{Password(std::string(257, 'p'))}, "auth.password"},
      {"password 129 chars", Auth{Password(two_byte_chars)}, "auth.password"},
      {"password empty", Auth{Password("")}, "auth.password"},
      {"ok with bad", AuthResult{true, AuthReason::Bad, 0}, "auth_result.ok"},
      {"not ok with ok", AuthResult{false, AuthReason::Ok, 0}, "auth_result.ok"},
      {"ok", AuthResult{true, AuthReason::Ok, 0}, ""},
      {"locked", AuthResult{false, AuthReason::Locked, 900}, ""},
      {"no monitors", ready_with({}), ""},
      {"17 monitors", ready_with(std::vector<Monitor>(17, mon(0, 0, 0, 0, 0))), "ready.mons"},
      {"x at edges", ready_with({mon(-1048576, 1048576, 1, 1, 100)}), ""},
      {"x below", ready_with({mon(-1048577, 0, 1, 1, 100)}), "monitor.x/y"},
      {"y above", ready_with({mon(0, 1048577, 1, 1, 100)}), "monitor.x/y"},
      {"w 16384", ready_with({mon(0, 0, 16384, 16384, 100)}), ""},
      {"w 0", ready_with({mon(0, 0, 0, 1, 100)}), "monitor.w/h"},
      {"h 16385", ready_with({mon(0, 0, 1, 16385, 100)}), "monitor.w/h"},
      {"scale 50 and 400", ready_with({mon(0, 0, 1, 1, 50), mon(0, 0, 1, 1, 400)}), ""},
      {"scale 49", ready_with({mon(0, 0, 1, 1, 49)}), "monitor.scale"},
      {"scale 401", ready_with({mon(0, 0, 1, 1, 401)}), "monitor.scale"},
      {"x/y before scale", ready_with({mon(2000000, 0, 1, 1, 1)}), "monitor.x/y"},
      {"first bad monitor decides", ready_with({mon(0, 0, 1, 1, 1), mon(0, 0, 0, 1, 100)}), "monitor.scale"},
      {"cursor 96", cursor(96, 96, 95, 95, 36864), ""},
      {"cursor w 97", cursor(97, 1, 0, 0, 388), "cursor_shape.w/h"},
      {"cursor h 0", cursor(1, 0, 0, 0, 0), "cursor_shape.w/h"},
      {"hotspot at w", cursor(4, 4, 4, 0, 64), "cursor_shape.hx/hy"},
      {"rgba short", cursor(96, 96, 0, 0, 36863), "cursor_shape.rgba"},
      {"bye 64", Bye{b64}, ""},
      {"bye empty", Bye{""}, "bye.reason"},
      {"bye 65", Bye{b64 + "b"}, "bye.reason"},
      {"mon_select", MonSelect{4294967295u}, ""},
      {"key_req", KeyReq{0}, ""},
      {"quota", Quota{QuotaResource::File, 5, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(field_outcome(c.msg), c.path) << c.name;
}

TEST(ControlEncoding, ExactBytes) {
  EXPECT_EQ(encode(ControlMsg{Bye{"bye"}}), hex("a163627965a166726561736f6e63627965"));

  const std::vector<std::string_view> caps{"os.macos"};
  Hello h = Hello::create(Role::Host, caps, "0.1.0");
  const Bytes wire = encode(ControlMsg{h});
  // Keys in canonical order: v, caps, role, build, min_v.
  EXPECT_EQ(wire, hex("a16568656c6c6fa5617601646361707381686f732e6d61636f7364726f6c6564686f7374656275696c6465302e312e30"
                      "656d696e5f7601"));
  EXPECT_EQ(wire.size(), 55u);
  auto back = decode<ControlMsg>(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Hello>(*back), h);

  // The same record with its keys in declaration order is not canonical.
  proto::cbor::Value rec = proto::cbor::Value::map();
  rec.insert(proto::cbor::Value::text("v"), proto::cbor::Value::uint(1));
  rec.insert(proto::cbor::Value::text("min_v"), proto::cbor::Value::uint(1));
  rec.insert(proto::cbor::Value::text("role"), proto::cbor::Value::text("host"));
  rec.insert(proto::cbor::Value::text("caps"), proto::cbor::Value::array({proto::cbor::Value::text("os.macos")}));
  rec.insert(proto::cbor::Value::text("build"), proto::cbor::Value::text("0.1.0"));
  proto::cbor::Value top = proto::cbor::Value::map();
  top.insert(proto::cbor::Value::text("hello"), std::move(rec));
  const Bytes unsorted = proto::cose::encode_value(top);
  ASSERT_EQ(unsorted.size(), 55u);
  EXPECT_EQ(decode<ControlMsg>(unsorted).error(), WireError::encoding());
}

TEST(ControlDecode, StrictFailuresAreEncodingErrors) {
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"bare text hello", "6568656c6c6f"},
      {"two entries", "a263627965a166726561736f6e6362796563627965a166726561736f6e63627965"},
      {"hello with extra key x", nullptr},
      {"auth_result without retry_s", "a16b617574685f726573756c74a2626f6bf566726561736f6e626f6b"},
      {"mon_select 2^32", "a16a6d6f6e5f73656c656374a1636d6f6e1b0000000100000000"},
      {"unknown variant", "a163787878a0"},
      {"trailing byte", "a163627965a166726561736f6e6362796500"},
      {"longer head than needed", "a16b617574685f726573756c74a3626f6bf566726561736f6e626f6b6772657472795f73180a"},
  };
  for (const auto& c : cases) {
    if (c.hex == nullptr) continue;
    auto r = decode<ControlMsg>(hex(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), WireError::encoding()) << c.name;
  }
  // hello with an extra key "x": build it from the valid form.
  proto::cbor::Value rec = proto::cbor::Value::map();
  rec.insert(proto::cbor::Value::text("v"), proto::cbor::Value::uint(1));
  rec.insert(proto::cbor::Value::text("x"), proto::cbor::Value::uint(1));
  rec.insert(proto::cbor::Value::text("caps"), proto::cbor::Value::array());
  rec.insert(proto::cbor::Value::text("role"), proto::cbor::Value::text("host"));
  rec.insert(proto::cbor::Value::text("build"), proto::cbor::Value::text(""));
  rec.insert(proto::cbor::Value::text("min_v"), proto::cbor::Value::uint(1));
  proto::cbor::Value top = proto::cbor::Value::map();
  top.insert(proto::cbor::Value::text("hello"), std::move(rec));
  EXPECT_EQ(decode<ControlMsg>(proto::cose::encode_value(top)).error(), WireError::encoding());
}

TEST(ControlDecode, SizeAndEmptyComeFirst) {
  const Bytes big(65537, 0xFF);
  auto r = decode<ControlMsg>(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WireError::too_large(65537, 65536));
  EXPECT_EQ(text(r.error()), "mensaje de 65537 bytes, máximo 65536");
  EXPECT_EQ(text(decode<ControlMsg>(Bytes{}).error()), "trama vacía");
  EXPECT_EQ(text(WireError::field("bye.reason")), "campo fuera del esquema: bye.reason");
  EXPECT_EQ(fmt::format("{}", WireError::encoding()), "CBOR no canónico, campo o tipo desconocido, o bytes sobrantes");
}

TEST(ControlDecode, RoundTripsEveryVariant) {
  const std::vector<ControlMsg> msgs = {
      Hello::create(Role::Viewer, own_caps(Role::Viewer, true), "1.2.3"),
      Challenge{{AuthMethod::Password}},
      Auth{Password("contraseña")},
      AuthResult{false, AuthReason::Backoff, 30},
      ready_with({mon(-1920, 0, 1920, 1080, 200), mon(0, 0, 2560, 1440, 100)}),
      MonSelect{3},
      KeyReq{3},
      cursor(2, 2, 1, 1, 16),
      Quota{QuotaResource::File, 1, 2},
      Bye{"ended"},
  };
  for (const auto& m : msgs) {
    auto back = decode<ControlMsg>(encode(m));
    ASSERT_TRUE(back) << m.index();
    EXPECT_TRUE(*back == m) << m.index();
  }
}

// No printing or formatting path, by construction.
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
static_assert(!Streamable<Password>);
static_assert(!Streamable<Auth>);
static_assert(!fmt::is_formattable<Password>::value);
static_assert(!HasText<Password>);

TEST(PasswordTest, CopiesAreIndependentAndTakeOverWipesSource) {
  std::string typed = "s3creto";
  typed.reserve(64);
  const char* buf = typed.data();
  const std::size_t cap = typed.capacity();
  Password p = Password::take(std::move(typed));
  EXPECT_EQ(p.view(), "s3creto");
  // The source string still owns its buffer, now all zeros.
  ASSERT_EQ(typed.data(), buf);
  for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(buf[i], '\0') << i;

  Password copy = p;
  EXPECT_TRUE(copy == p);
  EXPECT_NE(copy.bytes().data(), p.bytes().data());
  Password moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.view(), "s3creto");
  EXPECT_FALSE(Password("s3creta") == p);

  // Read from strict JSON as a string.
  auto j = json::read<Auth>(std::string_view(R"({"password":"clave"})"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->password.view(), "clave");
  EXPECT_FALSE(json::read<Auth>(std::string_view(R"({"password":5})")));
}

struct NegotiateCase {
  const char* name;
  std::uint64_t peer_v, peer_min;
  bool ok;
};

TEST(Negotiate, Versions) {
  const Hello own = Hello::create(Role::Viewer, own_caps(Role::Viewer, true), "");
  const NegotiateCase cases[] = {
      {"same", 1, 1, true}, {"peer above", 3, 2, false}, {"peer wider", 2, 1, true}, {"peer zero", 0, 0, false}};
  for (const auto& c : cases) {
    Hello peer = Hello::create(Role::Host, own_caps(Role::Host, false), "");
    peer.v = c.peer_v;
    peer.min_v = c.peer_min;
    auto r = negotiate(own, peer);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->v, 1u) << c.name;
    } else {
      EXPECT_EQ(r.error(),
                (NegotiateError{NegotiateError::Kind::VersionMismatch, 1, 1, c.peer_v, c.peer_min}))
          << c.name;
    }
  }
  auto same = negotiate(own, own);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().kind, NegotiateError::Kind::SameRole);
}

TEST(Negotiate, CapabilitiesAndPeerOs) {
  const Hello viewer = Hello::create(Role::Viewer, own_caps(Role::Viewer, true), "");
  const Hello host = Hello::create(Role::Host, own_caps(Role::Host, false), "");
  auto n = negotiate(host, viewer);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->caps, (std::vector<std::string>{"clip_text", "cursor", "file", "key_req", "multimon",
                                               std::string(kCapOs)}));
  EXPECT_FALSE(n->has("sas"));
  EXPECT_FALSE(n->has("clip"));
  EXPECT_FALSE(n->has(""));
  EXPECT_TRUE(n->has("key_req"));
  EXPECT_EQ(n->peer_os, std::string(kCapOs.substr(3)));

  const struct {
    const char* name;
    std::vector<std::string> peer_caps;
    std::optional<std::string> os;
  } cases[] = {
      {"first os wins", {"os.zeta", "os.alpha"}, "zeta"},
      {"bare prefix", {"os."}, ""},
      {"no candidate", {"os", "osx"}, std::nullopt},
      {"case differs", {"SAS"}, std::nullopt},
  };
  const std::vector<std::string_view> none;
  const Hello bare = Hello::create(Role::Viewer, none, "");
  for (const auto& c : cases) {
    Hello peer = host;
    peer.caps = c.peer_caps;  // order as the peer sent it
    auto r = negotiate(bare, peer);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->peer_os, c.os) << c.name;
    EXPECT_TRUE(r->caps.empty()) << c.name;
  }
  Hello sas_viewer = viewer;
  auto r = negotiate(Hello::create(Role::Host, std::vector<std::string_view>{"SAS"}, ""), sas_viewer);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has("sas"));
  EXPECT_FALSE(r->has("SAS"));

  const std::vector<std::string_view> dup{"sas", "clip_text", "sas"};
  EXPECT_EQ(Hello::create(Role::Host, dup, "").caps, (std::vector<std::string>{"clip_text", "sas"}));
  EXPECT_FALSE(Negotiated{}.has("sas"));
}

}  // namespace
}  // namespace varko::peer
