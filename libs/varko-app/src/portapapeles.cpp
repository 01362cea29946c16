#include "varko/app/portapapeles.hpp"

#include <QClipboard>
#include <QGuiApplication>

namespace varko::app {

QString nombre(ResultadoPortapapeles r) {
  static const char* const n[] = {"enviado", "vacio", "demasiadoGrande", "fallo"};
  return QStringLiteral("ResultadoPortapapeles.") + QLatin1String(n[static_cast<int>(r)]);
}

PortapapelesSync::PortapapelesSync()
    : PortapapelesSync(
          [](std::function<void(bool, std::optional<QString>)> hecho) {
            auto* c = QGuiApplication::clipboard();
            if (c == nullptr) return hecho(false, std::nullopt);
            const QString t = c->text(QClipboard::Clipboard);
            hecho(true, t.isNull() ? std::nullopt : std::optional<QString>(t));
          },
          [](const QString& texto, std::function<void(bool)> hecho) {
            auto* c = QGuiApplication::clipboard();
            if (c == nullptr) return hecho(false);
            c->setText(texto, QClipboard::Clipboard);
            hecho(true);
          }) {}

PortapapelesSync::PortapapelesSync(Lector lector, Escritor escritor)
    : lector_(std::move(lector)), escritor_(std::move(escritor)) {}

void PortapapelesSync::enviar(const std::function<Enviado(const QString&)>& envio,
                              std::function<void(ResultadoPortapapeles)> hecho) const {
  lector_([envio, hecho = std::move(hecho)](bool ok, std::optional<QString> texto) {
    if (!ok) return hecho(ResultadoPortapapeles::fallo);
    if (!texto || texto->isEmpty()) return hecho(ResultadoPortapapeles::vacio);
    // UTF-8 length without building the bytes.
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < texto->size(); ++i) {
      const char16_t c = texto->at(i).unicode();
      if (c < 0x80) {
        bytes += 1;
      } else if (c < 0x800) {
        bytes += 2;
      } else if (QChar::isHighSurrogate(c) && i + 1 < texto->size() && QChar::isLowSurrogate(texto->at(i + 1).unicode())) {
        bytes += 4;
        ++i;
      } else {
        bytes += 3;
      }
      if (bytes > kMaxBytes) return hecho(ResultadoPortapapeles::demasiadoGrande);
    }
    hecho(envio(*texto) ? ResultadoPortapapeles::enviado : ResultadoPortapapeles::fallo);
  });
}

void PortapapelesSync::recibir(const QString& texto, std::function<void(bool)> hecho) const {
  if (texto.isEmpty()) return hecho(false);
  escritor_(texto, std::move(hecho));
}

}  // namespace varko::app
