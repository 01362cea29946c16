// The main window's first frame and the single running app per data folder.
#pragma once

#include <QObject>
#include <QRectF>
#include <QString>

#include <optional>

class QLocalServer;
class QWindow;

namespace varko::app {

inline constexpr double kAnchoMinimo = 1040;
inline constexpr double kAltoMinimo = 700;

// The first frame of the window on `area` (the screen's available geometry;
// none without a screen, which counts as 1440×900 at the origin): the area
// less a margin of 40, between 1040×700 and 1440×900, centred on the area
// and not rounded.
QRectF marcoInicial(std::optional<QRectF> area);

// The first instance listens on the single-instance socket; each line
// "mostrar" from a later launch brings `ventana` to the front.
class InstanciaUnica : public QObject {
  Q_OBJECT
 public:
  InstanciaUnica(QWindow* ventana, QObject* parent = nullptr);
  // Removes a stale socket left by a crashed instance, then listens.
  bool escuchar(const QString& socket);

 private:
  QWindow* ventana_;
  QLocalServer* servidor_;
};

}  // namespace varko::app
