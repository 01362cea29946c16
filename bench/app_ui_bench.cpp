// The main window under Qt Quick's software renderer, offscreen: the first
// frame after sign-in with a first page of 40 of the organisation's 120
// devices (building the window, then its first frame), and scrolling a table
// of 1,000 devices from top to bottom, 40 px a frame. Beside each, a bare
// ListView of the same rows (the same texts, fonts and sizes), as large as
// the window's table, in a window of the same size, in the same run, taking
// turns. A frame is the window's
// polish, sync and full software render into an image; frame times are
// p50/p99 in ms.
#include <QGuiApplication>
#include <QJsonArray>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "../apps/varko/tests/http_falso.hpp"
#include "equipos.hpp"
#include "fuentes.hpp"
#include "median.hpp"
#include "video_item.hpp"
#include "area_de_entrada.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using varko::bench::Better;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

QJsonObject pagina(int desde, int cuantos, int total, bool conCursor) {
  QJsonArray equipos;
  for (int i = desde; i < desde + cuantos; ++i) {
    equipos.append(QJsonObject{{"dev_id", QStringLiteral("d%1").arg(i)},
                               {"display_id", 300000000 + i},
                               {"hostname", QStringLiteral("pc-%1").arg(i, 4, 10, QLatin1Char('0'))},
                               {"platform", "linux"},
                               {"online", i % 3 != 0},
                               {"favorite", i % 7 == 0}});
  }
  QJsonObject o{{"devices", equipos}, {"total", total}};
  if (conCursor) o.insert("next_cursor", QStringLiteral("c%1").arg(desde + cuantos));
  return o;
}

// The app's state with its first page answered: `n` devices of `total`.
struct Estado {
  std::shared_ptr<varko::app::HttpFalso> http = std::make_shared<varko::app::HttpFalso>();
  std::unique_ptr<varko::app::EstadoEquipos> estado;
  Estado(int n, int total) {
    auto api = std::make_shared<varko::app::ApiClient>(QStringLiteral("https://api.example"), http);
    estado = std::make_unique<varko::app::EstadoEquipos>(
        api, varko::SecretBytes(std::string_view("t")), QStringLiteral("o1"), QStringLiteral("ana@example.test"),
        varko::SecretBytes(std::string_view("p")), varko::app::programadorQt(QCoreApplication::instance()));
    estado->cargar();
    http->responder(0, 200, pagina(0, n, total, n < total));
  }
};

// The reference: a bare ListView of the same rows, as large as the main
// window's table.
QSizeF tabla;
const char* kReferencia = R"(
import QtQuick
import QtQuick.Controls
Window {
    property var modeloDePrueba
    property real anchoTabla: 800
    property real altoTabla: 500
    Rectangle {
        anchors.fill: parent
        color: "#F8F9FA"
        ListView {
            objectName: "filas"
            x: 28; y: 28
            width: anchoTabla
            height: altoTabla
            clip: true
            model: modeloDePrueba ? modeloDePrueba.equipos : []
            delegate: Rectangle {
                width: ListView.view.width
                height: 56
                color: "white"
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: "#F1F3F5" }
                Text { x: 8; width: 28; anchors.verticalCenter: parent.verticalCenter; text: modelData.favorite ? "star" : "star_outline"; font.family: "Material Icons"; font.pixelSize: 18; color: "#CBD2D9" }
                Text { x: 48; width: parent.width - 740; anchors.verticalCenter: parent.verticalCenter; text: modelData.nombre; textFormat: Text.PlainText; elide: Text.ElideRight; font.family: "Inter"; font.weight: Font.DemiBold; font.pixelSize: 14 }
                Text { x: parent.width - 688; anchors.verticalCenter: parent.verticalCenter; text: modelData.displayIdFormateado; font.family: "JetBrains Mono"; font.weight: Font.Medium; font.pixelSize: 13 }
                Text { x: parent.width - 560; anchors.verticalCenter: parent.verticalCenter; text: modelData.platform; textFormat: Text.PlainText; font.family: "Inter"; font.pixelSize: 13 }
                Rectangle { x: parent.width - 448; anchors.verticalCenter: parent.verticalCenter; width: 8; height: 8; radius: 4; color: modelData.online ? "#059669" : "transparent"; border.width: 1.5; border.color: modelData.online ? "#059669" : "#CBD2D9" }
                Text { x: parent.width - 432; anchors.verticalCenter: parent.verticalCenter; text: modelData.online ? "En línea" : "Desconectado"; font.family: "Inter"; font.pixelSize: 13 }
                Text { x: parent.width - 320; anchors.verticalCenter: parent.verticalCenter; text: "—"; font.family: "Inter"; font.pixelSize: 13 }
                Button { anchors.right: parent.right; anchors.rightMargin: 12; anchors.verticalCenter: parent.verticalCenter; height: 32; text: "Conectar"; font.family: "Inter"; font.pixelSize: 13 }
            }
        }
    }
}
)";

