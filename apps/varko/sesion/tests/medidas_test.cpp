#include "medidas.hpp"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace varko::app::sesion {
namespace {

TEST(Medidas, RoundTripTones) {
  const std::pair<qint64, Tono> filas[] = {{24, Tono::bien}, {25, Tono::regular}, {80, Tono::regular}, {81, Tono::mal}};
  for (const auto& [ms, tono] : filas) EXPECT_EQ(tonoDeIdaYVuelta(ms), tono) << ms;
}

TEST(Medidas, CountsPerSecondGapsAndTheThumbnailSeconds) {
  Medidas m;
  bool miniatura = false;
  // 30 frames 33 ms apart but one 120 ms gap, 28 decoded.
  qint64 t = 1000;
  for (int i = 0; i < 30; ++i) {
    t += i == 10 ? 120000 : 33000;
    m.alFotograma(1000, t);
  }
  auto s = m.medir(28, true, miniatura);
  EXPECT_EQ(s.recibidos, 30);
  EXPECT_EQ(s.decodificados, 28);
  EXPECT_EQ(s.bytes, 30000);
  EXPECT_EQ(s.huecoMaxUs, 120000);
  // Nothing arrives: the next second is empty.
  s = m.medir(28, true, miniatura);
  EXPECT_EQ(s.recibidos, 0);
  EXPECT_EQ(s.huecoMaxUs, 0);

  // Thumbnails at the 3rd counted second, then every 20; seconds without a
  // decoded picture or an active session are not counted.
  Medidas n;
  std::vector<int> cuando;
  for (int i = 1; i <= 45; ++i) {
    const bool activa = i > 2;
    n.medir(activa ? i : 0, activa, miniatura);
    if (miniatura) cuando.push_back(i);
  }
  EXPECT_EQ(cuando, (std::vector<int>{5, 22, 42}));
}

TEST(Medidas, TheDiagnosticsLineParses) {
  StatsEvent st;
  st.rttUs = 12000;
  st.fps = 30;
  st.path = QStringLiteral("relay");
  st.width = 1920;
  st.height = 1080;
  const QDateTime cuando(QDate(2026, 3, 1), QTime(10, 15, 2, 123));
  const Segundo s{30, 30, 300000, 41400};
  const QString l = lineaDeDiagnostico(cuando, 1234567890123456, s, st);
  EXPECT_EQ(l, QStringLiteral("2026-03-01T10:15:02.123456 red=30 dec=30 kbps=2400 hueco_max_ms=41 rtt_ms=12 ruta=relay "
                              "imagen=1920x1080 fps_host=30\n"));
  EXPECT_EQ(lineaDeDiagnostico(cuando, 1000, Segundo{}, std::nullopt),
            QStringLiteral("2026-03-01T10:15:02.123 red=0 dec=0 kbps=0 hueco_max_ms=0 rtt_ms=-1 ruta=- imagen=0x0 fps_host=-1\n"));
  static const QRegularExpression forma(
      QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})? red=\\d+ dec=\\d+ kbps=\\d+ "
                     "hueco_max_ms=\\d+ rtt_ms=-?\\d+ ruta=\\S+ imagen=\\d+x\\d+ fps_host=-?\\d+\\n$"));
  EXPECT_TRUE(forma.match(l).hasMatch());
}

}  // namespace
}  // namespace varko::app::sesion
