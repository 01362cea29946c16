// Video records cut out of the socket's stream, whatever the reads' sizes.
#include "varko/app/video_framer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varko::app {
namespace {

QByteArray registro(const std::string& sesion, std::uint8_t clave, std::uint64_t pts, const QByteArray& carga,
                    std::uint32_t largo = 0xFFFFFFFF) {
  QByteArray r;
  const std::uint32_t n = largo == 0xFFFFFFFF ? static_cast<std::uint32_t>(carga.size()) : largo;
  for (int i = 0; i < 4; ++i) r += static_cast<char>(n >> (8 * i));
  r += static_cast<char>(clave);
  for (int i = 0; i < 8; ++i) r += static_cast<char>(pts >> (8 * i));
  r += static_cast<char>(sesion.size());
  r += QByteArray::fromStdString(sesion);
  r += carga;
  return r;
}

QByteArray carga(const VideoFrame& f) {
  const auto s = f.bytes.span();
  return QByteArray(reinterpret_cast<const char*>(s.data()), static_cast<qsizetype>(s.size()));
}

TEST(VideoFramer, RecordsInAnySplit) {
  QByteArray flujo = registro("s1", 1, 1000, "uno") + registro("s22", 0, 2000, QByteArray(70000, 'x')) +
                     registro("", 2, 3000, "") + registro("s1", 0, 0x0102030405060708, "cuatro");
  for (std::size_t trozo : {std::size_t{1}, std::size_t{5}, std::size_t{14}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(trozo);
    VideoFramer v;
    std::vector<VideoFrame> todos;
    for (qsizetype i = 0; i < flujo.size(); i += static_cast<qsizetype>(trozo)) {
      const auto n = std::min<qsizetype>(static_cast<qsizetype>(trozo), flujo.size() - i);
      ASSERT_TRUE(v.add(flujo.constData() + i, static_cast<std::size_t>(n), todos));
    }
    ASSERT_EQ(todos.size(), 4u);
    EXPECT_EQ(todos[0].toString().toStdString(), "VideoFrame(session: s1, key: true, ptsUs: 1000, bytes: 3)");
    EXPECT_EQ(carga(todos[0]), "uno");
    EXPECT_EQ(todos[1].session.toStdString(), "s22");
    EXPECT_FALSE(todos[1].key);
    EXPECT_EQ(carga(todos[1]), QByteArray(70000, 'x'));
    EXPECT_TRUE(todos[2].key) << "a key flag of 2 is a key frame";
    EXPECT_TRUE(todos[2].session.isEmpty());
    EXPECT_EQ(todos[2].bytes.largo, 0);
    EXPECT_EQ(todos[3].ptsUs, 0x0102030405060708);
    EXPECT_EQ(v.pendientes(), 0u);
  }
}

TEST(VideoFramer, ThreeAndAHalfRecordsThenTheRest) {
  const QByteArray r = registro("s1", 1, 5, "abcdef");
  QByteArray flujo = r + r + r + r;
  VideoFramer v;
  auto a = v.add(flujo.left(3 * r.size() + r.size() / 2));
  EXPECT_EQ(a.size(), 3u);
  EXPECT_GT(v.pendientes(), 0u);
  auto b = v.add(flujo.mid(3 * r.size() + r.size() / 2));
  EXPECT_EQ(b.size(), 1u);
}

TEST(VideoFramer, NonAsciiSessionMatchesNothing) {
  VideoFramer v;
  auto f = v.add(registro("s\xC3\xB1", 0, 0, "x"));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].session, QStringLiteral("s\uFFFD\uFFFD"));
}

TEST(VideoFramer, RecordOverTheBoundStopsTheStream) {
  VideoFramer v;
  std::vector<VideoFrame> out;
  const QByteArray bien = registro("s1", 1, 0, "ok");
  const QByteArray grande = registro("s1", 1, 0, "", VideoFramer::kMaxRegistro + 1);
  const QByteArray flujo = bien + grande + bien;
  EXPECT_FALSE(v.add(flujo.constData(), static_cast<std::size_t>(flujo.size()), out));
  EXPECT_EQ(out.size(), 1u) << "what came before the record is kept";
  EXPECT_TRUE(v.roto());
  EXPECT_FALSE(v.add(bien.constData(), static_cast<std::size_t>(bien.size()), out));
  EXPECT_EQ(out.size(), 1u);
  // At the bound itself a record is taken.
  VideoFramer w(16);
  EXPECT_EQ(w.add(registro("s", 0, 0, QByteArray(16, 'a'))).size(), 1u);
}

}  // namespace
}  // namespace varko::app

namespace varko::app {
namespace {

TEST(VideoFramer, APayloadStillHeldIsNeverReused) {
  VideoFramer v;
  auto a = v.add(registro("s1", 1, 0, QByteArray(1000, 'a')));
  ASSERT_EQ(a.size(), 1u);
  const char* primero = a[0].bytes.datos->constData();
  auto b = v.add(registro("s1", 0, 1, QByteArray(900, 'b')));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(b[0].bytes.datos->constData(), primero) << "the first frame is still held";
  EXPECT_EQ(carga(a[0]), QByteArray(1000, 'a'));
  const char* segundo = b[0].bytes.datos->constData();
  b.clear();
  auto c = v.add(registro("s1", 0, 2, QByteArray(800, 'c')));
  EXPECT_EQ(c[0].bytes.datos->constData(), segundo) << "a buffer let go is filled again";
  EXPECT_EQ(carga(c[0]), QByteArray(800, 'c'));
  EXPECT_EQ(carga(a[0]), QByteArray(1000, 'a'));
  auto d = v.add(registro("s1", 0, 3, QByteArray(2000, 'd')));
  EXPECT_NE(d[0].bytes.datos->constData(), primero) << "too small to take it";
  EXPECT_EQ(carga(a[0]), QByteArray(1000, 'a'));
}

}  // namespace
}  // namespace varko::app
