// The main of the client's process tests. With VARKO_APP_HUERFANO set it is
// instead an app that starts that program as its sidecar, writes the
// sidecar's pid on descriptor 3 and runs until it is killed.
#include <QCoreApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "varko/app/session_client.hpp"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsSet("VARKO_APP_HUERFANO")) {
    QCoreApplication app(argc, argv);
    varko::app::SessionClient::Opciones o;
    o.servicio = varko::app::AjustesDelServicio{"https://a", "wss://s/v1/ws", "k:x", {}, {}, {}};
    o.programa = qEnvironmentVariable("VARKO_APP_HUERFANO");
    o.carpetaDeSockets = qEnvironmentVariable("VARKO_APP_HUERFANO_DIR");
    varko::app::SessionClient c(QStringLiteral("/d"), QStringLiteral("r"), o);
    c.start([](std::optional<varko::app::SessionException>) {});
    const std::string pid = std::to_string(c.pidDelSidecar());
    if (::write(3, pid.data(), pid.size()) < 0) return 1;
    ::close(3);
    return app.exec();
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
