// The app's window over the real varko-session programs and the stand-in
// service (its own process): this computer hosts through the window's own
// sidecar on a private X server, a second sidecar asks to connect. The
// request is answered "Sólo ver" in the window's dialog, the session shows
// in the connected strip, and its "Desconectar" ends it; then the access
// password is set, changed and removed; then a new app resumes the stored
// sign-in and signs out.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "app_varko.hpp"
#include "pantalla.hpp"
// Last: it brings Xlib's macros.
#include "e2e_harness.hpp"

namespace varko::e2e {
namespace {

bool esperarQt(const std::function<bool()>& hasta, int ms = 40000) {
  return QTest::qWaitFor(hasta, ms);
}

// The program's window over an app object, as the program loads it.
struct Ventana {
  QQmlEngine motor;
  std::unique_ptr<QQuickWindow> ventana;
  explicit Ventana(app::AppVarko* a) {
    motor.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent c(&motor, QUrl(QStringLiteral("qrc:/VarkoApp/qml/Main.qml")));
    auto* o = c.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue<QObject*>(a)}});
    if (o == nullptr) ADD_FAILURE() << c.errorString().toStdString();
    ventana.reset(qobject_cast<QQuickWindow*>(o));
    if (!ventana) return;
    ventana->resize(1180, 760);
    ventana->show();
  }
  QQuickItem* item(const QString& clave) const {
    return ventana ? app::Pantalla::buscar(ventana->contentItem(), clave) : nullptr;
  }
  bool pulsar(const QString& clave) const {
    auto* i = item(clave);
    if (i == nullptr || !i->isVisible() || !i->isEnabled()) return false;
    const QPointF c = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
    QTest::mouseClick(ventana.get(), Qt::LeftButton, {}, c.toPoint());
    return true;
  }
  void foto(const QString& nombre) const {
    QCoreApplication::processEvents();
    QDir().mkpath(QStringLiteral(VARKO_PICTURES));
    ventana->grabWindow().save(QStringLiteral(VARKO_PICTURES "/") + nombre + QStringLiteral(".png"));
  }
};

class FlujosE2e : public SidecarE2e {
 protected:
  void SetUp() override {
    SidecarE2e::SetUp();
    app_environment("flujos");
  }
  // Signs in as the sign-in screen does, straight to the service.
  std::optional<app::Entrada> entrar() {
    auto pins = tls::parse_pins(info_["pins"]);
    if (!pins) return std::nullopt;
    auto api = std::make_shared<app::ApiClient>(QString::fromStdString(info_["api"]),
                                                std::make_shared<app::ClienteHttps>(*pins));
    std::optional<Result<SecretBytes, app::ApiError>> t;
    api->login(QStringLiteral("ana@example.test"), SecretBytes(std::string_view("clave-ana")),
               [&](auto r) { t.emplace(std::move(r)); });
    if (!esperarQt([&] { return t.has_value(); }) || !*t) return std::nullopt;
    std::optional<Result<QString, app::ApiError>> org;
    api->primeraOrg(**t, [&](auto r) { org.emplace(std::move(r)); });
    if (!esperarQt([&] { return org.has_value(); }) || !*org) return std::nullopt;
    api_ = api;
    return app::Entrada{std::move(**t), **org, QStringLiteral("ana@example.test"),
                        SecretBytes(std::string_view("clave-ana"))};
  }
  std::shared_ptr<app::ApiClient> api_;
};

