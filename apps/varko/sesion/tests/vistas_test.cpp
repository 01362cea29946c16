// The tab bar and the session screen drawn offscreen with the software
// renderer into <build>/apps/varko/sesion/pictures, checked by the items
// that tests find by their keys and by sampled pixels.
#include <QDir>
#include <QPointer>
#include <QFontDatabase>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "canal_de_prueba.hpp"
#include "area_de_entrada.hpp"
#include "pantalla_de_sesion.hpp"

namespace varko::app::sesion {
namespace {

// Through the visual tree, where a repeater's items hang.
QQuickItem* buscar(QQuickItem* desde, const QString& clave) {
  if (desde == nullptr) return nullptr;
  if (desde->objectName() == clave) return desde;
  for (auto* h : desde->childItems())
    if (auto* i = buscar(h, clave)) return i;
  if (auto* i = desde->findChild<QQuickItem*>(clave)) return i;
  return nullptr;
}

QObject* buscarObjeto(QQuickItem* desde, const QString& clave) {
  if (desde == nullptr) return nullptr;
  if (auto* o = desde->findChild<QObject*>(clave)) return o;
  for (auto* h : desde->childItems())
    if (auto* o = buscarObjeto(h, clave)) return o;
  return nullptr;
}

struct Vista {
  QQmlEngine motor;
  std::unique_ptr<QQuickWindow> ventana;

