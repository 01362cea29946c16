#include "medidas.hpp"

#include <cmath>

namespace varko::app::sesion {

Tono tonoDeIdaYVuelta(qint64 ms) { return ms < 25 ? Tono::bien : ms <= 80 ? Tono::regular : Tono::mal; }

void Medidas::alFotograma(qint64 bytes, qint64 ahoraUs) {
  ++recibidos_;
  bytes_ += bytes;
  if (ultimoUs_ != 0 && ahoraUs - ultimoUs_ > huecoMaxUs_) huecoMaxUs_ = ahoraUs - ultimoUs_;
  ultimoUs_ = ahoraUs;
}

Segundo Medidas::medir(qint64 decodificados, bool activa, bool& miniatura) {
  ultimo_ = Segundo{recibidos_ - recibidosAntes_, decodificados - decodificadosAntes_, bytes_, huecoMaxUs_};
  bytes_ = 0;
  huecoMaxUs_ = 0;
  miniatura = false;
  if (activa && decodificados > 0) {
    ++contados_;
    miniatura = contados_ == 3 || contados_ % 20 == 0;
  }
  recibidosAntes_ = recibidos_;
  decodificadosAntes_ = decodificados;
  return ultimo_;
}

QString lineaDeDiagnostico(const QDateTime& cuando, qint64 microsegundos, const Segundo& s,
                           const std::optional<StatsEvent>& stats) {
  QString t = cuando.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  if (microsegundos % 1000 != 0) t += QStringLiteral("%1").arg(microsegundos % 1000, 3, 10, QLatin1Char('0'));
  const qint64 kbps = std::llround(static_cast<double>(s.bytes) * 8 / 1000);
  const qint64 hueco = std::llround(static_cast<double>(s.huecoMaxUs) / 1000);
  return QStringLiteral("%1 red=%2 dec=%3 kbps=%4 hueco_max_ms=%5 rtt_ms=%6 ruta=%7 imagen=%8x%9 fps_host=%10\n")
      .arg(t)
      .arg(s.recibidos)
      .arg(s.decodificados)
      .arg(kbps)
      .arg(hueco)
      .arg(stats ? stats->rttMs() : -1)
      .arg(stats && stats->path ? *stats->path : QStringLiteral("-"))
      .arg(stats ? stats->width.value_or(0) : 0)
      .arg(stats ? stats->height.value_or(0) : 0)
      .arg(stats ? stats->fps : -1);
}

}  // namespace varko::app::sesion
