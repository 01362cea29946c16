// The client's own logic: the command lines it writes, the events and state
// texts it reads, the video records it splits, the PNG it writes and its
// figures.
#include <gtest/gtest.h>
#include <zlib.h>

#include "varko/client/figures.hpp"
#include "varko/client/lines.hpp"
#include "varko/client/png.hpp"
#include "varko/client/records.hpp"

namespace varko::client {
namespace {

using namespace std::chrono_literals;

TEST(Lines, CommandsAsTheAppWritesThem) {
  struct Row {
    const char* name;
    std::string line;
    const char* want;
  };
  const Row rows[] = {
      {"login", login_line("ana@example.test", "cl\"ave"),
       R"({"cmd":"login","email":"ana@example.test","password":"cl\"ave"})"},
      {"connect", connect_line("s1", "100000001"), R"({"cmd":"connect","session":"s1","target":"100000001"})"},
      {"text", type_text_line("s1", "hola\n"), R"({"cmd":"input","session":"s1","msg":{"text":{"s":"hola\n"}}})"},
      {"pointer", pointer_line("s1", 1, 65535, 0),
       R"({"cmd":"input","session":"s1","msg":{"mabs":{"mon":1,"x":65535,"y":0}}})"},
      {"clipboard", clipboard_line("s1", "a\tb"), R"({"cmd":"clipboard","session":"s1","text":"a\tb"})"},
      {"send_file", send_file_line("s1", "f1", "/tmp/x y"),
       R"({"cmd":"send_file","session":"s1","id":"f1","path":"/tmp/x y"})"},
      {"close", close_line("s1"), R"({"cmd":"close","session":"s1"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.line, std::string(row.want) + "\n") << row.name;
    EXPECT_EQ(row.line.find('\n'), row.line.size() - 1) << row.name << ": one line";
  }
}

TEST(Lines, EventsAndStateTexts) {
  auto e = parse_event(R"({"event":"device","display_id":"000000042","ready":true,"access":{"active":true}})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->name, "device");
  EXPECT_EQ(e->text("display_id"), "000000042");
  EXPECT_EQ(e->flag("ready"), true);
  EXPECT_EQ(e->number("ready"), std::nullopt) << "a member of another type is no value";
  for (const char* bad : {"", "[]", R"({"state":"online"})", R"({"event":1})", R"({"event":"a","event":"b"})"}) {
    EXPECT_FALSE(parse_event(bad).ok()) << bad;
  }

  auto active = parse_active("activa ruta=Direct marca_de_agua=false intent=control mons=2,1 os=linux");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->path, "Direct");
  EXPECT_EQ(active->monitors, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_TRUE(parse_active("activa ruta=Relay marca_de_agua=true intent=view")->monitors.empty());
  EXPECT_FALSE(parse_active("contraseña"));
  EXPECT_FALSE(parse_active("activa ruta=Direct mons=1,x"));
}

std::vector<std::uint8_t> record(std::string_view id, bool key, std::uint64_t pts, std::vector<std::uint8_t> unit) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
  out.push_back(key ? 1 : 0);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(pts >> (8 * i)));
  out.push_back(static_cast<std::uint8_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

TEST(Records, SplitsTheStreamWhateverTheReadSizes) {
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 3; ++i) {
    auto r = record("s" + std::to_string(i), i == 0, 1000u * i + 0x0102030405ull, std::vector<std::uint8_t>(100 * i, 7));
    stream.insert(stream.end(), r.begin(), r.end());
  }
  for (std::size_t step : {std::size_t{1}, std::size_t{13}, stream.size()}) {
    RecordReader reader;
    std::vector<VideoRecord> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      reader.feed(std::span(stream).subspan(at, std::min(step, stream.size() - at)));
      while (auto r = reader.next()) got.push_back(std::move(*r));
    }
    ASSERT_EQ(got.size(), 3u) << step;
    EXPECT_TRUE(got[0].key);
    EXPECT_FALSE(got[2].key);
    EXPECT_EQ(got[2].session, "s2");
    EXPECT_EQ(got[2].pts_us, 2000u + 0x0102030405ull);
    EXPECT_EQ(got[2].unit.size(), 200u);
    EXPECT_EQ(reader.pending(), 0u);
  }
}

TEST(Records, BrokenFramingStops) {
  auto empty_id = record("", true, 1, {1, 2, 3});
  auto bad_key = record("s", true, 1, {1});
  bad_key[4] = 2;
  auto huge = record("s", true, 1, {});
  huge[3] = 0xFF;
  for (auto* bytes : {&empty_id, &bad_key, &huge}) {
    RecordReader reader;
    reader.feed(*bytes);
    auto good = record("s", true, 1, {9});
    reader.feed(good);
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.broken());
  }
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

TEST(Png, WritesAPictureThatInflatesBack) {
  Picture p{3, 2, {}};
  for (int i = 0; i < 18; ++i) p.rgb.push_back(static_cast<std::uint8_t>(i * 13));
  auto png = encode_png(p);
  ASSERT_TRUE(png.ok());
  const std::vector<std::uint8_t>& b = *png;
  ASSERT_GT(b.size(), 8u + 25 + 12 + 12);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 8),
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  // Walk the chunks, checking each CRC, and inflate IDAT.
  std::vector<std::string> types;
  std::vector<std::uint8_t> idat;
  for (std::size_t at = 8; at < b.size();) {
    const std::uint32_t len = be32(&b[at]);
    const std::string type(b.begin() + static_cast<long>(at) + 4, b.begin() + static_cast<long>(at) + 8);
    types.push_back(type);
    const uLong crc = crc32(crc32(0, Z_NULL, 0), &b[at + 4], len + 4);
    EXPECT_EQ(be32(&b[at + 8 + len]), crc) << type;
    if (type == "IHDR") {
      EXPECT_EQ(be32(&b[at + 8]), 3u);
      EXPECT_EQ(be32(&b[at + 12]), 2u);
      EXPECT_EQ(b[at + 16], 8);  // bit depth
      EXPECT_EQ(b[at + 17], 2);  // truecolour
    }
    if (type == "IDAT") idat.assign(b.begin() + static_cast<long>(at) + 8, b.begin() + static_cast<long>(at) + 8 + len);
    at += 12 + len;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  std::vector<std::uint8_t> raw(2 * (1 + 9));
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_size, idat.data(), idat.size()), Z_OK);
  ASSERT_EQ(raw_size, raw.size());
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[10], 0);
  EXPECT_TRUE(std::equal(raw.begin() + 1, raw.begin() + 10, p.rgb.begin()));
  EXPECT_TRUE(std::equal(raw.begin() + 11, raw.end(), p.rgb.begin() + 9));

  EXPECT_FALSE(encode_png(Picture{0, 2, {}}).ok());
  EXPECT_FALSE(encode_png(Picture{3, 2, std::vector<std::uint8_t>(17)}).ok());
}

TEST(Figures, PercentilesRatesAndLatency) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = 100; i >= 1; --i) v.push_back(i);
  EXPECT_EQ(percentile(v, 50), 50u);
  EXPECT_EQ(percentile(v, 99), 99u);
  EXPECT_EQ(percentile(v, 100), 100u);
  EXPECT_EQ(percentile({7}, 99), 7u);
  EXPECT_EQ(percentile({}, 50), std::nullopt);
  EXPECT_EQ(percentile({1, 2}, 0), std::nullopt);

  EXPECT_DOUBLE_EQ(per_second(30, 1s), 30.0);
  EXPECT_DOUBLE_EQ(per_second(30, 0s), 0.0);
  EXPECT_DOUBLE_EQ(mb_per_second(50'000'000, 2s), 25.0);

  EXPECT_EQ(frame_latency_us(1'000, 36'000), 35'000u);
  EXPECT_EQ(frame_latency_us(40'000, 36'000), std::nullopt) << "pts from another clock";
  EXPECT_EQ(frame_latency_us(0, 61'000'000), std::nullopt);
  EXPECT_EQ(millis(12'345), "12.3 ms");
}

}  // namespace
}  // namespace varko::client
