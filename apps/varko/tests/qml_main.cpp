// The Qt Quick tests of the app's components: offscreen, software renderer,
// the Basic style and the app's fonts.
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

#include "fuentes.hpp"

class Preparacion : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    varko::app::loadFonts(QStringLiteral(VARKO_FONTS));
  }
  void qmlEngineAvailable(QQmlEngine* motor) { motor->addImportPath(QStringLiteral("qrc:/")); }
};

QUICK_TEST_MAIN_WITH_SETUP(varko_app_qml, Preparacion)

#include "qml_main.moc"
