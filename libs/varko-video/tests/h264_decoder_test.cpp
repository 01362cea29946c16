#include "varko/video/h264_decoder.hpp"

#include <QBuffer>
#include <QImageReader>

#include <gtest/gtest.h>

#include "varko/video/testing/stream.hpp"

namespace varko::video {
namespace {

using testing::barras;
using testing::barrasDistintas;
using testing::Unidad;
using Caso = FalloH264::Caso;

std::vector<std::pair<std::size_t, std::size_t>> rangos(std::initializer_list<std::pair<std::size_t, std::size_t>> l) {
  return l;
}

TEST(Nals, SplitsAnnexB) {
  struct Row {
    const char* name;
    Unidad bytes;
    std::vector<std::pair<std::size_t, std::size_t>> want;
  };
  const Row rows[] = {
      {"tres bytes", {0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}, rangos({{3, 5}, {8, 10}})},
      {"cuatro bytes", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68}, rangos({{4, 6}, {10, 11}})},
      {"ceros al final", {0, 0, 1, 0x65, 0x11, 0, 0, 0, 0}, rangos({{3, 5}})},
      {"basura delante", {0x12, 0x34, 0, 0, 1, 0x41, 0x22}, rangos({{5, 7}})},
      {"unidad de ceros", {0, 0, 1, 0, 0, 0, 0, 0, 1, 0x41}, rangos({{9, 10}})},
      {"sin código", {0x41, 0x22, 0x33}, rangos({})},
      {"vacío", {}, rangos({})},
      {"byte 1 sin ceros", {0, 0, 1, 0x41, 0x01, 0x01, 0x02}, rangos({{3, 7}})},
  };
  for (const auto& r : rows) EXPECT_EQ(nals(r.bytes), r.want) << r.name;
}

TEST(FalloH264, Texts) {
  const std::pair<FalloH264, const char*> rows[] = {
      {{Caso::formato, 0}, "SPS/PPS no válidos (0)"},
      {{Caso::sesion, -22}, "no se pudo crear el decodificador (-22)"},
      {{Caso::memoria, -12}, "sin memoria para el fotograma (-12)"},
      {{Caso::muestra, -1}, "fotograma mal formado (-1)"},
      {{Caso::decodificar, -1094995529}, "fallo al decodificar (-1094995529)"},
      {{Caso::sinImagen, 0}, "el decodificador no devolvió imagen"},
  };
  for (const auto& [f, text] : rows) EXPECT_EQ(f.text(), text);
}

// Decodes `u`, expecting a picture.
QImage imagen(H264Decoder& d, const Unidad& u, std::int64_t pts = 0) {
  auto r = d.decodificar(u, pts);
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return {};
  }
  if (!*r) {
    ADD_FAILURE() << "sin imagen";
    return {};
  }
  return **r;
}

// The parameter sets and the slices of a unit, apart.
struct Partes {
  Unidad cabeceras;  // SPS and PPS with their start codes
  Unidad resto;      // everything else
};
Partes partir(const Unidad& u) {
  Partes p;
  for (auto [s, e] : nals(u)) {
    const std::uint8_t t = u[s] & 0x1F;
    Unidad& dst = (t == 7 || t == 8) ? p.cabeceras : p.resto;
    dst.insert(dst.end(), {0, 0, 0, 1});
    dst.insert(dst.end(), u.begin() + static_cast<std::ptrdiff_t>(s), u.begin() + static_cast<std::ptrdiff_t>(e));
  }
  return p;
}

TEST(H264Decoder, DecodesColourBarsAndKeepsTheFormatAcrossRepeatedParameterSets) {
  const auto units = barras(1920, 1080, 12, 6);
  ASSERT_EQ(units.size(), 12u);
  ASSERT_TRUE(esClave(units[0]));
  ASSERT_FALSE(esClave(units[1]));
  ASSERT_TRUE(esClave(units[6]));
  H264Decoder d;
  EXPECT_TRUE(d.imagen().isNull());
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i % 2 == 1) {
      // Decoded alone, converted when asked for.
      auto r = d.decodificarSinConvertir(units[i], 0);
      ASSERT_TRUE(r.ok() && *r) << i;
      EXPECT_EQ(barrasDistintas(d.imagen(), QRect(0, 0, 1920, 1080)), "") << i;
      continue;
    }
    const QImage img = imagen(d, units[i], static_cast<std::int64_t>(i) * 33'333);
    ASSERT_EQ(img.size(), QSize(1920, 1080)) << i;
    ASSERT_EQ(img.format(), QImage::Format_RGB32);
    EXPECT_EQ(barrasDistintas(img, img.rect()), "") << i;
    EXPECT_EQ(qAlpha(img.pixel(10, 10)), 255);
  }
  // The same SPS and PPS with the second key frame: no new context.
  EXPECT_EQ(d.aperturas(), 1u);
}

