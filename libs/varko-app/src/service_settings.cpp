#include "varko/app/service_settings.hpp"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "varko/base/test_hooks.hpp"

namespace varko::app {

Result<AjustesDelServicio, SessionException> ajustesDeArchivo(const QString& ruta) {
  QFile f(ruta);
  const auto falla = [&](const QString& por) {
    return err(SessionException{QStringLiteral("VK_TEST_SERVICE: ") + ruta + QStringLiteral(": ") + por});
  };
  if (!f.open(QIODevice::ReadOnly)) return falla(f.errorString());
  if (f.size() > 1024 * 1024) return falla(QStringLiteral("demasiado grande"));
  const auto doc = QJsonDocument::fromJson(f.readAll());
  if (!doc.isObject()) return falla(QStringLiteral("no es un objeto JSON"));
  const auto o = doc.object();
  AjustesDelServicio a;
  for (auto [clave, destino] : {std::pair{"api", &a.api}, std::pair{"signal", &a.signal}, std::pair{"sig", &a.sig}}) {
    const auto v = o.value(QLatin1String(clave));
    if (!v.isString() || v.toString().isEmpty()) return falla(QStringLiteral("falta ") + QLatin1String(clave));
    *destino = v.toString();
  }
  for (auto [clave, destino] : {std::pair{"root", &a.root}, std::pair{"pins", &a.pins}, std::pair{"ca_file", &a.caFile}}) {
    const auto v = o.value(QLatin1String(clave));
    if (v.isString() && !v.toString().isEmpty()) *destino = v.toString();
  }
  return a;
}

Result<AjustesDelServicio, SessionException> ajustesDelServicio() {
#ifdef VARKO_TEST_HOOKS
  const QString info = qEnvironmentVariable("VK_TEST_SERVICE").trimmed();
  if (!info.isEmpty()) return ajustesDeArchivo(info);
#else
  if (auto refused = refused_test_hook({"VK_TEST_SERVICE"})) {
    return err(SessionException{QString::fromStdString(refused->text)});
  }
#endif
  return AjustesDelServicio{QStringLiteral(VARKO_SERVICE_API), QStringLiteral(VARKO_SERVICE_SIGNAL),
                            QStringLiteral(VARKO_SERVICE_SIG), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace varko::app
