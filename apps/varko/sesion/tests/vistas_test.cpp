// The tab bar and the session screen drawn offscreen with the software
// renderer into <build>/apps/varko/sesion/pictures, checked by the items
// that tests find by their keys and by sampled pixels.
#include <QDir>
#include <QFontDatabase>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "canal_de_prueba.hpp"
#include "pantalla_de_sesion.hpp"

namespace varko::app::sesion {
namespace {

struct Vista {
  QQmlEngine motor;
  std::unique_ptr<QQuickWindow> ventana;

  Vista(const QString& cuerpo, const QVariantMap& propiedades, int ancho, int alto) {
    motor.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent c(&motor);
    c.setData(QStringLiteral("import QtQuick\nimport QtQuick.Controls\nimport VarkoSesion\nWindow { color: \"#F8F9FA\"\n"
                             "property var modelo\nproperty var pantalla\nproperty bool compacto\n%1 }")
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
    return ventana ? ventana->contentItem()->findChild<QQuickItem*>(clave) : nullptr;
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

}  // namespace
}  // namespace varko::app::sesion
