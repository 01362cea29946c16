// varko: the app. One instance per data folder; the window stays reachable
// after it is closed (the app keeps running without it).
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QLockFile>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

#include "area_de_entrada.hpp"
#include "app_varko.hpp"
#include "fuentes.hpp"
#include "plugin.hpp"
#include "proveedor_de_miniaturas.hpp"
#include "varko/app/thumbnails.hpp"
#include "varko/app/varko_video.hpp"
#include "varko/base/places.hpp"
#include "ventana.hpp"
#include "video_item.hpp"

namespace {

int g_senal[2] = {-1, -1};

void al_recibir_senal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(g_senal[1], &c, 1);
}

QPalette paleta_clara() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0xF5, 0xF6, 0xF8));
  p.setColor(QPalette::WindowText, QColor(0x1B, 0x1F, 0x24));
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::AlternateBase, QColor(0xEE, 0xF0, 0xF3));
  p.setColor(QPalette::Text, QColor(0x1B, 0x1F, 0x24));
  p.setColor(QPalette::Button, QColor(0xEE, 0xF0, 0xF3));
  p.setColor(QPalette::ButtonText, QColor(0x1B, 0x1F, 0x24));
  p.setColor(QPalette::PlaceholderText, QColor(0x6B, 0x72, 0x80));
  p.setColor(QPalette::Highlight, QColor(0x25, 0x63, 0xEB));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, Qt::white);
  p.setColor(QPalette::ToolTipText, QColor(0x1B, 0x1F, 0x24));
  return p;
}

// A later launch: asks the running app to show its window and ends.
int avisar_a_la_primera(QGuiApplication& app, const QString& socket) {
  QLocalSocket s;
  int rc = 1;
  QObject::connect(&s, &QLocalSocket::connected, [&] { s.write("mostrar\n"); });
  QObject::connect(&s, &QLocalSocket::bytesWritten, [&] {
    if (s.bytesToWrite() == 0) {
      rc = 0;
      s.disconnectFromServer();
      app.quit();
    }
  });
  QObject::connect(&s, &QLocalSocket::errorOccurred, [&] {
    std::fprintf(stderr, "varko ya está abierto, pero no responde: %s\n", qPrintable(s.errorString()));
    app.quit();
  });
  s.connectToServer(socket);
  app.exec();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("varko"));
  QGuiApplication::setDesktopFileName(QStringLiteral("varko"));
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  QGuiApplication::setPalette(paleta_clara());
  varko::app::loadFonts(varko::app::carpetaDeFuentes());

  namespace places = varko::base::places;
  const auto env = places::Env::current();
  const auto datos = places::app_data_dir(env).value_or(
      QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString());
  std::error_code ec;
  std::filesystem::create_directories(datos, ec);
  std::filesystem::permissions(datos, std::filesystem::perms::owner_all, ec);
  const QString socket = QString::fromStdString(places::single_instance_socket(env, datos).string());
  QLockFile cerrojo(QString::fromStdString((datos / "varko.lock").string()));
  if (!cerrojo.tryLock(0)) {
    if (cerrojo.error() == QLockFile::LockFailedError) return avisar_a_la_primera(app, socket);
    std::fprintf(stderr, "no se pudo crear %s\n", qPrintable(cerrojo.fileName()));
    return 1;
  }

  // SIGTERM and SIGINT end the app through its event loop.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_senal) == 0) {
    auto* n = new QSocketNotifier(g_senal[0], QSocketNotifier::Read, &app);
    QObject::connect(n, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction sa = {};
    sa.sa_handler = al_recibir_senal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }

  // The plugins: the file picker comes with QtQuick.Dialogs, then the video plugin.
  varko::app::VarkoVideoPlugin video;
  // The session layer's video handles call it, until it goes.
  varko::app::VarkoVideo::usarCanal(&video);
  struct SinCanal {
    ~SinCanal() { varko::app::VarkoVideo::usarCanal(nullptr); }
  } sinCanal;
  qmlRegisterType<varko::app::VideoItem>("Varko", 1, 0, "VideoItem");
  varko::app::sesion::registrarTiposDeSesion();

  varko::app::AppVarko varkoApp;
  QQmlApplicationEngine engine;
  // The app's own QML module is compiled in under qrc:/VarkoApp.
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.addImageProvider(QStringLiteral("miniaturas"),
                          new varko::app::ProveedorDeMiniaturas(varko::app::Miniaturas::instancia().carpeta()));
  engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue<QObject*>(&varkoApp)}});
  engine.load(QUrl(QStringLiteral("qrc:/VarkoApp/qml/Main.qml")));
  auto* ventana = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (ventana == nullptr) {
    std::fprintf(stderr, "no se pudo cargar la ventana\n");
    return 1;
  }
  varko::app::InstanciaUnica instancia(ventana);
  if (!instancia.escuchar(socket)) {
    std::fprintf(stderr, "no se pudo escuchar en %s\n", qPrintable(socket));
    return 1;
  }
  QScreen* pantalla = ventana->screen() ? ventana->screen() : QGuiApplication::primaryScreen();
  const auto area = pantalla ? std::optional<QRectF>(pantalla->availableGeometry()) : std::nullopt;
  ventana->setMinimumSize(QSize(varko::app::kAnchoMinimo, varko::app::kAltoMinimo));
  ventana->setGeometry(varko::app::marcoInicial(area).toRect());
  ventana->show();
  ventana->raise();
  ventana->requestActivate();
  varkoApp.arrancar();
  const int rc = app.exec();
  // The sidecar ends with its control connection: the bridge closes it and
  // waits for the process, a few seconds at most, before the app goes.
  QEventLoop fin;
  bool terminado = false;
  varkoApp.terminar([&] {
    terminado = true;
    fin.quit();
  });
  if (!terminado) {
    QTimer::singleShot(5000, &fin, &QEventLoop::quit);
    fin.exec();
  }
  return rc;
}
