#include "plugin.hpp"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "varko/video/testing/stream.hpp"
#include "ventana.hpp"
#include "video_item.hpp"

namespace varko::app {
namespace {

using video::testing::barras;
using video::testing::barrasDistintas;
using video::testing::Unidad;

constexpr int kEspera = 60'000;  // ms: a condition that should hold long before

// Synchronous calls of the channel for the tests.
struct Canal {
  VarkoVideoPlugin& p;

  ResultadoDeCanal llamar(const QString& metodo, const QVariant& args) {
    std::optional<ResultadoDeCanal> r;
    p.invocar(metodo, args, [&](ResultadoDeCanal v) { r = std::move(v); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return r.has_value(); }, kEspera)) << metodo.toStdString();
    return r.value_or(NoImplementado{});
  }
  QVariant valor(const QString& metodo, const QVariant& args) {
    auto r = llamar(metodo, args);
    if (auto* v = std::get_if<QVariant>(&r)) return *v;
    ADD_FAILURE() << metodo.toStdString() << " no dio un valor";
    return {};
  }
  qint64 crear() { return valor("create", {}).toLongLong(); }
  qint64 alimentar(qint64 id, const Unidad& u, QVariant pts = qint64{0}) {
    return valor("feed", QVariantMap{{"id", id},
                                     {"data", QByteArray(reinterpret_cast<const char*>(u.data()),
                                                         static_cast<qsizetype>(u.size()))},
                                     {"pts", pts}})
        .toLongLong();
  }
};

// The callbacks as lines: "size 1920x1080", "error <text>".
struct Traza {
  std::vector<std::string> lineas;
  explicit Traza(VarkoVideoPlugin& p, qint64 id) {
    QObject::connect(&p, &VarkoVideoPlugin::llamada, [this, id](const QString& m, const QVariantMap& a) {
      if (a.value("id").toLongLong() != id) return;
      if (m == "size") {
        lineas.push_back("size " + std::to_string(a.value("w").toLongLong()) + "x" +
                         std::to_string(a.value("h").toLongLong()));
      } else {
        lineas.push_back(m.toStdString() + " " + a.value("message").toString().toStdString());
      }
    });
  }
};

// A P-frame whose slice header libavcodec refuses.
Unidad corrupta(const Unidad& p) {
  Unidad u = p;
  for (auto [s, e] : video::nals(u)) {
    if ((u[s] & 0x1F) == 1) {
      for (std::size_t i = s + 1; i < e; ++i) u[i] = 0x00;
      u[s + 1] = 0x80;
      u[e - 1] = 0x01;
    }
  }
  return u;
}

int hilosDecodificando() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name == "varko-decodif") ++n;
  }
  return n;
}