  Vista(const QString& cuerpo, const QVariantMap& propiedades, int ancho, int alto) {
    motor.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent c(&motor);
    c.setData(QStringLiteral("import QtQuick\nimport QtQuick.Controls\nimport VarkoSesion\nWindow { id: w; color: \"#F8F9FA\"\n"
                             "property var modelo\nproperty var pantalla\nproperty var fabrica\nproperty bool compacto\n%1 }")
                  .arg(cuerpo)
                  .toUtf8(),
              QUrl(QStringLiteral("qrc:/prueba.qml")));
    if (!c.isReady()) {
      ADD_FAILURE() << c.errorString().toStdString();
      return;
    }
    auto props = propiedades;
    props[QStringLiteral("width")] = ancho;
    props[QStringLiteral("height")] = alto;
    auto* o = c.createWithInitialProperties(props);
    if (o == nullptr) ADD_FAILURE() << c.errorString().toStdString();
    ventana.reset(qobject_cast<QQuickWindow*>(o));
    if (ventana) ventana->show();
  }
  QQuickItem* item(const QString& clave) const {
    if (!ventana) return nullptr;
    return buscar(ventana->contentItem(), clave);
  }
  QString texto(const QString& clave) const {
    auto* i = item(clave);
    return i ? i->property("text").toString() : QStringLiteral("<sin item ") + clave + QStringLiteral(">");
  }
  QImage foto(const QString& nombre) {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QTest::qWait(0);
    }
    QImage img = ventana->grabWindow();
    QDir().mkpath(QStringLiteral(VARKO_PICTURES));
    img.save(QStringLiteral(VARKO_PICTURES "/") + nombre + QStringLiteral(".png"));
    return img;
  }
};

TEST(Fuentes, TheAppsFamiliesAreRegistered) {
  const auto familias = QFontDatabase::families();
  for (const char* f : {"Plus Jakarta Sans", "Inter", "JetBrains Mono", "Material Icons"})
    EXPECT_TRUE(familias.contains(QString::fromLatin1(f))) << f;
}

const char* const kBarra =
    "BarraDePestanas { width: parent.width; modelo: w.modelo; compacto: w.compacto }";

void llenar(Pestanas& m, int n) {
  const char* nombres[] = {"Oficina central", "Portátil de Marta", "Servidor de copias con un nombre muy largo",
                           "Recepción", "Almacén", "Sala de juntas", "Taller", "Caja 2", "Caja 3", "Caja 4",
                           "Laboratorio", "Despacho"};
  for (int i = 0; i < n; ++i) m.abrir(QString::fromUtf8(nombres[i % 12]), 100000000 + 111111 * (i + 1));
  if (n >= 3) {
    m.en(0)->informar(FasePestana::activa);
    m.en(1)->informar(FasePestana::cerrada, QStringLiteral("el equipo cerró la sesión"));
  }
}

TEST(BarraDePestanas, StripWithOneThreeAndManyTabs) {
  for (int n : {1, 3, 12}) {
    Pestanas m;
    llenar(m, n);
    Vista v(QString::fromLatin1(kBarra), {{QStringLiteral("modelo"), QVariant::fromValue(&m)}}, 1280, 56);
    ASSERT_TRUE(v.ventana);
    const auto img = v.foto(QStringLiteral("barra-franja-%1").arg(n));
    EXPECT_EQ(v.item(QStringLiteral("barra-de-pestanas"))->height(), 56);
    EXPECT_EQ(v.texto(QStringLiteral("id-rapido")), QString());
    auto* p = v.item(QStringLiteral("pestana-") + QString::number(m.en(0)->displayId()));
    ASSERT_NE(p, nullptr);
    EXPECT_GE(p->width(), 112) << n;
    EXPECT_LE(p->width(), 248) << n;
    // The phase label shows only while a tab's share reaches 176 px.
    auto* fase = v.item(QStringLiteral("pestana-estado-") + QString::number(m.en(0)->displayId()));
    ASSERT_NE(fase, nullptr);
    EXPECT_EQ(fase->isVisible(), n < 12) << n;
    if (n == 3) {
      auto* cerrada = v.item(QStringLiteral("pestana-estado-") + QString::number(m.en(1)->displayId()));
      EXPECT_EQ(cerrada->property("color").value<QColor>(), QColor(QStringLiteral("#DC2626")));
    }
    // The current (last opened) tab carries the accent underline.
    auto* actual = v.item(QStringLiteral("pestana-") + QString::number(m.actual()->displayId()));
    const QPointF abajo = actual->mapToScene(QPointF(actual->width() / 2, actual->height() - 1));
    ASSERT_LT(abajo.x(), img.width()) << "the current tab is scrolled into view";
    EXPECT_EQ(img.pixelColor(abajo.toPoint()), QColor(QStringLiteral("#FA541C"))) << n;
  }
}

TEST(BarraDePestanas, QuickConnectIsEnabledOnlyForAValidId) {
  Pestanas m;
  Vista v(QString::fromLatin1(kBarra), {{QStringLiteral("modelo"), QVariant::fromValue(&m)}}, 1280, 56);
  ASSERT_TRUE(v.ventana);
  auto* campo = v.item(QStringLiteral("id-rapido"));
  auto* boton = v.item(QStringLiteral("id-rapido-conectar"));
  const std::pair<const char*, bool> filas[] = {
      {"12345678", false}, {"012345678", false}, {"123456789", true}, {"123 456 789", true}, {"123-456-789", true}};
  for (const auto& [t, ok] : filas) {
    campo->setProperty("text", QString::fromLatin1(t));
    EXPECT_EQ(boton->isEnabled(), ok) << t;
  }
  QSignalSpy conectar(v.item(QStringLiteral("barra-de-pestanas")), SIGNAL(conectar(QVariant)));
  QMetaObject::invokeMethod(boton, "clicked");
  ASSERT_EQ(conectar.count(), 1);
  EXPECT_EQ(conectar[0][0].toLongLong(), 123456789);
  EXPECT_EQ(campo->property("text").toString(), QString());
}

TEST(BarraDePestanas, CompactSelectorWithZeroOneAndThreeTabs) {
  for (int n : {0, 1, 3}) {
    Pestanas m;
    llenar(m, n);
    Vista v(QStringLiteral("Column { anchors.fill: parent; %1\nRectangle { width: parent.width; height: 40; color: "
                           "\"#E9ECEF\" } }")
                .arg(QString::fromLatin1(kBarra)),
            {{QStringLiteral("modelo"), QVariant::fromValue(&m)}, {QStringLiteral("compacto"), true}}, 720, 100);
    ASSERT_TRUE(v.ventana);
    v.foto(QStringLiteral("barra-selector-%1").arg(n));
    EXPECT_EQ(v.item(QStringLiteral("barra-de-pestanas"))->height(), n == 0 ? 0 : 44);
    if (n > 0)
      EXPECT_EQ(v.texto(QStringLiteral("pestanas-cuenta")),
                n == 1 ? QStringLiteral("1 conexión") : QStringLiteral("%1 conexiones").arg(n));
  }
}

// One session screen over a recording channel, drawn at a window width.
struct Sesion {
  Pestanas pestanas;
  PestanaDeSesion* pestana = pestanas.abrir(QStringLiteral("Oficina central"), 123456789);
  std::shared_ptr<testing::CanalDePrueba> canal = std::make_shared<testing::CanalDePrueba>();
  PantallaDeSesion pantalla{&pestanas, pestana};
  std::unique_ptr<Vista> vista;

