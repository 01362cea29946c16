#include "varko/app/lineas.hpp"

#include <cstring>

namespace varko::app {

SeparadorDeLineas::SeparadorDeLineas(std::function<void(QByteArrayView)> linea, std::function<void()> demasiadoLarga,
                                     std::size_t maximo)
    : linea_(std::move(linea)), demasiadoLarga_(std::move(demasiadoLarga)), maximo_(maximo) {}

void SeparadorDeLineas::add(QByteArrayView bytes) {
  const char* p = bytes.data();
  const char* const fin = p + bytes.size();
  while (p < fin) {
    if (trasCR_) {
      trasCR_ = false;
      if (*p == '\n') {
        ++p;
        continue;
      }
    }
    const char* corte = p;
    while (corte < fin && *corte != '\n' && *corte != '\r') ++corte;
    const auto trozo = static_cast<std::size_t>(corte - p);
    if (!saltando_) {
      if (static_cast<std::size_t>(parcial_.size()) + trozo > maximo_) {
        saltando_ = true;
        parcial_.clear();
        parcial_.squeeze();
        demasiadoLarga_();
      } else if (corte < fin && parcial_.isEmpty()) {
        // A whole line inside this read: handed over without a copy.
        p = corte;
        trasCR_ = *p == '\r';
        ++p;
        linea_(QByteArrayView(corte - trozo, static_cast<qsizetype>(trozo)));
        continue;
      } else {
        parcial_.append(p, static_cast<qsizetype>(trozo));
      }
    }
    p = corte;
    if (p == fin) break;
    trasCR_ = *p == '\r';
    ++p;
    if (saltando_) {
      saltando_ = false;
      continue;
    }
    const QByteArray linea = std::move(parcial_);
    parcial_ = QByteArray();
    linea_(linea);
  }
}

}  // namespace varko::app
