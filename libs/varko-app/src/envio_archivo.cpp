#include "varko/app/envio_archivo.hpp"

#include <algorithm>
#include <cmath>

namespace varko::app {

QString nombre(FaseEnvio f) {
  static const char* const n[] = {"enviando", "hecho", "fallido"};
  return QStringLiteral("FaseEnvio.") + QLatin1String(n[static_cast<int>(f)]);
}

EnvioDeArchivo EnvioDeArchivo::con(std::optional<qint64> enviados, std::optional<qint64> total,
                                   std::optional<FaseEnvio> fase, std::optional<QString> error,
                                   std::optional<bool> cancelando) const {
  EnvioDeArchivo c = *this;
  if (enviados) c.enviados_ = *enviados;
  if (total) c.total_ = total;
  if (fase) c.fase_ = *fase;
  if (error) c.error_ = error;
  if (cancelando) c.cancelando_ = *cancelando;
  return c;
}

EnvioDeArchivo EnvioDeArchivo::aplicar(const ArchivoEvent& e) const {
  if (e.id != id_ || fase_ != FaseEnvio::enviando) return *this;
  switch (e.state) {
    case EstadoArchivo::iniciado:
      return con(std::nullopt, e.total, std::nullopt, std::nullopt, std::nullopt);
    case EstadoArchivo::progreso:
      return con(std::max(enviados_, e.sent.value_or(enviados_)), e.total, std::nullopt, std::nullopt, std::nullopt);
    case EstadoArchivo::hecho:
      return con(total_, std::nullopt, FaseEnvio::hecho, std::nullopt, false);
    case EstadoArchivo::fallido:
      return con(std::nullopt, std::nullopt, FaseEnvio::fallido, mensajeDeFallo(e), false);
  }
  return *this;
}

EnvioDeArchivo EnvioDeArchivo::alCancelar() const {
  if (fase_ != FaseEnvio::enviando) return *this;
  return con(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
}

std::optional<double> EnvioDeArchivo::fraccion() const {
  if (!total_) return std::nullopt;
  if (*total_ == 0) return fase_ == FaseEnvio::hecho ? 1.0 : 0.0;
  return std::clamp(static_cast<double>(enviados_) / static_cast<double>(*total_), 0.0, 1.0);
}

QString tamanoLegible(qint64 n) {
  if (n < 1024) return QString::number(n) + QStringLiteral(" B");
  static const char* const unidades[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024.0;
  int u = 0;
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  QString numero = v >= 100.0 ? QString::number(static_cast<qint64>(std::round(v)))
                              : QString::number(v, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(','));
  return numero + QLatin1Char(' ') + QLatin1String(unidades[u]);
}

QString mensajeDeFallo(const ArchivoEvent& e) {
  static const struct {
    const char* codigo;
    const char* texto;
  } tabla[] = {
      {"denied", "El equipo remoto no acepta archivos"},
      {"policy", "Esta sesión no permite enviar archivos"},
      {"busy", "El equipo remoto tiene demasiados envíos en curso"},
      {"cancelled", "Envío cancelado"},
      {"hash", "El archivo llegó alterado y se descartó"},
      {"remote_io", "El equipo remoto no pudo guardar el archivo"},
      {"timeout", "El equipo remoto no respondió"},
      {"transport", "Se cortó la conexión durante el envío"},
      {"session", "La sesión no está activa"},
      {"local", "No se pudo leer el archivo"},
      {"name", "El nombre del archivo no es válido"},
  };
  if (e.code) {
    for (const auto& f : tabla) {
      if (*e.code == QLatin1String(f.codigo)) return QString::fromUtf8(f.texto);
    }
  }
  return QStringLiteral("No se pudo enviar el archivo");
}

}  // namespace varko::app
