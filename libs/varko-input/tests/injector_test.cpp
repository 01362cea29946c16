#include "varko/input/injector.hpp"

#include <gtest/gtest.h>

#include "varko/input/fake.hpp"
#include "varko/input/keymap.hpp"

namespace varko::input {
namespace {

using peer::InputMsg;

struct Rig {
  std::shared_ptr<Recorder::Log> log;
  Injector inj;
  explicit Rig(bool sas = false) : Rig(std::make_unique<Recorder>(sas)) {}
  explicit Rig(std::unique_ptr<Recorder> r)
      : log(r->log()), inj({peer::Monitor{1, 0, 0, 1920, 1080, 100, true}}, std::move(r), std::nullopt) {}
  std::vector<Call> calls() { return log->snapshot(); }
  Result<void, InputError> run(InputMsg m) { return inj.apply(m); }
};

peer::Key key(std::uint16_t code, bool down, std::string name = "", std::uint8_t mods = 0) {
  return peer::Key{code, std::move(name), down, mods};
}

TEST(Keymap, TableIsSortedUniqueAndComplete) {
  const auto t = keymap::table();
  ASSERT_EQ(t.size(), 130u);
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].hid, t[i].hid);
  EXPECT_EQ(keymap::entry(0x04)->evdev, 30);
  EXPECT_EQ(keymap::entry(0xE7)->evdev, 126);
  EXPECT_EQ(keymap::entry(0x31)->evdev, keymap::entry(0x32)->evdev);
  EXPECT_FALSE(keymap::entry(0x46)->mac.has_value());
  EXPECT_EQ(keymap::entry(0x66), nullptr);
  EXPECT_EQ(keymap::named("AltGraph"), 0xE6);
  EXPECT_EQ(keymap::named("AudioVolumeMute"), 0x7F);
  EXPECT_EQ(keymap::named("enter"), std::nullopt);  // case counts
  EXPECT_EQ(keymap::named("a"), std::nullopt);
}

TEST(Injector, KeyResolution) {
  struct Row {
    const char* name;
    peer::Key msg;
    std::vector<Call> want;
    bool ok;
  };
  const Row rows[] = {
      {"name Enter", key(0, true, "Enter"), {call::Key{0x28, true}}, true},
      {"code wins over the name", key(0x04, true, "Enter"), {call::Key{0x04, true}}, true},
      {"single character typed", key(0, true, "é"), {call::Text{"é"}}, true},
      {"release of a character does nothing", key(0, false, "é"), {}, true},
      {"unknown name", key(0, true, "Hyper"), {}, false},
      {"usage without a row", key(0x66, true), {}, false},
  };
  for (const auto& r : rows) {
    Rig rig;
    auto res = rig.run(r.msg);
    EXPECT_EQ(res.ok(), r.ok) << r.name;
    if (!r.ok) {
      EXPECT_EQ(text(res.error()), "tecla sin equivalente en el host") << r.name;
    }
    EXPECT_EQ(rig.calls(), r.want) << r.name;
  }
}