TEST_F(FlujosE2e, IncomingViewOnlyThenEndedAccessPasswordThenResumeAndSignOut) {
  auto entrada = entrar();
  ASSERT_TRUE(entrada) << "signed in";
  std::string display;
  {
    app::AppVarko a;
    Ventana v(&a);
    ASSERT_TRUE(v.ventana);
    a.mostrarEquipos(api_, std::move(*entrada));
    ASSERT_EQ(a.pantalla(), QStringLiteral("equipos"));
    ASSERT_TRUE(esperarQt([&] { return a.local()->caso() == QStringLiteral("sidecar") && a.local()->listo(); }))
        << "the host is ready: " << a.local()->estado().toStdString();
    display = a.local()->idSinAgrupar().toStdString();

    start(viewer_, "visor", false);
    sign_in(viewer_, "ana@example.test", "clave-ana");
    App& visor = *viewer_.app;
    // The viewer's device joins the organisation with its own access
    // password, and is in the list once it is loaded.
    ASSERT_TRUE(set_access_password(visor, "clave-del-visor"));
    a.equipos()->cargar();
    ASSERT_TRUE(esperarQt([&] { return !a.equipos()->cargando() && a.equipos()->lista().size() == 1; }))
        << a.equipos()->lista().size() << " " << a.equipos()->error().toStdString() << " " << a.equipos()->cargando();

    // The request for control, answered "Sólo ver" in the window's dialog.
    visor.send(R"({"cmd":"connect","session":"v1","target":")" + display + R"(","intent":"control"})");
    ASSERT_TRUE(esperarQt([&] { return a.entrante()->abierto(); }));
    ASSERT_TRUE(esperarQt([&] { return v.item(QStringLiteral("entrante-solo-ver")) &&
                                       v.item(QStringLiteral("entrante-solo-ver"))->isVisible(); }));
    const QString sesion = a.entrante()->sesion();
    const QString peer = a.entrante()->quien();
    EXPECT_NE(peer, QStringLiteral("Un equipo que no está en tu lista")) << "the viewer's device is listed";
    v.foto(QStringLiteral("flujo-entrante"));
    ASSERT_TRUE(v.pulsar(QStringLiteral("entrante-solo-ver")));
    EXPECT_TRUE(a.entrante()->respondido());

    // The session shows in the strip above the window's content.
    const QString fila = QStringLiteral("conectado-") + sesion;
    ASSERT_TRUE(esperarQt([&] {
      const auto f = a.franja()->filas();
      return f.size() == 1 && f[0].toMap().value(QStringLiteral("titulo")).toString() ==
                                  QStringLiteral("Hay alguien conectado a este equipo");
    }));
    EXPECT_FALSE(a.entrante()->abierto());
    const std::string activa = next_state(visor, "v1", "activa");
    EXPECT_NE(activa.find("intent=view"), std::string::npos) << activa;
    EXPECT_EQ(a.franja()->filas()[0].toMap().value(QStringLiteral("detalle")).toString(),
              QStringLiteral(" · ") + peer + QStringLiteral(" · Sólo ver"));
    ASSERT_TRUE(esperarQt([&] { return v.item(fila) && v.item(fila)->isVisible(); }));
    EXPECT_EQ(v.item(fila)->y(), 0);
    EXPECT_GT(v.item(QStringLiteral("riel"))->y(), 0) << "the rail stands below the strip";
    v.foto(QStringLiteral("flujo-franja"));

    // "Desconectar" ends it on both sides.
    ASSERT_TRUE(v.pulsar(QStringLiteral("desconectar-") + sesion));
    ASSERT_TRUE(esperarQt([&] { return a.franja()->filas().isEmpty(); }));
    const std::string cerrada = next_state(visor, "v1", "cerrada");
    EXPECT_NE(cerrada, "(ninguno)");
    EXPECT_TRUE(esperarQt([&] { return v.item(QStringLiteral("riel"))->y() == 0; })) << "the strip is gone";

    // The access password: set, changed, removed.
    app::DialogoAcceso& d = *a.accesoSinAprobacion();
    d.abrir();
    d.guardar(QStringLiteral("clave-de-acceso-1"), QStringLiteral("clave-de-acceso-1"));
    ASSERT_TRUE(esperarQt([&] { return !d.ocupado() && d.activo(); })) << d.mensaje().toStdString();
    EXPECT_EQ(a.local()->accesoEstado(), QStringLiteral("on"));
    d.cambiar();
    EXPECT_TRUE(d.cambiando());
    d.guardar(QStringLiteral("clave-de-acceso-2"), QStringLiteral("clave-de-acceso-2"));
    EXPECT_TRUE(d.ocupado());
    ASSERT_TRUE(esperarQt([&] { return !d.ocupado() && !d.cambiando(); })) << d.mensaje().toStdString();
    EXPECT_TRUE(d.activo());
    d.pedirQuitar();
    EXPECT_TRUE(d.confirmando());
    d.quitar();
    ASSERT_TRUE(esperarQt([&] { return !d.ocupado() && !d.activo(); })) << d.mensaje().toStdString();
    EXPECT_EQ(a.local()->accesoEstado(), QStringLiteral("off"));
    viewer_.app->disconnect();
  }

  // A new app resumes the stored sign-in: its requests go through its
  // sidecar. Then it signs out, and the next start shows the sign-in screen.
  {
    app::AppVarko a;
    a.arrancar();
    ASSERT_TRUE(esperarQt([&] { return a.pantalla() == QStringLiteral("equipos"); }, 60000)) << a.pantalla().toStdString();
    ASSERT_TRUE(esperarQt([&] { return !a.equipos()->cargando(); }));
    EXPECT_TRUE(a.equipos()->error().isEmpty()) << a.equipos()->error().toStdString();
    EXPECT_GE(a.equipos()->lista().size(), 2);
    EXPECT_EQ(a.equipos()->email(), QStringLiteral("ana@example.test"));
    a.cerrarSesion();
    ASSERT_TRUE(esperarQt([&] { return a.pantalla() == QStringLiteral("acceso"); }));
  }
  {
    app::AppVarko a;
    a.arrancar();
    ASSERT_TRUE(esperarQt([&] { return a.pantalla() == QStringLiteral("acceso"); }, 60000));
  }
}

}  // namespace
}  // namespace varko::e2e
