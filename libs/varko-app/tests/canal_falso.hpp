// A video channel whose plugin answers at once, or never for the textures
// made slow.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <vector>

#include "varko/app/canal_video.hpp"

namespace varko::app::testing {

class CanalFalso : public CanalDeVideo {
 public:
  void invocar(const QString& metodo, const QVariant& args, std::function<void(ResultadoDeCanal)> responder) override {
    llamadas.push_back(metodo);
    const qint64 id = args.toMap().value(QStringLiteral("id")).toLongLong();
    if (metodo == QLatin1String("create")) {
      responder(respuestaCrear);
    } else if (metodo == QLatin1String("feed") && lentas.count(id) != 0) {
      retenidas.push_back(std::move(responder));
    } else if (metodo == QLatin1String("feed")) {
      responder(respuestaFeed ? *respuestaFeed : ResultadoDeCanal(QVariant(++decodificados[id])));
    } else if (metodo == QLatin1String("snapshot")) {
      responder(QVariant(QByteArray("jpeg")));
    } else {
      responder(QVariant());
    }
  }
  void alLlamar(std::function<void(const QString&, const QVariantMap&)> m) override {
    ++manejadores;
    manejador = std::move(m);
  }

  ResultadoDeCanal respuestaCrear = QVariant(qint64{1});
  std::optional<ResultadoDeCanal> respuestaFeed;
  std::set<qint64> lentas;
  std::map<qint64, qint64> decodificados;
  std::deque<std::function<void(ResultadoDeCanal)>> retenidas;
  std::vector<QString> llamadas;
  int manejadores = 0;
  std::function<void(const QString&, const QVariantMap&)> manejador;
};

}  // namespace varko::app::testing