TEST(Injector, HeldKeysLimitRepeatAndRelease) {
  Rig rig;
  for (std::uint16_t h = 0x04; h < 0x04 + 16; ++h) ASSERT_TRUE(rig.run(key(h, true)).ok());
  ASSERT_TRUE(rig.run(key(0x04, true)).ok());  // auto-repeat: no new entry
  auto r = rig.run(key(0x20, true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "demasiadas teclas pulsadas a la vez (máx. 16)");
  EXPECT_EQ(rig.inj.held().size(), 16u);
  ASSERT_TRUE(rig.run(key(0x04, false)).ok());
  EXPECT_EQ(rig.inj.held().size(), 15u);
  const auto calls = rig.calls();
  EXPECT_EQ(calls[16], (Call{call::Key{0x04, true}}));
  EXPECT_EQ(calls.back(), (Call{call::Key{0x04, false}}));
  ASSERT_TRUE(rig.run(key(0x04, false)).ok());  // not held: nothing
  EXPECT_EQ(rig.calls().size(), calls.size());
}

TEST(Injector, ModifiersNotInModsGoUpBeforeAKey) {
  Rig rig;
  ASSERT_TRUE(rig.run(key(0xE1, true)).ok());                   // Left Shift
  ASSERT_TRUE(rig.run(key(0xE6, true)).ok());                   // Right Alt
  ASSERT_TRUE(rig.run(key(0x04, true, "", peer::kModAltGraph)).ok());
  const std::vector<Call> want{call::Key{0xE1, true}, call::Key{0xE6, true}, call::Key{0xE1, false},
                               call::Key{0x04, true}};
  EXPECT_EQ(rig.calls(), want);
  EXPECT_EQ(rig.inj.held(), (std::vector<std::uint16_t>{0xE6, 0x04}));
}

TEST(Injector, TextRunsAndLineBreaks) {
  struct Row {
    const char* name;
    std::string s;
    std::vector<Call> want;
  };
  const Call ret_down = call::Key{0x28, true}, ret_up = call::Key{0x28, false};
  const Row rows[] = {
      {"CR LF is one Return", "a\r\nb", {call::Text{"a"}, ret_down, ret_up, call::Text{"b"}}},
      {"LF CR is two", "a\n\rb", {call::Text{"a"}, ret_down, ret_up, ret_down, ret_up, call::Text{"b"}}},
      {"tab", "x\ty", {call::Text{"x"}, call::Key{0x2B, true}, call::Key{0x2B, false}, call::Text{"y"}}},
      {"non-ASCII as one run", "ñandú €", {call::Text{"ñandú €"}}},
      {"empty", "", {}},
  };
  for (const auto& r : rows) {
    Rig rig;
    ASSERT_TRUE(rig.run(peer::Text{r.s}).ok()) << r.name;
    EXPECT_EQ(rig.calls(), r.want) << r.name;
  }
  for (const std::string bad : {"a\x07", "b\x7F", "c\xC2\x85"}) {
    Rig rig;
    auto res = rig.run(peer::Text{bad});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(text(res.error()), "texto con caracteres de control");
    EXPECT_TRUE(rig.calls().empty());
  }
}

TEST(Injector, PointerButtonsWheelAndSas) {
  Rig rig;
  EXPECT_EQ(text(rig.run(peer::Button{5, true}).error()), "botón fuera de rango");
  ASSERT_TRUE(rig.run(peer::Button{2, false}).ok());  // not held: nothing
  ASSERT_TRUE(rig.run(peer::Button{0, true}).ok());
  ASSERT_TRUE(rig.run(peer::Button{0, true}).ok());  // already held: nothing
  ASSERT_TRUE(rig.run(peer::Wheel{5000, 0}).ok());
  ASSERT_TRUE(rig.run(peer::Wheel{0, 0}).ok());
  ASSERT_TRUE(rig.run(peer::MouseAbs{1, 65535, 65535}).ok());
  EXPECT_EQ(text(rig.run(peer::MouseAbs{2, 0, 0}).error()), "monitor desconocido para el injector");
  ASSERT_TRUE(rig.run(peer::MouseRel{-3, 4}).ok());
  EXPECT_EQ(text(rig.run(peer::Sas{}).error()), "este host no puede generar sas");
  const std::vector<Call> want{call::Button{0, true}, call::Wheel{1200, 0}, call::MoveAbs{1919, 1079},
                               call::MoveRel{-3, 4}};
  EXPECT_EQ(rig.calls(), want);
  EXPECT_EQ(rig.inj.buttons(), 1);
}

TEST(Injector, ReleaseAllInReverseOrderThenButtons) {
  Rig rig(true);
  for (std::uint16_t h : {0xE0, 0x04, 0x05}) ASSERT_TRUE(rig.run(key(h, true, "", peer::kModControl)).ok());
  ASSERT_TRUE(rig.run(peer::Button{3, true}).ok());
  ASSERT_TRUE(rig.run(peer::Button{1, true}).ok());
  rig.log->calls.clear();
  ASSERT_TRUE(rig.run(peer::Sas{}).ok());  // a backend with SAS releases first
  const std::vector<Call> want{call::Key{0x05, false}, call::Key{0x04, false}, call::Key{0xE0, false},
                               call::Button{1, false}, call::Button{3, false}, call::Sas{}};
  EXPECT_EQ(rig.calls(), want);
  EXPECT_TRUE(rig.inj.held().empty());
  EXPECT_EQ(rig.inj.buttons(), 0);
}

TEST(Injector, FailedBackendKeepsStateAndReleaseStillForgets) {
  Rig rig;
  ASSERT_TRUE(rig.run(key(0x04, true)).ok());
  rig.log->fail = true;
  auto r = rig.run(key(0x05, true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text(r.error()), "el sistema rechazó el evento: falso");
  EXPECT_FALSE(rig.run(key(0x04, false)).ok());
  EXPECT_EQ(rig.inj.held(), (std::vector<std::uint16_t>{0x04}));
  rig.inj.release_all();  // failures only logged; bookkeeping completes
  EXPECT_TRUE(rig.inj.held().empty());
  auto sink = rig.inj.inject(key(0x66, true));
  EXPECT_EQ(text(sink.error()), "plataforma: tecla sin equivalente en el host");
}

}  // namespace
}  // namespace varko::input
