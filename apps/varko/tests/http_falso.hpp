// An HTTP client that keeps every request until the test answers it.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <vector>

#include "varko/app/http_client.hpp"

namespace varko::app {

struct HttpFalso : ClienteHttp {
  struct Pendiente {
    PeticionHttp peticion;
    AlResponder responder;
  };
  std::vector<Pendiente> pendientes;
  int enviadas = 0;

  void send(PeticionHttp p, AlResponder r) override {
    ++enviadas;
    pendientes.push_back({std::move(p), std::move(r)});
  }
  // Answers the i-th request still waiting.
  void responder(std::size_t i, int status, const QJsonObject& cuerpo) {
    auto p = std::move(pendientes.at(i));
    pendientes.erase(pendientes.begin() + static_cast<std::ptrdiff_t>(i));
    RespuestaHttp r;
    r.status = status;
    r.cabeceras = {{"Content-Type", "application/json"}};
    r.cuerpo = QJsonDocument(cuerpo).toJson(QJsonDocument::Compact);
    r.peticion = p.peticion;
    p.responder(std::move(r));
  }
  void fallar(std::size_t i) {
    auto p = std::move(pendientes.at(i));
    pendientes.erase(pendientes.begin() + static_cast<std::ptrdiff_t>(i));
    p.responder(err(FalloHttp{QStringLiteral("sin red"), p.peticion.url}));
  }
  QString ruta(std::size_t i) const { return pendientes.at(i).peticion.url.path(); }
  QString consulta(std::size_t i, const QString& clave) const {
    return QUrlQuery(pendientes.at(i).peticion.url).queryItemValue(clave);
  }
  QByteArray autorizacion(std::size_t i) const {
    for (const auto& [k, v] : pendientes.at(i).peticion.cabeceras)
      if (k.compare("Authorization", Qt::CaseInsensitive) == 0) return v;
    return {};
  }
};

}  // namespace varko::app
