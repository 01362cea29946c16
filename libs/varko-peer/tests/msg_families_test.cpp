// Input, clipboard, file and datagram messages: validation paths, exact
// encodings and the strict decoding of each family.
#include <gtest/gtest.h>

#include "varko/base/encoding.hpp"
#include "varko/peer/msg.hpp"

namespace varko::peer {
namespace {

Bytes hex(std::string_view s) { return *hex_decode(s); }

template <class F>
std::string outcome(const F& m) {
  auto r = validate(m);
  return r ? "" : std::string(r.error().path);
}

std::string utf8_repeat(std::string_view ch, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += ch;
  return s;
}

TEST(InputValidate, Table) {
  const struct {
    const char* name;
    InputMsg msg;
    std::string path;
  } cases[] = {
      {"key empty, code 0", Key{0, "", true, 0}, "key.code/key"},
      {"key empty, code 4", Key{4, "", true, 0}, ""},
      {"key a, code 0", Key{0, "a", true, 0}, ""},
      {"key 32 bytes", Key{4, std::string(32, 'k'), true, 0}, ""},
      {"key 33 bytes before mods", Key{4, std::string(33, 'k'), true, 0x80}, "key.key"},
      {"mods 0x7f", Key{4, "a", true, 0x7F}, ""},
      {"mods 0x80", Key{4, "a", true, 0x80}, "key.mods"},
      {"text empty", Text{""}, "text.s"},
      {"text 256", Text{std::string(256, 't')}, ""},
      {"text 257", Text{std::string(257, 't')}, "text.s"},
      {"text 100 two-byte chars", Text{utf8_repeat("\xC3\xA9", 100)}, ""},
      {"text 129 two-byte chars", Text{utf8_repeat("\xC3\xA9", 129)}, "text.s"},
      {"button 4", Button{4, true}, ""},
      {"button 5", Button{5, true}, "button.b"},
      {"mabs unknown monitor", MouseAbs{99, 65535, 0}, ""},
      {"mrel extremes", MouseRel{-32768, 32767}, ""},
      {"wheel extremes", Wheel{-32768, 32767}, ""},
      {"sas", Sas{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.msg), c.path) << c.name;

  EXPECT_EQ(outcome(ClipMsg{ClipText{""}}), "");
  EXPECT_EQ(outcome(ClipMsg{ClipText{std::string(kMaxClipText, 'c')}}), "");
  EXPECT_EQ(outcome(ClipMsg{ClipText{std::string(kMaxClipText + 1, 'c')}}), "clip.text.s");
}

TEST(InputEncoding, ExactBytes) {
  const struct {
    const char* name;
    InputMsg msg;
    const char* hex;
  } cases[] = {
      {"key", Key{4, "a", true, 1}, "a1636b6579a4636b6579616164636f64650464646f776ef5646d6f647301"},
      {"mabs", MouseAbs{1, 32768, 65535}, "a1646d616273a36178198000617919ffff636d6f6e01"},
      {"mrel", MouseRel{-5, 300}, "a1646d72656ca2626478246264791901 2c"},
      {"button", Button{0, true}, "a166627574746f6ea261620064646f776ef5"},
      {"wheel", Wheel{0, -120}, "a165776865656ca2626478006264793877"},
      {"sas", Sas{}, "a163736173a0"},
      {"text", Text{"abc"}, "a16474657874a1617363616263"},
  };
  for (const auto& c : cases) {
    std::string h = c.hex;
    std::erase(h, ' ');
    EXPECT_EQ(hex_encode(encode(c.msg)), h) << c.name;
    auto back = decode<InputMsg>(hex(h));
    ASSERT_TRUE(back) << c.name;
    EXPECT_TRUE(*back == c.msg) << c.name;
  }
  EXPECT_EQ(encode(ClipMsg{ClipText{"abc"}}), hex("a16474657874a1617363616263"));
}

TEST(InputDecode, RefusesWhatTheWidthsRefuse) {
  const struct {
    const char* name;
    const char* hex;
  } cases[] = {
      {"mabs x 65536", "a1646d616273a361781a00010000617900636d6f6e01"},
      {"mabs x negative", "a1646d616273a3617820617919ffff636d6f6e01"},
      {"mrel dx 32768", "a1646d72656ca262647819800062647900"},
      {"key in declaration order", "a1636b6579a464636f646504636b65796161646 46f776ef5646d6f647301"},
      {"sas with a field", "a163736173a1617800"},
      {"sas as text", "63736173"},
  };
  for (const auto& c : cases) {
    std::string h = c.hex;
    std::erase(h, ' ');
    auto r = decode<InputMsg>(hex(h));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), WireError::encoding()) << c.name;
  }
}

TEST(InputJson, ReadsObjectAndArrayForms) {
  const struct {
    const char* name;
    const char* json;
    std::optional<InputMsg> want;
  } cases[] = {
      {"key object", R"({"key":{"code":4,"key":"a","down":true,"mods":0}})", Key{4, "a", true, 0}},
      {"key any order", R"({"key":{"mods":0,"down":true,"key":"a","code":4}})", Key{4, "a", true, 0}},
      {"key array", R"({"key":[4,"a",true,0]})", Key{4, "a", true, 0}},
      {"button", R"({"button":{"b":0,"down":true}})", Button{0, true}},
      {"mabs", R"({"mabs":{"mon":1,"x":65535,"y":0}})", MouseAbs{1, 65535, 0}},
      {"wheel", R"({"wheel":{"dx":0,"dy":-120}})", Wheel{0, -120}},
      {"sas object", R"({"sas":{}})", Sas{}},
      {"sas array", R"({"sas":[]})", Sas{}},
      {"key without code or key", R"({"key":{"code":0,"key":"","down":false,"mods":0}})", std::nullopt},
      {"key mods bit 0x80", R"({"key":{"code":4,"key":"a","down":true,"mods":128}})", std::nullopt},
      {"text empty", R"({"text":{"s":""}})", std::nullopt},
      {"button 5", R"({"button":{"b":5,"down":true}})", std::nullopt},
      {"key array of three", R"({"key":[4,"a",true]})", std::nullopt},
      {"bare string", R"("sas")", std::nullopt},
      {"sas null", R"({"sas":null})", std::nullopt},
      {"sas with member", R"({"sas":{"x":1}})", std::nullopt},
      {"button extra member", R"({"button":{"b":0,"down":true,"x":1}})", std::nullopt},
      {"button repeated member", R"({"button":{"b":0,"down":true,"b":1}})", std::nullopt},
      {"button missing member", R"({"button":{"b":0}})", std::nullopt},
      {"wheel 1.0", R"({"wheel":{"dx":1.0,"dy":0}})", std::nullopt},
      {"wheel 1e2", R"({"wheel":{"dx":1e2,"dy":0}})", std::nullopt},
      {"x negative", R"({"mabs":{"mon":1,"x":-1,"y":0}})", std::nullopt},
      {"x 65536", R"({"mabs":{"mon":1,"x":65536,"y":0}})", std::nullopt},
      {"two variants", R"({"key":[4,"a",true,0],"text":{"s":"a"}})", std::nullopt},
      {"no member", R"({})", std::nullopt},
      {"unknown variant", R"({"tap":{}})", std::nullopt},
      {"bool as number", R"({"button":{"b":0,"down":1}})", std::nullopt},
      {"null field", R"({"text":{"s":null}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = input_from_json(std::string_view(c.json));
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.name << (r ? "" : ": " + text(r.error()));
    if (r) {
      EXPECT_TRUE(*r == *c.want) << c.name;
    }
  }
  // The error names where the record broke.
  auto bad = input_from_json(std::string_view(R"({"mabs":{"mon":1,"x":-1,"y":0}})"));
  EXPECT_EQ(text(bad.error()), "JSON fuera del esquema: mabs.x: entero fuera de rango");
  // A well-formed event outside the message's limits names the field, as
  // decoding the frame would.
  auto unchecked = input_from_json(std::string_view(R"({"button":[5,true]})"));
  EXPECT_EQ(text(unchecked.error()), "JSON fuera del esquema: button.b");
}

Tid tid_of(std::uint8_t b) {
  Tid t;
  t.fill(b);
  return t;
}

TEST(FileValidate, Table) {
  const Tid t = tid_of(1);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    FileMsg msg;
    std::string path;
  } cases[] = {
      {"name 255", Offer{t, std::string(255, 'n'), 0}, ""},
      {"name 256", Offer{t, std::string(256, 'n'), 0}, "offer.name"},
      {"name empty", Offer{t, "", 0}, "offer.name"},
      {"name dot", Offer{t, ".", 0}, "offer.name"},
      {"name dotdot", Offer{t, "..", 0}, "offer.name"},
      {"name slash", Offer{t, "a/b", 0}, "offer.name"},
      {"chunk 65536", Chunk{t, 0, Bytes(65536, 1)}, ""},
      {"chunk 65537", Chunk{t, 0, Bytes(65537, 1)}, "chunk.data"},
      {"chunk empty", Chunk{t, 0, Bytes{}}, "chunk.data"},
      {"chunk past 2^64", Chunk{t, max, Bytes(1, 1)}, "chunk.off"},
      {"chunk to 2^64-1", Chunk{t, max - 1, Bytes(1, 1)}, ""},
      {"empty chunk beats offset", Chunk{t, max, Bytes{}}, "chunk.data"},
      {"reject empty", Reject{t, ""}, "reject.reason"},
      {"reject 64", Reject{t, std::string(64, 'r')}, ""},
      {"reject 65", Reject{t, std::string(65, 'r')}, "reject.reason"},
      {"close empty", Close{t, true, ""}, ""},
      {"close 65", Close{t, false, std::string(65, 'r')}, "close.reason"},
      {"accept", Accept{t, max}, ""},
      {"end", End{t, Sha256{}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.msg), c.path) << c.name;
}

TEST(FileName, Rule) {
  const struct {
    const char* name;
    std::string_view text;
    bool ok;
  } cases[] = {
      {"three dots", "...", true},        {"leading dot", ".a", true},
      {"trailing dot", "a.", true},       {"spaces and colon", "a b:c", true},
      {"backslash", "a\\b", false},       {"C1 control U+0085", "a\xC2\x85", false},
      {"no-break space", "a\xC2\xA0", true}, {"tab", "a\tb", false},
      {"delete", "a\x7F", false},         {"nul", std::string_view("a\0b", 3), false},
      {"not UTF-8", "a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_file_name(c.text), c.ok) << c.name;
}

TEST(FileDecode, FixedLengthsAndUnknownKeys) {
  const FileMsg good = End{tid_of(7), Sha256{}};
  ASSERT_TRUE(decode<FileMsg>(encode(good)));
  auto with_tid = [](proto::cbor::Value tid) {
    proto::cbor::Value rec = proto::cbor::Value::map();
    rec.insert(proto::cbor::Value::text("off"), proto::cbor::Value::uint(0));
    rec.insert(proto::cbor::Value::text("tid"), std::move(tid));
    proto::cbor::Value top = proto::cbor::Value::map();
    top.insert(proto::cbor::Value::text("accept"), std::move(rec));
    return proto::cose::encode_value(top);
  };
  std::vector<proto::cbor::Value> ints(16, proto::cbor::Value::uint(1));
  const struct {
    const char* name;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"tid 16", with_tid(proto::cbor::Value::bytes(Bytes(16, 1))), true},
      {"tid 15", with_tid(proto::cbor::Value::bytes(Bytes(15, 1))), false},
      {"tid 17", with_tid(proto::cbor::Value::bytes(Bytes(17, 1))), false},
      {"tid as array", with_tid(proto::cbor::Value::array(ints)), false},
  };
  for (const auto& c : cases) {
    auto r = decode<FileMsg>(c.bytes);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), WireError::encoding()) << c.name;
    }
  }
  // An offer carrying an extra key.
  proto::cbor::Value offer = *proto::cbor::decode_value(encode(FileMsg{Offer{tid_of(2), "a.txt", 3}}));
  offer.items()[1].insert(proto::cbor::Value::text("hash"), proto::cbor::Value::bytes(Bytes(32, 0)));
  EXPECT_EQ(decode<FileMsg>(proto::cose::encode_value(proto::cose::canonicalize(offer))).error(),
            WireError::encoding());
  // Size limit before anything else.
  EXPECT_EQ(decode<FileMsg>(Bytes(65793, 0)).error(), WireError::too_large(65793, 65792));
}

