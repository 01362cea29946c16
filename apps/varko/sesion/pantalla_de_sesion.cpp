#include "pantalla_de_sesion.hpp"

#include <QRegularExpression>

#include "varko/app/entrada.hpp"
#include "varko/app/session_bridge.hpp"

namespace varko::app::sesion {
namespace {

std::optional<QString> token(const QString& t, const QString& nombre) {
  static const QRegularExpression blancos(QStringLiteral("\\s+"));
  for (const auto& parte : t.split(blancos, Qt::SkipEmptyParts))
    if (parte.startsWith(nombre) && parte.size() > nombre.size()) return parte.mid(nombre.size());
  return std::nullopt;
}

}  // namespace

QString motivoDeCierre(const std::optional<QString>& v) {
  if (!v) return QStringLiteral("sin motivo");
  if (v->startsWith(QLatin1String("Rejected"))) return QStringLiteral("el equipo no aceptó la conexión");
  if (v->startsWith(QLatin1String("PeerClosed"))) return QStringLiteral("el equipo cerró la sesión");
  if (v->startsWith(QLatin1String("Local"))) return QStringLiteral("cerrada desde aquí");
  if (v->startsWith(QLatin1String("Duration"))) return QStringLiteral("se alcanzó la duración máxima de la sesión");
  return *v;
}

QString describirEstado(const QString& t) {
  if (t.startsWith(QLatin1String("activa"))) {
    QString s = QStringLiteral("Conectado");
    if (auto ruta = token(t, QStringLiteral("ruta="))) {
      const QString r = *ruta == QLatin1String("Direct")  ? QStringLiteral("directa")
                        : *ruta == QLatin1String("Relay") ? QStringLiteral("por relay")
                                                          : *ruta;
      s += QStringLiteral(" · ruta ") + r;
    }
    if (intencionDe(t) == QStringLiteral("view")) s = QStringLiteral("Sólo ver: el equipo no te dio control · ") + s;
    return s;
  }
  if (t.startsWith(QLatin1String("estableciendo"))) return QStringLiteral("Estableciendo conexión…");
  if (t.startsWith(QStringLiteral("contraseña"))) return QStringLiteral("El equipo pide contraseña de acceso");
  if (t.startsWith(QLatin1String("cerrada")))
    return QStringLiteral("Sesión cerrada (") + motivoDeCierre(token(t, QStringLiteral("motivo="))) +
           QStringLiteral(")");
  return t;
}

QString idEspaciado(const QString& d) {
  QString s;
  for (qsizetype i = 0; i < d.size(); ++i) {
    if (i > 0 && (d.size() - i) % 3 == 0) s += QLatin1Char(' ');
    s += d[i];
  }
  return s;
}

PantallaDeSesion::PantallaDeSesion(Pestanas* pestanas, PestanaDeSesion* pestana, QObject* parent)
    : QObject(parent), pestanas_(pestanas), pestana_(pestana) {}

PantallaDeSesion::~PantallaDeSesion() {
  *vivo_ = false;
  if (pestana_) pestana_->setTomaTeclado(false);
  cerrar();
}

PantallaDeSesion::Abridor PantallaDeSesion::sobreElPuente(PuenteDeSesion* puente) {
  QPointer<PuenteDeSesion> p(puente);
  return [p](const QString& destino, std::function<void(Abierto)> hecho) {
    if (p.isNull()) return hecho(err(QStringLiteral("El puente de sesión no está disponible")));
    if (p->cliente() == nullptr) return hecho(err(QStringLiteral("el puente no se ha arrancado")));
    p->listo([destino, hecho](ClienteListo c) {
      if (!c) return hecho(err(c.error().mensaje));
      if (c.value().isNull()) return hecho(err(QStringLiteral("El puente de sesión se cerró")));
      auto s = c.value()->abrirSesion(destino);
      if (!s) return hecho(err(s.error().mensaje));
      hecho(Canal(std::move(s).value()));
    });
  };
}

void PantallaDeSesion::poner(const std::function<void()>& c) {
  if (cerrada_) return;
  c();
  emit cambio();
  informar();
}

void PantallaDeSesion::iniciar(const Abridor& abridor, std::optional<QString> sinVideo) {
  poner([&] {
    sinVideo_ = sinVideo ? std::optional(QStringLiteral("Sin vídeo: ") + *sinVideo) : std::nullopt;
    estado_ = QStringLiteral("Iniciando sesión…");
  });
  if (!pestana_ || !abridor) {
    poner([&] { fallo_ = QStringLiteral("El puente de sesión no está disponible"); });
    return;
  }
  std::weak_ptr<bool> vivo = vivo_;
  try {
    abridor(pestana_->destino(), [this, vivo](Abierto a) {
      if (vivo.expired() || cerrada_) {
        if (a) a.value()->cerrar();
        return;
      }
      if (!a || !a.value()) {
        // Whatever went wrong, the screen leaves the opening texts.
        const QString texto = a ? QStringLiteral("El puente de sesión se cerró") : a.error();
        poner([&] { fallo_ = texto.isEmpty() ? QStringLiteral("No se pudo abrir la sesión") : texto; });
        return;
      }
      canal_ = std::move(a).value();
      connect(canal_.get(), &CanalDeSesion::evento, this, &PantallaDeSesion::alEvento);
      connect(canal_.get(), &CanalDeSesion::terminado, this, &PantallaDeSesion::alCerrarseElPuente);
      poner([&] { estado_ = QStringLiteral("Conectando…"); });
    });
  } catch (const std::exception& e) {
    poner([&] { fallo_ = QString::fromUtf8(e.what()); });
  }
}

QString PantallaDeSesion::avisoVisible() const {
  if (aviso_) return *aviso_;
  if (sinVideo_) return *sinVideo_;
  return {};
}

QString PantallaDeSesion::mensajeDeContrasena() const {
  return peticion_ ? peticion_->mensaje().value_or(QString()) : QString();
}

void PantallaDeSesion::setEnVista(bool v) {
  if (enVista_ == v) return;
  poner([&] { enVista_ = v; });
  if (v && pendiente_ && !cerrada_) {
    auto r = *pendiente_;
    pendiente_.reset();
    pedirContrasena(r);
  }
}

void PantallaDeSesion::setEnfocada(bool v) {
  if (enfocada_ == v) return;
  poner([&] { enfocada_ = v; });
}

void PantallaDeSesion::alEvento(const SessionEvent& e) {
  if (cerrada_) return;
  if (const auto* s = std::get_if<StateEvent>(&e)) {
    if (!s->session) return;
    aplicarEstado(s->state);
    if (auto r = PeticionDeContrasena::deEstado(s->state)) pedirContrasena(*r);
  } else if (const auto* er = std::get_if<ErrorEvent>(&e)) {
    const QString t = er->texto();
    poner([&] {
      if (tieneEstado_) aviso_ = t;
      else fallo_ = t;
    });
  }
}

void PantallaDeSesion::aplicarEstado(const QString& t) {
  poner([&] {
    tieneEstado_ = true;
    activa_ = t.startsWith(QLatin1String("activa"));
    soloVer_ = activa_ && intencionDe(t) == QStringLiteral("view");
    pideContrasena_ = t.startsWith(QStringLiteral("contraseña"));
    if (t.startsWith(QLatin1String("cerrada"))) motivo_ = motivoDeCierre(token(t, QStringLiteral("motivo=")));
    if (activa_) sas_ = varko::app::admiteSas(t);
    estado_ = describirEstado(t);
    if (activa_) aviso_.reset();
  });
}

void PantallaDeSesion::pedirContrasena(const PeticionDeContrasena& r) {
  if (preguntaAbierta_ || cerrada_) return;
  if (!enVista_) {
    pendiente_ = r;
    return;
  }
  poner([&] {
    peticion_ = r;
    preguntaAbierta_ = true;
  });
}

void PantallaDeSesion::responderContrasena(const QString& password) {
  if (!preguntaAbierta_ || cerrada_) return;
  poner([&] { preguntaAbierta_ = false; });
  if (!canal_) return terminar();
  const QByteArray utf8 = password.toUtf8();
  (void)canal_->enviarContrasena(SecretBytes(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size()))));
  poner([&] { estado_ = QStringLiteral("Comprobando la contraseña…"); });
}