TEST(VarkoVideoPlugin, AnswersTheChannelsCalls) {
  VarkoVideoPlugin p;
  Canal c{p};
  const auto units = barras(1920, 1080, 2, 2);
  ASSERT_EQ(units.size(), 2u);
  const qint64 id = c.crear();
  EXPECT_EQ(id, 1);
  EXPECT_EQ(c.crear(), 2);

  auto fallo = [&](const QVariant& args) {
    auto r = c.llamar("feed", args);
    auto* f = std::get_if<FalloDeCanal>(&r);
    return f ? (f->codigo + "/" + f->mensaje).toStdString() + (f->detalles.isValid() ? " con detalles" : "")
             : std::string("sin error");
  };
  EXPECT_EQ(fallo(QVariantMap{{"id", 99}, {"data", QByteArray("x")}}), "sin_textura/textura desconocida");
  EXPECT_EQ(fallo(QVariantMap{{"data", QByteArray("x")}}), "sin_textura/textura desconocida");
  EXPECT_EQ(fallo(QVariantMap{{"id", "1"}, {"data", QByteArray("x")}}), "sin_textura/textura desconocida");
  EXPECT_EQ(fallo(QVariantList{1}), "sin_textura/textura desconocida");
  EXPECT_EQ(fallo(QVariantMap{{"id", id}}), "argumentos/falta data");
  EXPECT_EQ(fallo(QVariantMap{{"id", id}, {"data", "texto"}}), "argumentos/falta data");
  EXPECT_TRUE(std::holds_alternative<NoImplementado>(c.llamar("play", {})));

  // "feed" answers the frames decoded before the unit; a pts that is no number counts as 0.
  EXPECT_EQ(c.alimentar(id, units[0], QString("ayer")), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return p.textura(id)->cuenta() == 1; }, kEspera));
  EXPECT_EQ(c.alimentar(id, units[1]), 1);

  // Snapshots: none before a frame or for an unknown id; the width table.
  EXPECT_FALSE(c.valor("snapshot", QVariantMap{{"id", 2}}).isValid());
  EXPECT_FALSE(c.valor("snapshot", QVariantMap{{"id", 7}}).isValid());
  struct Row {
    QVariant ancho;
    QSize want;
  };
  const Row rows[] = {{480, {480, 270}}, {QVariant(), {480, 270}}, {4000, {1920, 1080}}, {0, {}}, {-1, {}}};
  for (const auto& r : rows) {
    QVariantMap args{{"id", id}};
    if (r.ancho.isValid()) args.insert("width", r.ancho);
    const QVariant v = c.valor("snapshot", args);
    if (r.want.isEmpty()) {
      EXPECT_FALSE(v.isValid()) << r.ancho.toInt();
      continue;
    }
    ASSERT_EQ(v.typeId(), QMetaType::QByteArray);
    QBuffer b;
    b.setData(v.toByteArray());
    const QImage back = QImageReader(&b, "jpeg").read();
    EXPECT_EQ(back.size(), r.want) << r.ancho.toInt();
  }

  // dispose twice: the second does nothing.
  EXPECT_EQ(hilosDecodificando(), 2);
  EXPECT_FALSE(c.valor("dispose", QVariantMap{{"id", id}}).isValid());
  EXPECT_FALSE(c.valor("dispose", QVariantMap{{"id", id}}).isValid());
  EXPECT_FALSE(c.valor("dispose", QVariant()).isValid());
  EXPECT_EQ(fallo(QVariantMap{{"id", id}, {"data", QByteArray("x")}}), "sin_textura/textura desconocida");
  EXPECT_TRUE(QTest::qWaitFor([&] { return p.hilos() == 1; }, kEspera));
  EXPECT_EQ(hilosDecodificando(), 1);
}

TEST(VarkoVideoPlugin, NothingIsReportedAfterDispose) {
  const auto units = barras(1920, 1080, 6, 6);
  VarkoVideoPlugin p;
  Canal c{p};
  std::vector<QString> tras_dispose;
  bool dispuesta = false;
  QObject::connect(&p, &VarkoVideoPlugin::llamada, [&](const QString& m, const QVariantMap&) {
    if (dispuesta) tras_dispose.push_back(m);
  });
  QObject::connect(&p, &VarkoVideoPlugin::fotogramaDisponible, [&](qint64) {
    if (dispuesta) tras_dispose.push_back("fotograma");
  });
  for (int ronda = 0; ronda < 5; ++ronda) {
    const qint64 id = c.crear();
    for (const auto& u : units) c.alimentar(id, u);
    c.alimentar(id, corrupta(units[1]));
    // Let some work finish so that results are on their way to the GUI thread.
    (void)QTest::qWaitFor([&] { return p.textura(id)->cuenta() >= ronda % 3; }, kEspera);
    dispuesta = true;
    c.valor("dispose", QVariantMap{{"id", id}});
    EXPECT_TRUE(QTest::qWaitFor([&] { return p.hilos() == 0; }, kEspera));
    QCoreApplication::processEvents();
    dispuesta = false;
  }
  EXPECT_TRUE(tras_dispose.empty()) << tras_dispose.front().toStdString();
  EXPECT_EQ(hilosDecodificando(), 0);
}

TEST(VarkoVideoPlugin, ASlowDecoderDropsUpToTheNextKeyFrame) {
  const auto gop = barras(1920, 1080, 60, 30);
  ASSERT_EQ(gop.size(), 60u);
  VarkoVideoPlugin p;
  Canal c{p};
  const qint64 id = c.crear();
  auto t = p.textura(id);
  constexpr int kUnidades = 600;
  for (int i = 0; i < kUnidades; ++i) c.alimentar(id, gop[static_cast<std::size_t>(i) % gop.size()], qint64{i});
  // Every unit is either decoded or dropped; never more than the bound waited.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return t->cuenta() + static_cast<qint64>(t->descartadas()) == kUnidades; }, kEspera))
      << t->cuenta() << " + " << t->descartadas();
  EXPECT_GT(t->descartadas(), 0u);
  EXPECT_LE(t->pendientesMaximas(), TexturaVideo::kPendientesMax);
  // The picture catches up at the next key frame.
  const qint64 antes = t->cuenta();
  c.alimentar(id, gop[0]);
  c.alimentar(id, gop[1]);
  EXPECT_TRUE(QTest::qWaitFor([&] { return t->cuenta() == antes + 2; }, kEspera));
  EXPECT_EQ(barrasDistintas(*t->ultimo(), t->ultimo()->rect()), "");
}