Video video(std::uint16_t frag, std::uint16_t nfrag, std::size_t len) {
  return Video{1, 2, frag, nfrag, true, 3, Bytes(len, 9)};
}

TEST(DatagramValidate, Table) {
  const struct {
    const char* name;
    Datagram msg;
    std::string path;
  } cases[] = {
      {"frag equals nfrag", video(3, 3, 1), "video.frag/nfrag"},
      {"nfrag 0", video(0, 0, 1), "video.frag/nfrag"},
      {"nfrag 1025", video(0, 1025, 1), "video.frag/nfrag"},
      {"data 1401", video(0, 1, 1401), "video.data"},
      {"data empty", video(0, 1, 0), "video.data"},
      {"frag order before data", video(1, 1, 0), "video.frag/nfrag"},
      {"last of 1024, 1400 bytes", video(1023, 1024, 1400), ""},
      {"cursor negative", Cursor{0, -5, -7, 1, true}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.msg), c.path) << c.name;
}

TEST(DatagramDecode, LimitsAndKinds) {
  EXPECT_EQ(decode<Datagram>(Bytes(1473, 0xFF)).error(), WireError::too_large(1473, 1472));
  EXPECT_EQ(decode<Datagram>(Bytes{}).error(), WireError::empty());
  const Datagram c = Cursor{0, -5, -7, 1, true};
  auto back = decode<Datagram>(encode(c));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == c);

  // Video with data as text, or nfrag 70000: encoding errors.
  proto::cbor::Value v = *proto::cbor::decode_value(encode(Datagram{video(0, 1, 4)}));
  proto::cbor::Value as_text = v;
  auto& rec = as_text.items()[1];
  for (std::size_t i = 0; i < rec.map_size(); ++i) {
    if (rec.key(i).as_text() == "data") rec.items()[2 * i + 1] = proto::cbor::Value::text("abcd");
  }
  EXPECT_EQ(decode<Datagram>(proto::cose::encode_value(as_text)).error(), WireError::encoding());
  proto::cbor::Value big = v;
  auto& rec2 = big.items()[1];
  for (std::size_t i = 0; i < rec2.map_size(); ++i) {
    if (rec2.key(i).as_text() == "nfrag") rec2.items()[2 * i + 1] = proto::cbor::Value::uint(70000);
  }
  EXPECT_EQ(decode<Datagram>(proto::cose::encode_value(big)).error(), WireError::encoding());
}

}  // namespace
}  // namespace varko::peer