  explicit Sesion(int ancho = 1280, bool conImagen = false, std::optional<QString> sinVideo = std::nullopt) {
    pantalla.iniciar([this](const QString&, auto hecho) { hecho(PantallaDeSesion::Canal(canal)); }, std::move(sinVideo));
    const QString imagen = conImagen ? QStringLiteral(
        "imagen: Component { Rectangle { gradient: Gradient { GradientStop { position: 0; color: \"#1E3A8A\" } "
        "GradientStop { position: 1; color: \"#0EA5E9\" } } Text { anchors.centerIn: parent; color: \"white\"; "
        "font.pixelSize: 28; text: \"Escritorio remoto\" } } }\ntamanoImagen: Qt.size(1920, 1080)")
                                     : QString();
    vista = std::make_unique<Vista>(
        QStringLiteral("PantallaSesion { anchors.fill: parent; pantalla: w.pantalla\n%1 }").arg(imagen),
        QVariantMap{{QStringLiteral("pantalla"), QVariant::fromValue(&pantalla)}}, ancho, 720);
  }
};

TEST(PantallaSesion, EveryStateOfTheSession) {
  struct Fila {
    const char* foto;
    std::vector<const char*> estados;
    const char* espera;  // the body's text (sesion-espera or sala-motivo)
    const char* fase;
  };
  const Fila filas[] = {
      {"conectando", {}, "Conectando…", "Conectando…"},
      {"estableciendo", {"estableciendo"}, "Estableciendo conexión…", "Conectando…"},
      {"activa-esperando-video", {"activa ruta=Direct intent=control"}, "Esperando vídeo…", "Activa"},
      {"cerrada-equipo", {"activa", "cerrada motivo=PeerClosed"}, "Sesión cerrada: el equipo cerró la sesión", "Cerrada"},
      {"cerrada-rechazada", {"cerrada motivo=Rejected"}, "Sesión cerrada: el equipo no aceptó la conexión", "Cerrada"},
      {"cerrada-aqui", {"cerrada motivo=Local"}, "Sesión cerrada: cerrada desde aquí", "Cerrada"},
      {"cerrada-duracion", {"cerrada motivo=Duration"}, "Sesión cerrada: se alcanzó la duración máxima de la sesión",
       "Cerrada"},
      {"cerrada-sin-motivo", {"cerrada"}, "Sesión cerrada: sin motivo", "Cerrada"},
      {"cerrada-otro", {"cerrada motivo=Timeout"}, "Sesión cerrada: Timeout", "Cerrada"},
  };
  for (const auto& f : filas) {
    Sesion s;
    for (const char* e : f.estados) s.canal->estado(QString::fromUtf8(e));
    ASSERT_TRUE(s.vista->ventana);
    s.vista->foto(QStringLiteral("sesion-") + QString::fromLatin1(f.foto));
    const bool cerrada = QString::fromUtf8(f.espera).startsWith(QStringLiteral("Sesión cerrada"));
    EXPECT_EQ(s.vista->texto(cerrada ? QStringLiteral("sala-motivo") : QStringLiteral("sesion-espera")),
              QString::fromUtf8(f.espera))
        << f.foto;
    EXPECT_EQ(s.pestana->etiqueta(), QString::fromUtf8(f.fase)) << f.foto;
    if (cerrada) EXPECT_EQ(s.vista->texto(QStringLiteral("sala-reconectar")), QStringLiteral("Reconectar"));
  }
}

TEST(PantallaSesion, FailureAndLostBridge) {
  {
    Pestanas m;
    auto* p = m.abrir(QStringLiteral("Oficina central"), 123456789);
    PantallaDeSesion pantalla(&m, p);
    pantalla.iniciar(PantallaDeSesion::sobreElPuente(nullptr));
    Vista v(QStringLiteral("PantallaSesion { anchors.fill: parent; pantalla: w.pantalla }"),
            {{QStringLiteral("pantalla"), QVariant::fromValue(&pantalla)}}, 1280, 720);
    v.foto(QStringLiteral("sesion-fallida"));
    EXPECT_EQ(v.texto(QStringLiteral("sala-motivo")), QStringLiteral("El puente de sesión no está disponible"));
    EXPECT_EQ(v.texto(QStringLiteral("sala-reconectar")), QStringLiteral("Reintentar"));
    EXPECT_EQ(p->descripcion(), QStringLiteral("No se abrió: El puente de sesión no está disponible"));
  }
  Sesion s;
  s.canal->estado(QStringLiteral("activa ruta=Direct"));
  emit s.canal->terminado();
  s.vista->foto(QStringLiteral("sesion-cerrada-puente"));
  EXPECT_EQ(s.vista->texto(QStringLiteral("sala-motivo")), QStringLiteral("Sesión cerrada: El puente de sesión se cerró"));
  EXPECT_EQ(s.vista->texto(QStringLiteral("sala-reconectar")), QStringLiteral("Reconectar"));
}

TEST(PantallaSesion, ActiveWithPictureViewOnlyAndWithoutVideo) {
  {
    Sesion s(1280, true);
    s.canal->estado(QStringLiteral("activa ruta=Relay intent=control sas=1"));
    StatsEvent st;
    st.session = QStringLiteral("s1");
    st.rttUs = 12000;
    st.fps = 30;
    st.path = QStringLiteral("relay");
    st.width = 1920;
    st.height = 1080;
    emit s.canal->evento(st);
    s.vista->foto(QStringLiteral("sesion-activa"));
    auto medida = [&](const char* k) { return s.vista->item(QString::fromLatin1(k))->property("texto").toString(); };
    EXPECT_EQ(medida("sesion-ruta"), QStringLiteral("Por relay"));
    EXPECT_EQ(medida("sesion-rtt"), QStringLiteral("12 ms"));
    EXPECT_EQ(medida("sesion-fps"), QStringLiteral("0 fps"));
    EXPECT_EQ(medida("sesion-tamano"), QStringLiteral("1920×1080"));
    EXPECT_TRUE(s.vista->item(QStringLiteral("sesion-imagen"))->isVisible());
    EXPECT_TRUE(s.vista->texto(QStringLiteral("sesion-estado")).contains(QStringLiteral("Conectado · ruta por relay")));
    EXPECT_TRUE(s.vista->item(QStringLiteral("sesion-pegar"))->isEnabled());
    // The picture keeps its aspect ratio inside the body.
    auto* caja = s.vista->item(QStringLiteral("sesion-imagen"));
    EXPECT_NEAR(caja->width() / caja->height(), 16.0 / 9.0, 0.01);
  }
  {
    Sesion s(1280, true);
    s.canal->estado(QStringLiteral("activa ruta=Relay intent=view"));
    s.vista->foto(QStringLiteral("sesion-solo-ver"));
    EXPECT_TRUE(s.vista->texto(QStringLiteral("sesion-estado"))
                    .contains(QStringLiteral("Sólo ver: el equipo no te dio control · Conectado · ruta por relay")));
    for (const char* k : {"sesion-pegar", "sesion-archivo", "sesion-sas"})
      EXPECT_FALSE(s.vista->item(QString::fromLatin1(k))->isEnabled()) << k;
    EXPECT_EQ(s.pestana->etiqueta(), QStringLiteral("Sólo ver"));
  }
  {
    Sesion s(1280, false, QStringLiteral("no se pudo crear la textura"));
    s.canal->estado(QStringLiteral("activa ruta=Direct"));
    s.vista->foto(QStringLiteral("sesion-sin-video"));
    EXPECT_EQ(s.vista->texto(QStringLiteral("sesion-sin-video")), QStringLiteral("Sin vídeo: no se pudo crear la textura"));
  }
}

TEST(PantallaSesion, HeaderButtonsShowLabelsFrom1180Px) {
  for (int ancho : {1179, 1180}) {
    Sesion s(ancho);
    s.canal->estado(QStringLiteral("activa ruta=Direct"));
    s.vista->foto(QStringLiteral("sesion-cabecera-%1").arg(ancho));
    auto* pegar = s.vista->item(QStringLiteral("sesion-pegar"));
    ASSERT_NE(pegar, nullptr);
    EXPECT_EQ(pegar->property("conEtiqueta").toBool(), ancho >= 1180) << ancho;
    EXPECT_EQ(s.vista->item(QStringLiteral("sesion-cabecera"))->height(), ancho >= 1180 ? 60 : 60) << ancho;
  }
}

TEST(PantallaSesion, EachAccessPasswordPrompt) {
  const std::pair<const char*, const char*> filas[] = {
      {"primera", "contraseña"},
      {"mala", "contraseña resultado=bad"},
      {"espera", "contraseña resultado=backoff espera=30"},
      {"bloqueada", "contraseña resultado=locked"},
      {"sin-contrasena", "contraseña resultado=unavailable"},
  };
  for (const auto& [foto, estado] : filas) {
    Sesion s;
    s.canal->estado(QString::fromUtf8(estado));
    s.vista->foto(QStringLiteral("sesion-contrasena-") + QString::fromLatin1(foto));
    auto* enviar = s.vista->item(QStringLiteral("acceso-enviar"));
    ASSERT_NE(enviar, nullptr) << foto;
    const bool imposible = QString::fromLatin1(foto) == QStringLiteral("sin-contrasena");
    EXPECT_EQ(enviar->isVisible(), !imposible) << foto;
    EXPECT_EQ(s.vista->texto(QStringLiteral("acceso-cerrar")), imposible ? QStringLiteral("Cerrar") : QStringLiteral("Cancelar"));
    EXPECT_EQ(s.vista->texto(QStringLiteral("acceso-resultado")), s.pantalla.mensajeDeContrasena()) << foto;
    EXPECT_EQ(s.pestana->etiqueta(), QStringLiteral("Contraseña"));
  }
}

}  // namespace
}  // namespace varko::app::sesion