// The window at its first size showing a texture, grabbed offscreen.
struct Ventana {
  QQmlApplicationEngine engine;
  QQuickWindow* w = nullptr;

  Ventana() {
    qmlRegisterType<VideoItem>("Varko", 1, 0, "VideoItem");
    engine.addImportPath(QStringLiteral("qrc:/"));
    engine.load(QUrl(QStringLiteral("qrc:/VarkoApp/qml/Main.qml")));
    if (!engine.rootObjects().isEmpty()) w = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (w == nullptr) return;
    w->setGeometry(marcoInicial(w->screen()->availableGeometry()).toRect());
    w->show();
  }

  QImage foto(const char* nombre) {
    QCoreApplication::processEvents();
    const QImage img = w->grabWindow();
    QDir().mkpath(VARKO_PICTURES);
    img.save(QString(VARKO_PICTURES) + "/" + nombre);
    return img;
  }
};

TEST(VideoItem, ShowsTheNewestPictureThroughResolutionChangeAndRecovery) {
  const auto small = barras(1280, 720, 3, 3);
  const auto big = barras(1920, 1080, 8, 4);
  ASSERT_EQ(small.size(), 3u);
  ASSERT_EQ(big.size(), 8u);
  VarkoVideoPlugin p;
  Canal c{p};
  Ventana v;
  ASSERT_NE(v.w, nullptr);
  // The offscreen screen is smaller than the minimum: the window is 1040 wide.
  const QRectF marco = marcoInicial(v.w->screen()->availableGeometry());
  ASSERT_EQ(v.w->size(), marco.toRect().size());
  ASSERT_EQ(v.w->width(), 1040);
  const qint64 id = c.crear();
  Traza traza(p, id);
  v.w->setProperty("textura", id);
  // Pictures announced to the items (after their "size" callbacks).
  QSignalSpy disponibles(&p, &VarkoVideoPlugin::fotogramaDisponible);
  auto alimentar_y_esperar = [&](const std::vector<Unidad>& us) {
    const auto antes = disponibles.count();
    qsizetype decodificables = 0;
    for (const auto& u : us) {
      c.alimentar(id, u);
      if (video::esClave(u) || decodificables > 0) ++decodificables;
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return disponibles.count() == antes + decodificables; }, kEspera));
  };
  // A 16:9 picture 1040×585 across the middle of the window.
  const QRect area(0, (v.w->height() - 585) / 2 + 1, 1040, 584);

  alimentar_y_esperar(small);
  QImage img = v.foto("video-720p.png");
  EXPECT_EQ(barrasDistintas(img, area), "");
  EXPECT_EQ(img.pixelColor(520, 20), QColor(Qt::white));

  alimentar_y_esperar({big[0], big[1]});
  img = v.foto("video-1080p.png");
  EXPECT_EQ(barrasDistintas(img, area), "");

  // Two corrupt units in a row, P-frames, then the key frame.
  for (const auto& u : {corrupta(big[2]), corrupta(big[3])}) c.alimentar(id, u);
  alimentar_y_esperar({big[4], big[5], big[6]});
  img = v.foto("video-recuperado.png");
  EXPECT_EQ(barrasDistintas(img, area), "");

  ASSERT_EQ(traza.lineas.size(), 4u);
  EXPECT_EQ(traza.lineas[0], "size 1280x720");
  EXPECT_EQ(traza.lineas[1], "size 1920x1080");
  EXPECT_EQ(traza.lineas[2].rfind("error fallo al decodificar (", 0), 0u) << traza.lineas[2];
  EXPECT_EQ(traza.lineas[3], "size 1920x1080");
}

}  // namespace
}  // namespace varko::app
