// The video plugin's client handle over a fake channel: creation and its
// errors, the callbacks, thumbnails, closing, and feeds bounded when the
// plugin is slow to answer.
#include "varko/app/varko_video.hpp"

#include <gtest/gtest.h>

#include "canal_falso.hpp"

namespace varko::app {
namespace {

using testing::CanalFalso;

std::shared_ptr<VarkoVideo> crear(CanalFalso& c, std::optional<VarkoVideoException>* error = nullptr) {
  VarkoVideo::usarCanal(&c);
  std::shared_ptr<VarkoVideo> v;
  VarkoVideo::crear([&](auto r) {
    if (r) {
      v = *r;
    } else if (error != nullptr) {
      *error = r.error();
    }
  });
  return v;
}

BytesDeCanal unidad() { return BytesDeCanal{std::make_shared<QByteArray>("au"), 0, 2}; }

TEST(VarkoVideo, CreationAndItsErrors) {
  VarkoVideo::usarCanal(nullptr);
  std::optional<VarkoVideoException> e;
  VarkoVideo::crear([&](auto r) { e = r.error(); });
  EXPECT_EQ(e->toString().toStdString(), "VarkoVideoException: vídeo no disponible en esta plataforma");
  struct Caso {
    ResultadoDeCanal respuesta;
    const char* texto;
  };
  const std::vector<Caso> casos{{QVariant(), "el plugin no devolvió una textura"},
                                {NoImplementado{}, "vídeo no disponible en esta plataforma"},
                                {FalloDeCanal{QStringLiteral("codigo"), QStringLiteral("mensaje"), {}}, "mensaje"},
                                {FalloDeCanal{QStringLiteral("codigo"), QString(), {}}, "codigo"}};
  for (const auto& c : casos) {
    CanalFalso canal;
    canal.respuestaCrear = c.respuesta;
    e.reset();
    EXPECT_EQ(crear(canal, &e), nullptr);
    ASSERT_TRUE(e) << c.texto;
    EXPECT_EQ(e->mensaje.toStdString(), c.texto);
  }
  VarkoVideo::usarCanal(nullptr);
}

TEST(VarkoVideo, CallbacksThumbnailsAndClose) {
  CanalFalso canal;
  auto v = crear(canal);
  ASSERT_TRUE(v);
  canal.respuestaCrear = QVariant(qint64{2});
  auto w = crear(canal);
  EXPECT_EQ(canal.manejadores, 1) << "one callback handler for the app";
  w.reset();
  canal.manejador(QStringLiteral("error"), {{"id", 1}, {"message", "falló"}});
  EXPECT_EQ(v->error(), QStringLiteral("falló"));
  canal.manejador(QStringLiteral("size"), {{"id", 1}, {"w", 1280}, {"h", 720}});
  EXPECT_EQ(v->tamano(), QSizeF(1280, 720));
  EXPECT_FALSE(v->error()) << "the picture is back";
  canal.manejador(QStringLiteral("size"), {{"id", 9}, {"w", 1}, {"h", 1}});
  canal.manejador(QStringLiteral("size"), {{"id", 1}, {"w", "x"}});
  EXPECT_EQ(v->tamano(), QSizeF(1280, 720));

  v->alimentar(unidad(), 0, true);
  EXPECT_EQ(v->decodificados(), 1);
  canal.respuestaFeed = FalloDeCanal{QStringLiteral("c"), QStringLiteral("no decodifica"), {}};
  v->alimentar(unidad(), 1, false);
  EXPECT_EQ(v->error(), QStringLiteral("no decodifica"));
  std::optional<std::optional<QByteArray>> jpeg;
  v->miniatura([&](auto b) { jpeg = b; });
  EXPECT_EQ(*jpeg, QByteArray("jpeg"));

  v->cerrar();
  EXPECT_EQ(VarkoVideo::vivos(), 0u);
  const auto antes = canal.llamadas.size();
  v->alimentar(unidad(), 2, true);
  jpeg.reset();
  v->miniatura([&](auto b) { jpeg = b; });
  EXPECT_EQ(*jpeg, std::nullopt);
  canal.manejador(QStringLiteral("size"), {{"id", 1}, {"w", 1}, {"h", 1}});
  EXPECT_EQ(v->tamano(), QSizeF(1280, 720)) << "callbacks for a closed id are ignored";
  EXPECT_EQ(canal.llamadas.size(), antes) << "nothing reaches the plugin after the close";
  VarkoVideo::usarCanal(nullptr);
}

TEST(VarkoVideo, FeedsInFlightStayBoundedForASlowTexture) {
  CanalFalso canal;
  canal.respuestaCrear = QVariant(qint64{1});
  auto lenta = crear(canal);
  canal.respuestaCrear = QVariant(qint64{2});
  auto rapida = crear(canal);
  canal.lentas.insert(1);
  for (int i = 0; i < 300; ++i) {
    const bool clave = i % 30 == 0;
    lenta->alimentar(unidad(), i, clave);
    rapida->alimentar(unidad(), i, clave);
    EXPECT_LE(lenta->enVuelo(), VarkoVideo::kEnVueloMax);
  }
  EXPECT_EQ(canal.retenidas.size(), static_cast<std::size_t>(VarkoVideo::kEnVueloMax));
  EXPECT_EQ(lenta->descartados(), 300u - VarkoVideo::kEnVueloMax);
  EXPECT_EQ(rapida->decodificados(), 300);
  EXPECT_EQ(rapida->descartados(), 0u);
  // Once the plugin answers, the slow one resumes at the next key frame.
  while (!canal.retenidas.empty()) {
    canal.retenidas.front()(QVariant(qint64{1}));
    canal.retenidas.pop_front();
  }
  EXPECT_EQ(lenta->enVuelo(), 0);
  lenta->alimentar(unidad(), 300, false);
  EXPECT_EQ(canal.retenidas.size(), 0u) << "still waiting for a key frame";
  lenta->alimentar(unidad(), 301, true);
  EXPECT_EQ(canal.retenidas.size(), 1u);
  lenta.reset();
  canal.retenidas.front()(QVariant(qint64{2}));  // an answer after the handle is gone
  VarkoVideo::usarCanal(nullptr);
}

}  // namespace
}  // namespace varko::app
