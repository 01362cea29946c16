#include "ventana.hpp"

#include <QLocalServer>
#include <QLocalSocket>
#include <QWindow>

#include <algorithm>

namespace varko::app {

QRectF marcoInicial(std::optional<QRectF> area) {
  const QRectF a = area.value_or(QRectF(0, 0, 1440, 900));
  const double w = std::clamp(a.width() - 40, kAnchoMinimo, 1440.0);
  const double h = std::clamp(a.height() - 40, kAltoMinimo, 900.0);
  return {a.center().x() - w / 2, a.center().y() - h / 2, w, h};
}

InstanciaUnica::InstanciaUnica(QWindow* ventana, QObject* parent)
    : QObject(parent), ventana_(ventana), servidor_(new QLocalServer(this)) {
  servidor_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(servidor_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = servidor_->nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        // A line at most; anything longer is not ours.
        while (s->canReadLine()) {
          if (s->readLine(64).trimmed() == "mostrar") {
            ventana_->show();
            ventana_->raise();
            ventana_->requestActivate();
          }
        }
        if (s->bytesAvailable() > 64) s->abort();
      });
    }
  });
}

bool InstanciaUnica::escuchar(const QString& socket) {
  QLocalServer::removeServer(socket);
  return servidor_->listen(socket);
}

}  // namespace varko::app
