// File sends advanced by file events, their texts, and the clipboard's
// sending and receiving with fake readers and writers.
#include <gtest/gtest.h>

#include "varko/app/envio_archivo.hpp"
#include "varko/app/portapapeles.hpp"

namespace varko::app {
namespace {

ArchivoEvent ev(EstadoArchivo s, std::optional<qint64> sent = {}, std::optional<qint64> total = {},
                const char* code = nullptr, const char* id = "envio-1") {
  ArchivoEvent e;
  e.id = QString::fromUtf8(id);
  e.state = s;
  e.sent = sent;
  e.total = total;
  if (code != nullptr) e.code = QString::fromUtf8(code);
  return e;
}

TEST(EnvioDeArchivo, FollowsItsEvents) {
  EnvioDeArchivo e(QStringLiteral("envio-1"), QStringLiteral("a.txt"));
  EXPECT_FALSE(e.fraccion());
  e = e.aplicar(ev(EstadoArchivo::iniciado, {}, 200));
  EXPECT_EQ(e.total(), 200);
  e = e.aplicar(ev(EstadoArchivo::progreso, 100, {}));
  EXPECT_EQ(e.fraccion(), 0.5);
  e = e.aplicar(ev(EstadoArchivo::progreso, 50, {}));
  EXPECT_EQ(e.enviados(), 100) << "progress never goes back";
  EXPECT_EQ(e.aplicar(ev(EstadoArchivo::progreso, 150, {}, nullptr, "envio-2")), e) << "another send's event";
  e = e.alCancelar();
  EXPECT_TRUE(e.cancelando());
  e = e.aplicar(ev(EstadoArchivo::hecho));
  EXPECT_EQ(e.fase(), FaseEnvio::hecho);
  EXPECT_EQ(e.enviados(), 200);
  EXPECT_FALSE(e.cancelando());
  EXPECT_EQ(e.aplicar(ev(EstadoArchivo::fallido, {}, {}, "hash")), e) << "final";
  EXPECT_EQ(e.alCancelar(), e);
  EXPECT_EQ(nombre(e.fase()).toStdString(), "FaseEnvio.hecho");

  EnvioDeArchivo sinTotal(QStringLiteral("envio-1"), QStringLiteral("b"));
  sinTotal = sinTotal.aplicar(ev(EstadoArchivo::progreso, 7, {})).aplicar(ev(EstadoArchivo::hecho));
  EXPECT_EQ(sinTotal.enviados(), 7);
  EXPECT_FALSE(sinTotal.fraccion());

  EnvioDeArchivo vacio(QStringLiteral("envio-1"), QStringLiteral("c"));
  vacio = vacio.aplicar(ev(EstadoArchivo::iniciado, {}, 0));
  EXPECT_EQ(vacio.fraccion(), 0.0);
  EXPECT_EQ(vacio.aplicar(ev(EstadoArchivo::hecho)).fraccion(), 1.0);

  const auto fallido = EnvioDeArchivo(QStringLiteral("envio-1"), QStringLiteral("d")).aplicar(ev(EstadoArchivo::fallido, {}, {}, "cancelled"));
  EXPECT_EQ(fallido.fase(), FaseEnvio::fallido);
  EXPECT_EQ(fallido.error()->toStdString(), "Envío cancelado");
}

TEST(EnvioDeArchivo, TextsOfSizesAndFailures) {
  constexpr qint64 kTB = qint64{1} << 40;
  const std::vector<std::pair<qint64, const char*>> tamanos{
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1,0 KB"}, {1536, "1,5 KB"}, {102400, "100 KB"},
      {1048576, "1,0 MB"}, {2048 * kTB, "2048 TB"}};
  for (auto [n, t] : tamanos) EXPECT_EQ(tamanoLegible(n).toStdString(), t) << n;
  const std::vector<std::pair<const char*, const char*>> fallos{
      {"denied", "El equipo remoto no acepta archivos"},     {"busy", "El equipo remoto tiene demasiados envíos en curso"},
      {"session", "La sesión no está activa"},                {"name", "El nombre del archivo no es válido"},
      {"quota", "No se pudo enviar el archivo"},              {nullptr, "No se pudo enviar el archivo"}};
  for (auto [c, t] : fallos) EXPECT_EQ(mensajeDeFallo(ev(EstadoArchivo::fallido, {}, {}, c)).toStdString(), t);
}

TEST(PortapapelesSync, SendsWithinOneMebibyte) {
  struct Caso {
    const char* nombre;
    bool lee;
    std::optional<QString> texto;
    bool envioFalla;
    ResultadoPortapapeles esperado;
    bool envia;
  };
  const QString justo(PortapapelesSync::kMaxBytes, QLatin1Char('a'));
  const std::vector<Caso> casos{
      {"sent", true, QStringLiteral("hola"), false, ResultadoPortapapeles::enviado, true},
      {"exactly_1_MiB", true, justo, false, ResultadoPortapapeles::enviado, true},
      {"one_byte_more", true, justo + QLatin1Char('a'), false, ResultadoPortapapeles::demasiadoGrande, false},
      {"two_byte_characters", true, QString(600000, QChar(0x00F1)), false, ResultadoPortapapeles::demasiadoGrande, false},
      {"empty", true, QString(), false, ResultadoPortapapeles::vacio, false},
      {"no_text", true, std::nullopt, false, ResultadoPortapapeles::vacio, false},
      {"read_fails", false, std::nullopt, false, ResultadoPortapapeles::fallo, false},
      {"send_fails", true, QStringLiteral("x"), true, ResultadoPortapapeles::fallo, true},
  };
  for (const auto& c : casos) {
    PortapapelesSync p([&](auto hecho) { hecho(c.lee, c.texto); }, [](const QString&, auto hecho) { hecho(true); });
    int envios = 0;
    std::optional<ResultadoPortapapeles> r;
    p.enviar(
        [&](const QString&) -> Enviado {
          ++envios;
          if (c.envioFalla) return err(SessionException{QStringLiteral("la sesión ya está cerrada")});
          return {};
        },
        [&](ResultadoPortapapeles x) { r = x; });
    EXPECT_EQ(r, c.esperado) << c.nombre;
    EXPECT_EQ(envios, c.envia ? 1 : 0) << c.nombre;
  }
  EXPECT_EQ(nombre(ResultadoPortapapeles::demasiadoGrande).toStdString(), "ResultadoPortapapeles.demasiadoGrande");
}

TEST(PortapapelesSync, ReceivesIntoTheWriter) {
  std::vector<QString> escritos;
  bool ok = true;
  PortapapelesSync p([](auto hecho) { hecho(true, std::nullopt); },
                     [&](const QString& t, auto hecho) {
                       escritos.push_back(t);
                       hecho(ok);
                     });
  std::optional<bool> r;
  p.recibir(QString(), [&](bool x) { r = x; });
  EXPECT_EQ(r, false);
  EXPECT_TRUE(escritos.empty()) << "an empty text leaves the clipboard alone";
  p.recibir(QStringLiteral("remoto"), [&](bool x) { r = x; });
  EXPECT_EQ(r, true);
  ok = false;
  p.recibir(QStringLiteral("otro"), [&](bool x) { r = x; });
  EXPECT_EQ(r, false);
  EXPECT_EQ(escritos.size(), 2u);
}

}  // namespace
}  // namespace varko::app
