#include "varko/link/msg.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace varko::link {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const peer::Monitor kMsgMon{1, 0, 0, 1920, 1080, 100, true};

TEST(LinkMessages, EncodedFormsAreCompactAndInFieldOrder) {
  struct Row {
    std::string_view want;
    std::variant<Cmd, Evt> message;
  };
  const Row rows[] = {
      {R"({"t":"hello","v":2})", Evt{evt::Hello{2}}},
      {R"({"t":"open","id":1})", Cmd{cmd::Open{1}}},
      {R"({"t":"video_ended","id":3,"error":null})", Evt{evt::VideoEnded{3, std::nullopt}}},
      {R"({"t":"video_ended","id":3,"error":"sin \"x\""})", Evt{evt::VideoEnded{3, "sin \"x\""}}},
      {R"({"t":"input","id":7,"ev":{"key":{"code":4,"key":"a","down":true,"mods":0}}})",
       Cmd{cmd::Input{7, peer::Key{4, "a", true, 0}}}},
      {R"({"t":"input","id":7,"ev":{"sas":{}}})", Cmd{cmd::Input{7, peer::Sas{}}}},
      {R"({"t":"video_start","id":3,"mon":{"id":1,"x":0,"y":0,"w":1920,"h":1080,"scale":100,"primary":true},"resume":false})",
       Cmd{cmd::VideoStart{3, kMsgMon, false}}},
      {R"({"t":"opened","id":2,"monitors":[],"sas":false})", Evt{evt::Opened{2, {}, false}}},
      {R"({"t":"log","line":"a\tb"})", Evt{evt::Log{"a\tb"}}},
  };
  for (const auto& r : rows) {
    const std::string got = std::visit([](const auto& m) { return encode(m); }, r.message);
    EXPECT_EQ(got, r.want);
    if (const auto* c = std::get_if<Cmd>(&r.message)) {
      auto back = decode_cmd(bytes(got));
      ASSERT_TRUE(back) << r.want << ": " << back.error();
      EXPECT_EQ(*back, *c) << r.want;
    } else {
      auto back = decode_evt(bytes(got));
      ASSERT_TRUE(back) << r.want << ": " << back.error();
      EXPECT_EQ(*back, std::get<Evt>(r.message)) << r.want;
    }
  }
}

TEST(LinkMessages, ReadingRules) {
  const std::string mon = R"({"id":1,"x":0,"y":0,"w":1920,"h":1080,"scale":100,"primary":true})";
  struct Row {
    std::string_view name;
    std::string text;
    bool command;                 // read as a command, else as an event
    std::optional<std::variant<Cmd, Evt>> want;  // none: refused
  };
  const Row rows[] = {
      {"resume left out is false", R"({"t":"video_start","id":3,"mon":)" + mon + "}", true,
       Cmd{cmd::VideoStart{3, kMsgMon, false}}},
      {"error left out is null", R"({"t":"video_ended","id":3})", false, Evt{evt::VideoEnded{3, std::nullopt}}},
      {"empty monitor list", R"({"t":"opened","id":1,"monitors":[],"sas":true})", false,
       Evt{evt::Opened{1, {}, true}}},
      {"extra key beside t and id ignored", R"({"x":[1,{}],"t":"close","id":4})", true, Cmd{cmd::Close{4}}},
      {"eighth key in a monitor", R"({"t":"video_start","id":3,"mon":{"id":1,"x":0,"y":0,"w":1,"h":1,"scale":100,"primary":true,"z":0}})",
       true, std::nullopt},
      {"monitor missing a key", R"({"t":"opened","id":1,"monitors":[{"id":1}],"sas":true})", false, std::nullopt},
      {"capital Open", R"({"t":"Open","id":1})", true, std::nullopt},
      {"event name as a command", R"({"t":"hello","v":2})", true, std::nullopt},
      {"v as a string", R"({"t":"hello","v":"2"})", false, std::nullopt},
      {"v 3 decodes", R"({"t":"hello","v":3})", false, Evt{evt::Hello{3}}},
      {"id 2^32", R"({"t":"open","id":4294967296})", true, std::nullopt},
      {"id -1", R"({"t":"open","id":-1})", true, std::nullopt},
      {"id 2^32-1", R"({"t":"open","id":4294967295})", true, Cmd{cmd::Open{4294967295u}}},
      {"id as a fraction", R"({"t":"open","id":1.0})", true, std::nullopt},
      {"trailing line end", "{\"t\":\"open\",\"id\":1}\r\n", true, Cmd{cmd::Open{1}}},
      {"a second object", R"({"t":"open","id":1}{"t":"open","id":2})", true, std::nullopt},
      {"field given twice", R"({"t":"open","id":1,"id":2})", true, std::nullopt},
      {"t given twice", R"({"t":"open","t":"close","id":1})", true, std::nullopt},
      {"t missing", R"({"id":1})", true, std::nullopt},
      {"t not a string", R"({"t":0,"id":1})", true, std::nullopt},
      {"required field missing", R"({"t":"clip_set","id":1})", true, std::nullopt},
      {"null for a required field", R"({"t":"clip","id":1,"text":null})", false, std::nullopt},
      {"resume null", R"({"t":"video_start","id":3,"mon":)" + mon + R"(,"resume":null})", true, std::nullopt},
      {"an array, not an object", R"([1])", true, std::nullopt},
      {"empty payload", "", true, std::nullopt},
      {"sas input", R"({"t":"input","id":7,"ev":{"sas":{}}})", true, Cmd{cmd::Input{7, peer::Sas{}}}},
      {"input that the peer reader refuses", R"({"t":"input","id":7,"ev":{"key":{"code":4}}})", true, std::nullopt},
      {"invalid UTF-8 in a text", "{\"t\":\"log\",\"line\":\"\xff\"}", false, std::nullopt},
      {"128 levels deep", R"({"t":"log","line":"x","deep":)" + std::string(127, '[') + std::string(127, ']') + "}",
       false, Evt{evt::Log{"x"}}},
      {"129 levels deep", R"({"t":"log","line":"x","deep":)" + std::string(128, '[') + std::string(128, ']') + "}",
       false, std::nullopt},
  };
  for (const auto& r : rows) {
    if (r.command) {
      auto got = decode_cmd(bytes(r.text));
      ASSERT_EQ(got.ok(), r.want.has_value()) << r.name;
      if (got) EXPECT_EQ(*got, std::get<Cmd>(*r.want)) << r.name;
    } else {
      auto got = decode_evt(bytes(r.text));
      ASSERT_EQ(got.ok(), r.want.has_value()) << r.name;
      if (got) EXPECT_EQ(*got, std::get<Evt>(*r.want)) << r.name;
    }
  }
}

}  // namespace
}  // namespace varko::link
