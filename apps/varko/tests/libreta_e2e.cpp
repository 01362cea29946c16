// The main window's state against the real sidecar and the stand-in
// service, through the session bridge as a resumed app talks to the
// service: an address-book entry added, renamed and removed.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "equipos.hpp"
#include "varko/app/service_settings.hpp"
#include "varko/app/session_bridge.hpp"
#include "varko/app/this_computer.hpp"
// Last: it brings Xlib's macros.
#include "e2e_harness.hpp"

namespace varko::e2e {
namespace {

constexpr int kEspera = 40000;

class LibretaE2e : public SidecarE2e {
 protected:
  void SetUp() override {
    SidecarE2e::SetUp();
    app_environment("libreta");
  }
};

TEST_F(LibretaE2e, AnEntryAddedRenamedAndRemoved) {
  app::PuenteDeSesion puente;
  app::EsteEquipo local(&puente);
  puente.arrancar(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return local.estado() && local.estado()->ready; }, kEspera)) << "the sidecar is ready";

  auto ajustes = app::ajustesDelServicio();
  ASSERT_TRUE(ajustes);
  auto api = std::make_shared<app::ApiClient>(ajustes->api, puente.clienteHttp());
  QTemporaryDir carpeta;
  app::Miniaturas miniaturas(carpeta.path());
  app::EstadoEquipos estado(api, SecretBytes{}, QStringLiteral("o1"), QStringLiteral("ana@example.test"), SecretBytes{},
                            app::programadorQt(&puente));
  estado.usarMiniaturas(&miniaturas);
  QStringList avisos;
  QObject::connect(&estado, &app::EstadoEquipos::aviso, [&](const QString& t) { avisos << t; });
  auto nombreEnLibreta = [&](qint64 id) -> QString {
    const auto& l = estado.libretaActual();
    return l ? l->nombreDe(id).value_or(QString()) : QString();
  };

  estado.cargar();
  estado.cargarLibreta();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !estado.cargando() && estado.hayLibreta(); }, kEspera));
  ASSERT_EQ(estado.error(), QString());
  EXPECT_TRUE(estado.libretaActual()->contactos.isEmpty());
  EXPECT_TRUE(estado.sePuedeGuardar(555666777));

  // Add.
  estado.guardarEnLibreta();
  estado.dialogoContacto()->ponerId(QStringLiteral("555-666.777"));
  estado.dialogoContacto()->ponerNombre(QStringLiteral("Mesa de Luis"));
  estado.dialogoContacto()->guardar();
  ASSERT_TRUE(QTest::qWaitFor([&] { return nombreEnLibreta(555666777) == QStringLiteral("Mesa de Luis"); }, kEspera));
  EXPECT_EQ(avisos.last(), QStringLiteral("«Mesa de Luis» guardado en la libreta"));
  EXPECT_FALSE(estado.sePuedeGuardar(555666777));

  // Rename: the open tab of that ID follows.
  estado.pestanas()->abrir(QStringLiteral("Mesa de Luis"), 555666777);
  estado.guardarEnLibreta(555666777, nombreEnLibreta(555666777));
  ASSERT_TRUE(estado.dialogoContacto()->idBloqueado());
  estado.dialogoContacto()->ponerNombre(QStringLiteral("Mesa de Luisa ☕"));
  estado.dialogoContacto()->guardar();
  ASSERT_TRUE(QTest::qWaitFor([&] { return nombreEnLibreta(555666777) == QStringLiteral("Mesa de Luisa ☕"); }, kEspera));
  EXPECT_EQ(estado.pestanas()->deEquipo(555666777)->nombre(), QStringLiteral("Mesa de Luisa ☕"));

  // Remove: the service knows no device with that ID, so its thumbnail goes.
  miniaturas.guardar(555666777, QByteArray("\xFF\xD8\xFF", 3));
  miniaturas.esperarTrabajo();
  QCoreApplication::processEvents();
  ASSERT_TRUE(miniaturas.de(555666777));
  estado.quitarDeLibreta(555666777, QStringLiteral("Mesa de Luisa ☕"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return estado.libretaActual()->contactos.isEmpty() && !miniaturas.de(555666777); },
                              kEspera));
  EXPECT_FALSE(QFile::exists(miniaturas.archivoDe(555666777)));
  EXPECT_EQ(avisos.last(), QStringLiteral("«Mesa de Luisa ☕» quitado de la libreta"));

  bool cerrado = false;
  puente.cerrar([&] { cerrado = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return cerrado; }, kEspera));
}

}  // namespace
}  // namespace varko::e2e
