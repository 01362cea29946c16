// A session channel that records what the screen sends.
#pragma once

#include <QStringList>

#include "varko/app/session_client.hpp"

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace varko::app::sesion::testing {

class CanalDePrueba : public CanalDeSesion {
 public:
  const QString& id() const override { return id_; }
  bool cerrada() const override { return cerrada_; }
  Enviado enviarBoton(int b, bool d) override { return anotar(QStringLiteral("boton %1 %2").arg(b).arg(d)); }
  Enviado enviarTecla(int u, const QString& k, bool d, int m) override {
    return anotar(QStringLiteral("tecla %1 %2 %3 %4").arg(u).arg(k).arg(d).arg(m));
  }
  Enviado enviarRueda(int dx, int dy) override { return anotar(QStringLiteral("rueda %1 %2").arg(dx).arg(dy)); }
  Enviado enviarRaton(int m, int x, int y) override { return anotar(QStringLiteral("raton %1 %2 %3").arg(m).arg(x).arg(y)); }
  Enviado enviarSas() override { return anotar(QStringLiteral("sas")); }
  Enviado enviarPortapapeles(const QString& t) override { return anotar(QStringLiteral("portapapeles ") + t); }
  Enviado seleccionarMonitor(int m) override { return anotar(QStringLiteral("monitor %1").arg(m)); }
  Enviado enviarContrasena(const SecretBytes& p) override {
    return anotar(QStringLiteral("contrasena ") + QString::fromUtf8(p.view().data(), static_cast<qsizetype>(p.size())));
  }
  Enviado enviarArchivo(const QString& i, const QString& r) override { return anotar(QStringLiteral("archivo %1 %2").arg(i, r)); }
  Enviado cancelarArchivo(const QString& i) override { return anotar(QStringLiteral("cancelar ") + i); }
  void cerrar() override {
    if (!cerrada_) ++cierres;
    cerrada_ = true;
  }

  void estado(const QString& t) { emit evento(StateEvent{id_, t}); }

  QStringList enviados;
  int cierres = 0;
  bool falla = false;

 private:
  Enviado anotar(const QString& s) {
    if (falla) return err(SessionException{QStringLiteral("el puente se cerró")});
    enviados << s;
    return {};
  }
  QString id_ = QStringLiteral("s1");
  bool cerrada_ = false;
};

}  // namespace varko::app::sesion::testing