namespace varko::app::sesion {
namespace {

// Each state of the file card, with the rules that bring it there.
TEST(TarjetaDeEnvio, EveryStateOfTheCard) {
  auto archivo = [](const char* estado, qint64 enviados, qint64 total) {
    ArchivoEvent e;
    e.id = QStringLiteral("envio-1");
    e.state = QString::fromLatin1(estado) == QLatin1String("iniciado") ? EstadoArchivo::iniciado
              : QString::fromLatin1(estado) == QLatin1String("hecho")  ? EstadoArchivo::hecho
                                                                        : EstadoArchivo::progreso;
    e.session = QStringLiteral("s1");
    e.sent = enviados;
    e.total = total;
    return SessionEvent(e);
  };
  struct Fila {
    const char* foto;
    std::function<void(Sesion&)> pasos;
    const char* detalle;
  };
  const qint64 mb4 = 4 * 1024 * 1024;
  const Fila filas[] = {
      {"preparando", [](Sesion&) {}, "Preparando…"},
      {"progreso", [&](Sesion& s) { emit s.canal->evento(archivo("progreso", mb4 * 37 / 100, mb4)); }, nullptr},
      {"cancelando",
       [&](Sesion& s) {
         emit s.canal->evento(archivo("progreso", 1024, mb4));
         s.pantalla.cancelarEnvio();
       },
       "Cancelando…"},
      {"hecho",
       [&](Sesion& s) {
         emit s.canal->evento(archivo("iniciado", 0, mb4));
         emit s.canal->evento(archivo("hecho", mb4, mb4));
       },
       "Enviado · 4,0 MB"},
      {"fallido-sesion", [](Sesion& s) { s.canal->estado(QStringLiteral("cerrada motivo=PeerClosed")); },
       "La sesión no está activa"},
      {"fallido-puente", [](Sesion& s) { emit s.canal->terminado(); }, "La sesión no está activa"},
      {"cancelar-sin-canal",
       [](Sesion& s) {
         s.canal->falla = true;
         s.pantalla.cancelarEnvio();
       },
       "La sesión no está activa"},
  };
  for (const auto& f : filas) {
    Sesion s(1280, true);
    s.pantalla.setSelector([](auto h) {
      h({QStringLiteral("informe-trimestral.pdf"), QStringLiteral("/tmp/informe-trimestral.pdf"), std::nullopt});
    });
    s.canal->estado(QStringLiteral("activa ruta=Direct"));
    s.pantalla.elegirArchivo();
    ASSERT_EQ(s.canal->enviados.last(), QStringLiteral("archivo envio-1 /tmp/informe-trimestral.pdf"));
    f.pasos(s);
    s.vista->foto(QStringLiteral("envio-") + QString::fromLatin1(f.foto));
    if (f.detalle) EXPECT_EQ(s.vista->texto(QStringLiteral("envio-detalle")), QString::fromUtf8(f.detalle)) << f.foto;
    EXPECT_EQ(s.vista->texto(QStringLiteral("envio-nombre")), QStringLiteral("informe-trimestral.pdf"));
    const bool fallido = s.pantalla.envioFase() == 2;
    EXPECT_EQ(s.vista->item(QStringLiteral("envio-cerrar"))->isVisible(), s.pantalla.envioFase() != 0) << f.foto;
    EXPECT_EQ(s.vista->item(QStringLiteral("envio-cancelar"))->isVisible(), s.pantalla.envioFase() == 0) << f.foto;
    if (fallido) EXPECT_FALSE(s.pestana->envioEnCurso()) << f.foto;
  }
}

TEST(TarjetaDeEnvio, ASendThatCannotStartShowsAFailedCard) {
  Sesion s;
  s.pantalla.setSelector([](auto h) { h({QStringLiteral("a.txt"), QStringLiteral("/tmp/a.txt"), std::nullopt}); });
  s.canal->estado(QStringLiteral("activa ruta=Direct"));
  s.canal->falla = true;
  s.pantalla.elegirArchivo();
  s.vista->foto(QStringLiteral("envio-no-empezo"));
  EXPECT_EQ(s.vista->texto(QStringLiteral("envio-detalle")), QStringLiteral("La sesión no está activa"));
  // The picker that fails says so; one that is cancelled does nothing.
  Sesion t;
  t.canal->estado(QStringLiteral("activa ruta=Direct"));
  t.pantalla.setSelector([](auto h) { h({std::nullopt, std::nullopt, QStringLiteral("42")}); });
  t.pantalla.elegirArchivo();
  EXPECT_EQ(t.pantalla.avisoVisible(), QStringLiteral("No se pudo abrir el selector de archivos (42)"));
  t.pantalla.setSelector([](auto h) { h({}); });
  t.pantalla.elegirArchivo();
  EXPECT_FALSE(t.pantalla.hayEnvio());
  // While sending, the tab is marked.
  Sesion u;
  u.pantalla.setSelector([](auto h) { h({QStringLiteral("a.txt"), QStringLiteral("/tmp/a.txt"), std::nullopt}); });
  u.canal->estado(QStringLiteral("activa ruta=Direct"));
  u.pantalla.elegirArchivo();
  EXPECT_TRUE(u.pestana->envioEnCurso());
}

}  // namespace
}  // namespace varko::app::sesion

