// One of the app's screens in a window of its own, drawn offscreen into
// <build>/apps/varko/pictures.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "proveedor_de_miniaturas.hpp"

// Readable QStrings in failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace varko::app {

struct Pantalla {
  // Where the screens' thumbnails are read from, when a test sets it.
  static inline QString carpetaDeMiniaturas;
  QQmlEngine motor;
  std::unique_ptr<QQuickWindow> ventana;

  // `componente` is one of the app's screens; `estado` its property.
  // `extra`: more bindings of the screen, in QML.
  Pantalla(const char* componente, const char* propiedad, QObject* estado, int ancho, int alto,
           const char* extra = "") {
    motor.addImportPath(QStringLiteral("qrc:/"));
    if (!carpetaDeMiniaturas.isEmpty())
      motor.addImageProvider(QStringLiteral("miniaturas"), new ProveedorDeMiniaturas(carpetaDeMiniaturas));
    QQmlComponent c(&motor);
    const QString enlace = propiedad ? QString::fromLatin1(propiedad) + QStringLiteral(": modeloDePrueba") : QString();
    c.setData(QStringLiteral("import QtQuick\nimport VarkoApp\nWindow { property var modeloDePrueba\n %1 { objectName: \"raiz\"; "
                             "anchors.fill: parent\n%2\n%3 } }")
                  .arg(QString::fromLatin1(componente), enlace, QString::fromLatin1(extra))
                  .toUtf8(),
              QUrl(QStringLiteral("qrc:/prueba.qml")));
    if (!c.isReady()) {
      ADD_FAILURE() << c.errorString().toStdString();
      return;
    }
    auto* o = c.createWithInitialProperties({{QStringLiteral("modeloDePrueba"), QVariant::fromValue(estado)},
                                             {QStringLiteral("width"), ancho},
                                             {QStringLiteral("height"), alto}});
    if (o == nullptr) ADD_FAILURE() << c.errorString().toStdString();
    ventana.reset(qobject_cast<QQuickWindow*>(o));
    if (ventana) ventana->show();
  }
  // The content goes first and one more frame is drawn: the scene graph
  // frees the textures of deleted images while it draws.
  ~Pantalla() {
    if (!ventana) return;
    for (QQuickItem* h : ventana->contentItem()->childItems()) delete h;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ventana->grabWindow();
  }
  Pantalla(const Pantalla&) = delete;
  Pantalla& operator=(const Pantalla&) = delete;
  // By its key, through the visual tree too (a repeater's rows have no
  // object parent).
  QQuickItem* item(const QString& clave) const {
    if (!ventana) return nullptr;
    if (auto* i = ventana->findChild<QQuickItem*>(clave)) return i;
    return buscar(ventana->contentItem(), clave);
  }
  static QQuickItem* buscar(QQuickItem* desde, const QString& clave) {
    for (auto* h : desde->childItems()) {
      if (h->objectName() == clave) return h;
      if (auto* i = buscar(h, clave)) return i;
    }
    return nullptr;
  }
  // `procesar` false: drawn as it stands, with no event delivered first.
  QImage foto(const QString& nombre, bool procesar = true) {
    if (procesar) {
      QCoreApplication::processEvents();
      QTest::qWait(0);
    }
    QImage img = ventana->grabWindow();
    QDir().mkpath(QStringLiteral(VARKO_PICTURES));
    img.save(QStringLiteral(VARKO_PICTURES "/") + nombre + QStringLiteral(".png"));
    return img;
  }
};

}  // namespace varko::app
