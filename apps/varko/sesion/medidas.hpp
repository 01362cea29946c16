// What a session screen measures of its video each second: frames received
// and decoded, bytes, the longest gap between frames, the footer's figures,
// when a thumbnail is due, and the diagnostics line.
#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

#include "varko/app/session_event.hpp"

namespace varko::app::sesion {

enum class Tono { bien, regular, mal, info, neutro };

// The tone of a network round trip in milliseconds.
Tono tonoDeIdaYVuelta(qint64 ms);

struct Segundo {
  qint64 recibidos = 0;  // per second
  qint64 decodificados = 0;
  qint64 bytes = 0;
  qint64 huecoMaxUs = 0;
};

class Medidas {
 public:
  // One received frame of `bytes` bytes at `ahoraUs` on the screen's stopwatch.
  void alFotograma(qint64 bytes, qint64 ahoraUs);
  // The tick: `decodificados` is the texture's count so far, `activa` whether
  // the session is active. Gives the second's figures; `miniatura` tells
  // whether a thumbnail is due now.
  Segundo medir(qint64 decodificados, bool activa, bool& miniatura);
  const Segundo& ultimo() const { return ultimo_; }
  qint64 recibidos() const { return recibidos_; }

 private:
  qint64 recibidos_ = 0, recibidosAntes_ = 0, decodificadosAntes_ = 0;
  qint64 bytes_ = 0, ultimoUs_ = 0, huecoMaxUs_ = 0;
  int contados_ = 0;
  Segundo ultimo_;
};

// One diagnostics line (with its newline) for a second of an active session.
QString lineaDeDiagnostico(const QDateTime& cuando, qint64 microsegundos, const Segundo& s,
                           const std::optional<StatsEvent>& stats);

}  // namespace varko::app::sesion