void PantallaDeSesion::cancelarContrasena() {
  if (!preguntaAbierta_ || cerrada_) return;
  poner([&] { preguntaAbierta_ = false; });
  terminar();
}

void PantallaDeSesion::alCerrarseElPuente() {
  if (cerrada_) return;
  poner([&] {
    activa_ = false;
    soloVer_ = false;
    preguntaAbierta_ = false;
    if (fallo_ || motivo_) return;
    // A session that had a state ended; one that never had one did not open.
    if (tieneEstado_) motivo_ = QStringLiteral("El puente de sesión se cerró");
    else fallo_ = QStringLiteral("El puente de sesión se cerró");
  });
}

void PantallaDeSesion::terminar() {
  if (pestana_) emit pideCierre(pestana_);
}

void PantallaDeSesion::reconectar() {
  if (pestanas_ && pestana_) pestanas_->abrir(pestana_->nombre(), pestana_->displayId());
}

void PantallaDeSesion::cerrar() {
  if (cerrada_) return;
  cerrada_ = true;
  if (auto c = std::move(canal_)) {
    disconnect(c.get(), nullptr, this, nullptr);
    c->cerrar();
  }
}

void PantallaDeSesion::informar() {
  if (!pestana_) return;
  pestana_->setTomaTeclado(enfocada_ && activa_ && !soloVer_ && enVista_);
  if (fallo_) pestana_->informar(FasePestana::fallida, fallo_);
  else if (motivo_) pestana_->informar(FasePestana::cerrada, motivo_);
  else if (activa_) pestana_->informar(soloVer_ ? FasePestana::soloVer : FasePestana::activa);
  else if (pideContrasena_) pestana_->informar(FasePestana::contrasena);
  else pestana_->informar(FasePestana::conectando);
}

}  // namespace varko::app::sesion