struct Ventana {
  QQmlEngine motor;
  std::unique_ptr<QQuickWindow> ventana;
  Ventana(bool proyecto, QObject* estado, const char* seccion = "dispositivos") {
    motor.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent c(&motor);
    if (proyecto) {
      c.setData(QStringLiteral("import QtQuick\nimport VarkoApp\nWindow { property var modeloDePrueba\n EquiposScreen { "
                               "anchors.fill: parent; estado: modeloDePrueba; seccion: \"%1\" } }")
                    .arg(QString::fromLatin1(seccion))
                    .toUtf8(),
                QUrl(QStringLiteral("qrc:/bench.qml")));
    } else {
      c.setData(kReferencia, QUrl(QStringLiteral("qrc:/referencia.qml")));
    }
    QVariantMap iniciales{{QStringLiteral("modeloDePrueba"), QVariant::fromValue(estado)},
                          {QStringLiteral("width"), 1180},
                          {QStringLiteral("height"), 800}};
    if (!proyecto) {
      iniciales.insert(QStringLiteral("anchoTabla"), tabla.width());
      iniciales.insert(QStringLiteral("altoTabla"), tabla.height());
    }
    auto* o = c.createWithInitialProperties(iniciales);
    if (o == nullptr) std::fprintf(stderr, "%s\n", qPrintable(c.errorString()));
    ventana.reset(qobject_cast<QQuickWindow*>(o));
    ventana->show();
  }
  QQuickItem* filas() const {
    for (const char* n : {"equipos-filas", "filas"}) {
      if (auto* i = buscar(ventana->contentItem(), QString::fromLatin1(n))) return i;
    }
    return nullptr;
  }
  static QQuickItem* buscar(QQuickItem* desde, const QString& clave) {
    for (auto* h : desde->childItems()) {
      if (h->objectName() == clave) return h;
      if (auto* i = buscar(h, clave)) return i;
    }
    return nullptr;
  }
  double cuadro() {
    const auto t = Clock::now();
    QCoreApplication::processEvents();
    (void)ventana->grabWindow();
    return ms(Clock::now() - t);
  }
};

// Building the window and drawing its first frame.
// The window's resize and exposure are events: delivered before the frame.
double primerCuadro(bool proyecto, QObject* estado, const char* seccion = "dispositivos", const char* foto = nullptr) {
  const auto t = Clock::now();
  Ventana v(proyecto, estado, seccion);
  QCoreApplication::processEvents();
  const QImage img = v.ventana->grabWindow();
  const double d = ms(Clock::now() - t);
  if (foto != nullptr) img.save(QString::fromLatin1(foto));
  return d;
}

// Every frame of a scroll from top to bottom.
std::vector<double> desplazar(bool proyecto, QObject* estado) {
  Ventana v(proyecto, estado);
  auto* filas = v.filas();
  v.cuadro();
  std::vector<double> cuadros;
  const double fin = filas->property("contentHeight").toDouble() - filas->height();
  for (double y = 40; y <= fin; y += 40) {
    filas->setProperty("contentY", y);
    cuadros.push_back(v.cuadro());
  }
  return cuadros;
}

void imprimir(const char* que, const std::vector<double>& p, const std::vector<double>& r) {
  for (double q : {0.5, 0.99}) {
    const double a = percentil(p, q), b = percentil(r, q);
    std::printf("%s p%02d: varko %.3f ms, ListView sola %.3f ms; varko ÷ referencia %.2f (menor es mejor), %zu cuadros\n",
                que, static_cast<int>(q * 100), a, b, b > 0 ? a / b : 0.0, p.size());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  varko::app::loadFonts(QStringLiteral(VARKO_FONTS));
  qmlRegisterType<varko::app::VideoItem>("Varko", 1, 0, "VideoItem");
  varko::app::sesion::registrarTiposDeSesion();

  {
    Estado e(40, 120);
    Ventana v(true, e.estado.get());
    QCoreApplication::processEvents();
    (void)v.ventana->grabWindow();
    tabla = v.filas()->size();
    std::printf("la tabla de la ventana mide %.0f × %.0f px; la ListView sola, lo mismo\n", tabla.width(), tabla.height());
  }
  {
    Estado e(40, 120);
    std::vector<double> p, c, r;
    // Warm the caches of both; the pictures of their first frames, with
    // VARKO_BENCH_FOTOS=<folder>.
    const QByteArray fotos = qgetenv("VARKO_BENCH_FOTOS");
    (void)primerCuadro(true, e.estado.get(), "dispositivos", fotos.isEmpty() ? nullptr : (fotos + "/varko.png").constData());
    (void)primerCuadro(false, e.estado.get(), "dispositivos",
                       fotos.isEmpty() ? nullptr : (fotos + "/referencia.png").constData());
    for (int i = 0; i < 15; ++i) {
      p.push_back(primerCuadro(true, e.estado.get()));
      c.push_back(primerCuadro(true, e.estado.get(), "conexion"));
      r.push_back(primerCuadro(false, e.estado.get()));
    }
    std::printf("primer cuadro tras entrar, 40 de 120 equipos (la ventana se construye y dibuja):\n");
    imprimir("  sección Dispositivos", p, r);
    imprimir("  sección Conexión, la de entrada", c, r);
  }
  {
    Estado e(1000, 1000);
    std::vector<double> p, r;
    for (int i = 0; i < 3; ++i) {
      auto a = desplazar(true, e.estado.get());
      auto b = desplazar(false, e.estado.get());
      p.insert(p.end(), a.begin(), a.end());
      r.insert(r.end(), b.begin(), b.end());
    }
    std::printf("desplazar 1000 equipos de arriba abajo, 40 px por cuadro, 3 vueltas:\n");
    imprimir("  cuadro", p, r);
  }
  return 0;
}