namespace varko::app::sesion {
namespace {

TEST(MarcoDePestanas, LayersFollowTheTabsAndClosingASendingTabAsksFirst) {
  Pestanas m;
  FabricaDePantallas fabrica;
  fabrica.setConVideo(false);
  std::vector<std::shared_ptr<testing::CanalDePrueba>> canales;
  fabrica.setAbridor([&](const QString&, auto h) {
    canales.push_back(std::make_shared<testing::CanalDePrueba>());
    h(PantallaDeSesion::Canal(canales.back()));
  });
  fabrica.setSelector([](auto h) { h({QStringLiteral("a.bin"), QStringLiteral("/tmp/a.bin"), std::nullopt}); });
  Vista v(QStringLiteral("MarcoDePestanas { anchors.fill: parent; modelo: w.modelo; fabrica: w.fabrica\n"
                         "inicio: Component { Rectangle { color: \"#F8F9FA\"; Text { anchors.centerIn: parent; "
                         "text: \"Mi espacio\"; font.family: \"Inter\" } } } }"),
          {{QStringLiteral("modelo"), QVariant::fromValue(&m)},
           {QStringLiteral("fabrica"), QVariant::fromValue(&fabrica)}},
          1280, 720);
  ASSERT_TRUE(v.ventana);
  auto* a = m.abrir(QStringLiteral("Oficina"), 111111111);
  m.abrir(QStringLiteral("Casa"), 222222222);
  QCoreApplication::processEvents();
  ASSERT_EQ(canales.size(), 2u);
  EXPECT_FALSE(v.item(QStringLiteral("capa-1"))->isVisible());
  EXPECT_TRUE(v.item(QStringLiteral("capa-2"))->isVisible());
  EXPECT_FALSE(v.item(QStringLiteral("capa-inicio"))->isVisible());

  // A send running in the first tab: Ctrl+W there asks before closing.
  m.enfocar(a);
  canales[0]->estado(QStringLiteral("activa ruta=Direct"));
  auto* pantalla = fabrica.findChildren<PantallaDeSesion*>().value(0);
  ASSERT_NE(pantalla, nullptr);
  for (auto* p : fabrica.findChildren<PantallaDeSesion*>())
    if (p->pestana() == a) pantalla = p;
  pantalla->elegirArchivo();
  ASSERT_TRUE(a->envioEnCurso());
  QKeyEvent w(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier);
  QCoreApplication::sendEvent(v.ventana.get(), &w);
  v.foto(QStringLiteral("marco-confirmar-cierre"));
  auto* dialogo = buscarObjeto(v.ventana->contentItem(), QStringLiteral("confirmar-cierre-dialogo"));
  ASSERT_NE(dialogo, nullptr);
  EXPECT_TRUE(dialogo->property("visible").toBool());
  EXPECT_EQ(m.cuantas(), 2);
  QMetaObject::invokeMethod(dialogo, "reject");
  QCoreApplication::processEvents();
  EXPECT_EQ(m.cuantas(), 2);
  QKeyEvent otra(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier);
  QCoreApplication::sendEvent(v.ventana.get(), &otra);
  EXPECT_TRUE(dialogo->property("visible").toBool());
  QMetaObject::invokeMethod(dialogo, "accept");
  QCoreApplication::processEvents();
  EXPECT_EQ(m.cuantas(), 1);
  QCoreApplication::processEvents();
  QTest::qWait(0);
  // Its layer went with its screen, and so did its session.
  EXPECT_EQ(canales[0]->cierres, 1);
  EXPECT_EQ(v.item(QStringLiteral("capa-1")), nullptr);
}

TEST(MarcoDePestanas, MonitorMenuAndSnackBar) {
  Pestanas m;
  FabricaDePantallas fabrica;
  fabrica.setConVideo(false);
  std::shared_ptr<testing::CanalDePrueba> canal;
  fabrica.setAbridor([&](const QString&, auto h) {
    canal = std::make_shared<testing::CanalDePrueba>();
    h(PantallaDeSesion::Canal(canal));
  });
  Vista v(QStringLiteral("MarcoDePestanas { anchors.fill: parent; modelo: w.modelo; fabrica: w.fabrica }"),
          {{QStringLiteral("modelo"), QVariant::fromValue(&m)},
           {QStringLiteral("fabrica"), QVariant::fromValue(&fabrica)}},
          1280, 720);
  ASSERT_TRUE(v.ventana);
  m.abrir(QStringLiteral("Oficina"), 111111111);
  QCoreApplication::processEvents();
  ASSERT_TRUE(canal);
  auto* pantalla = fabrica.findChildren<PantallaDeSesion*>().value(0);
  ASSERT_NE(pantalla, nullptr);

  // One monitor: no selector.
  canal->estado(QStringLiteral("activa ruta=Direct intent=control mons=1"));
  QCoreApplication::processEvents();
  auto* selector = v.item(QStringLiteral("sesion-monitor"));
  ASSERT_NE(selector, nullptr);
  EXPECT_FALSE(selector->isVisible());

  // Three: the menu lists them in order, the selected one marked; choosing
  // one selects it on the host.
  canal->estado(QStringLiteral("activa ruta=Direct intent=control mons=1,2,3"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(selector->isVisible());
  QMetaObject::invokeMethod(selector, "clicked");
  auto* menu = buscarObjeto(v.ventana->contentItem(), QStringLiteral("sesion-monitor-menu"));
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->property("visible").toBool());
  // Once its opening transition is over.
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }));
  v.foto(QStringLiteral("sesion-monitor-menu"));
  const char* textos[] = {"Pantalla 1 (principal)", "Pantalla 2", "Pantalla 3"};
  for (int k = 1; k <= 3; ++k) {
    auto* e = v.item(QStringLiteral("sesion-monitor-%1").arg(k));
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->property("text").toString(), QString::fromUtf8(textos[k - 1]));
    EXPECT_EQ(e->property("checked").toBool(), k == 1) << k;
  }
  QPointer<QQuickItem> segunda = v.item(QStringLiteral("sesion-monitor-2"));
  QPointer<QQuickItem> primera = v.item(QStringLiteral("sesion-monitor-1"));
  QMetaObject::invokeMethod(segunda, "triggered");
  QCoreApplication::processEvents();
  EXPECT_EQ(pantalla->monitor(), 2);
  EXPECT_TRUE(canal->enviados.contains(QStringLiteral("monitor 2"))) << canal->enviados.join(u'|').toStdString();
  ASSERT_TRUE(segunda && primera);
  EXPECT_TRUE(segunda->property("checked").toBool());
  EXPECT_FALSE(primera->property("checked").toBool());
  // A frame without the menu lets the renderer drop what it drew for it.
  v.foto(QStringLiteral("sesion-monitor-elegido"));

  // What the screen says goes to the snack bar too; a new message replaces it.
  auto* aviso = v.item(QStringLiteral("aviso"));
  ASSERT_NE(aviso, nullptr);
  EXPECT_FALSE(aviso->isVisible());
  emit pantalla->dicho(QStringLiteral("Primero"));
  emit pantalla->dicho(QStringLiteral("Pegado en el equipo remoto"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(aviso->isVisible());
  EXPECT_EQ(v.texto(QStringLiteral("aviso-texto")), QStringLiteral("Pegado en el equipo remoto"));
  v.foto(QStringLiteral("sesion-aviso"));
}

}  // namespace
}  // namespace varko::app::sesion
