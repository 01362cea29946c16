// One file being sent to the remote system: an immutable value advanced by
// the sidecar's file events, with its progress and Spanish texts.
#pragma once

#include <QString>

#include <optional>

#include "varko/app/session_event.hpp"

namespace varko::app {

enum class FaseEnvio { enviando, hecho, fallido };
QString nombre(FaseEnvio f);

class EnvioDeArchivo {
 public:
  EnvioDeArchivo(QString id, QString name) : id_(std::move(id)), name_(std::move(name)) {}

  const QString& id() const { return id_; }
  const QString& name() const { return name_; }
  qint64 enviados() const { return enviados_; }
  const std::optional<qint64>& total() const { return total_; }
  FaseEnvio fase() const { return fase_; }
  const std::optional<QString>& error() const { return error_; }
  bool cancelando() const { return cancelando_; }

  EnvioDeArchivo aplicar(const ArchivoEvent& e) const;
  EnvioDeArchivo alCancelar() const;
  std::optional<double> fraccion() const;

  bool operator==(const EnvioDeArchivo&) const = default;

 private:
  EnvioDeArchivo con(std::optional<qint64> enviados, std::optional<qint64> total, std::optional<FaseEnvio> fase,
                     std::optional<QString> error, std::optional<bool> cancelando) const;

  QString id_;
  QString name_;
  qint64 enviados_ = 0;
  std::optional<qint64> total_;
  FaseEnvio fase_ = FaseEnvio::enviando;
  std::optional<QString> error_;
  bool cancelando_ = false;
};

// "1023 B", "1,5 KB", "100 KB", "2048 TB".
QString tamanoLegible(qint64 bytes);
QString mensajeDeFallo(const ArchivoEvent& e);

}  // namespace varko::app