TEST(H264Decoder, ParameterSetsAloneAndSlicesBeforeTheFirstKeyFrameGiveNothing) {
  const auto units = barras(640, 360, 4, 4);
  ASSERT_EQ(units.size(), 4u);
  H264Decoder d;
  // P-frames before any key frame: no picture, no error.
  auto r = d.decodificar(units[1], 0);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // The parameter sets alone build the format and give no picture; the key
  // frame's slices after them decode.
  const Partes p = partir(units[0]);
  r = d.decodificar(p.cabeceras, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(d.aperturas(), 0u);
  EXPECT_EQ(imagen(d, p.resto).size(), QSize(640, 360));
  EXPECT_EQ(imagen(d, units[1]).size(), QSize(640, 360));
  // An SPS without its PPS changes nothing.
  const auto otra = barras(320, 240, 1, 1);
  Unidad sps_solo;
  for (auto [s, e] : nals(otra[0])) {
    if ((otra[0][s] & 0x1F) == 7) {
      sps_solo = {0, 0, 0, 1};
      sps_solo.insert(sps_solo.end(), otra[0].begin() + static_cast<std::ptrdiff_t>(s),
                      otra[0].begin() + static_cast<std::ptrdiff_t>(e));
    }
  }
  ASSERT_FALSE(sps_solo.empty());
  sps_solo.insert(sps_solo.end(), units[2].begin(), units[2].end());
  EXPECT_EQ(imagen(d, sps_solo).size(), QSize(640, 360));
  EXPECT_EQ(d.aperturas(), 1u);
}

TEST(H264Decoder, ShortSpsIsAFormatErrorAndKeepsTheStoredOne) {
  const auto units = barras(640, 360, 2, 2);
  H264Decoder d;
  EXPECT_EQ(imagen(d, units[0]).size(), QSize(640, 360));
  const Unidad malo{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  auto r = d.decodificar(malo, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (FalloH264{Caso::formato, 0}));
  EXPECT_EQ(imagen(d, units[1]).size(), QSize(640, 360));
  EXPECT_EQ(d.aperturas(), 1u);
}

TEST(H264Decoder, FollowsAResolutionChangeMidStream) {
  const auto small = barras(1280, 720, 3, 3);
  const auto big = barras(1920, 1080, 3, 3);
  H264Decoder d;
  for (const auto& u : small) EXPECT_EQ(imagen(d, u).size(), QSize(1280, 720));
  for (const auto& u : big) {
    const QImage img = imagen(d, u);
    ASSERT_EQ(img.size(), QSize(1920, 1080));
    EXPECT_EQ(barrasDistintas(img, img.rect()), "");
  }
  // The new SPS reopened the context; the wait for a key frame never began.
  EXPECT_EQ(d.aperturas(), 2u);
}

// A P-frame unit whose slice header names a picture parameter set that does
// not exist: libavcodec refuses it.
Unidad corrupta(const Unidad& p) {
  Unidad u = p;
  for (auto [s, e] : nals(u)) {
    if ((u[s] & 0x1F) == 1) {
      for (std::size_t i = s + 1; i < e; ++i) u[i] = 0x00;
      u[s + 1] = 0x80;  // first_mb 0
      u[s + 2] = 0x00;  // slice_type and pps id: a long run of zero bits
      u[s + 3] = 0x00;
      u[e - 1] = 0x01;
    }
  }
  return u;
}

TEST(H264Decoder, ACorruptUnitDropsTheContextUntilTheNextKeyFrame) {
  const auto units = barras(1920, 1080, 8, 4);
  ASSERT_EQ(units.size(), 8u);
  H264Decoder d;
  EXPECT_EQ(imagen(d, units[0]).size(), QSize(1920, 1080));
  EXPECT_EQ(imagen(d, units[1]).size(), QSize(1920, 1080));
  auto r = d.decodificar(corrupta(units[2]), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().caso, Caso::decodificar) << r.error().text();
  EXPECT_LT(r.error().status, 0);
  EXPECT_TRUE(d.esperaClave());
  // P-frames after it are dropped quietly; the key frame brings the picture back.
  r = d.decodificar(units[3], 0);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  const QImage img = imagen(d, units[4]);
  ASSERT_EQ(img.size(), QSize(1920, 1080));
  EXPECT_EQ(barrasDistintas(img, img.rect()), "");
  EXPECT_EQ(imagen(d, units[5]).size(), QSize(1920, 1080));
  EXPECT_EQ(d.aperturas(), 2u);
}

TEST(Miniatura, ScalesDownOnlyAndWritesJpeg) {
  QImage frame(1920, 1080, QImage::Format_RGB32);
  frame.fill(QColor(20, 160, 90));
  struct Row {
    int ancho;
    QSize want;  // empty: no thumbnail
  };
  const Row rows[] = {{480, {480, 270}}, {4000, {1920, 1080}}, {1920, {1920, 1080}}, {0, {}}, {-1, {}}};
  for (const auto& r : rows) {
    const QByteArray jpeg = miniatura(frame, r.ancho);
    if (r.want.isEmpty()) {
      EXPECT_TRUE(jpeg.isEmpty()) << r.ancho;
      continue;
    }
    QBuffer b;
    b.setData(jpeg);
    QImageReader reader(&b, "jpeg");
    const QImage back = reader.read();
    ASSERT_FALSE(back.isNull()) << r.ancho << " " << reader.errorString().toStdString();
    EXPECT_EQ(back.size(), r.want) << r.ancho;
    const QColor c = back.pixelColor(back.width() / 2, back.height() / 2);
    EXPECT_NEAR(c.green(), 160, 8) << r.ancho;
  }
  EXPECT_TRUE(miniatura(QImage(), 480).isEmpty());
}

}  // namespace
}  // namespace varko::video
