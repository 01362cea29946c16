#include "varko/app/this_computer.hpp"

#include <QRegularExpression>

#include <algorithm>

namespace varko::app {
namespace {

constexpr qint64 kPlazoPorDefecto = 60;  // seconds to answer a request without a time-out
constexpr std::size_t kMaxContrasena = 256;  // bytes of UTF-8 the sidecar takes

template <class V>
V* buscar(std::vector<std::pair<QString, V>>& m, const QString& k) {
  for (auto& [clave, v] : m) {
    if (clave == k) return &v;
  }
  return nullptr;
}

template <class V>
void quitar(std::vector<std::pair<QString, V>>& m, const QString& k) {
  m.erase(std::remove_if(m.begin(), m.end(), [&](const auto& p) { return p.first == k; }), m.end());
}

// The first token `nombre`=value at the start of the text or after white space.
std::optional<QString> token(const QString& texto, const QString& nombre) {
  const QRegularExpression re(QStringLiteral("(?:^|\\s)") + QRegularExpression::escape(nombre) +
                              QStringLiteral("=(\\S+)"));
  const auto m = re.match(texto);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1);
}

QString duracion(qint64 s) {
  if (s < 120) return QString::number(s) + QStringLiteral(" s");
  return QString::number((s + 59) / 60) + QStringLiteral(" min");
}

}  // namespace

qint64 PeticionEntrante::quedan(const QDateTime& ahora) const {
  const qint64 ms = ahora.msecsTo(plazo);
  if (ms <= 0) return 0;
  return (ms + 999) / 1000;
}

std::optional<QString> validarContrasenaDeAcceso(const SecretBytes& password, const SecretBytes& repeticion) {
  const auto puntos = std::count_if(password.bytes().begin(), password.bytes().end(),
                                    [](std::uint8_t b) { return (b & 0xC0) != 0x80; });
  if (puntos < 8) return QStringLiteral("Usa al menos 8 caracteres.");
  if (password.size() > kMaxContrasena) return QStringLiteral("La contraseña no puede pasar de 256 bytes.");
  if (!(password == repeticion)) return QStringLiteral("Las dos contraseñas no coinciden.");
  return std::nullopt;
}

std::optional<QString> intencionDe(const QString& estado) { return token(estado, QStringLiteral("intent")); }

std::optional<PeticionDeContrasena> PeticionDeContrasena::deEstado(const QString& estado) {
  if (!estado.startsWith(QStringLiteral("contraseña"))) return std::nullopt;
  PeticionDeContrasena p;
  p.resultado = token(estado, QStringLiteral("resultado"));
  if (auto e = token(estado, QStringLiteral("espera"))) {
    bool ok = false;
    const qint64 n = e->toLongLong(&ok);
    if (ok) p.espera = n;
  }
  return p;
}

std::optional<QString> PeticionDeContrasena::mensaje() const {
  if (!resultado) return std::nullopt;
  const QString& r = *resultado;
  if (r == QLatin1String("bad")) {
    if (espera < 1) return QStringLiteral("Contraseña incorrecta.");
    return QStringLiteral("Contraseña incorrecta. Espera ") + duracion(espera) +
           QStringLiteral(" antes de volver a intentarlo.");
  }
  if (r == QLatin1String("backoff")) {
    return QStringLiteral("Demasiado pronto: espera ") + duracion(espera) +
           QStringLiteral(" antes de volver a intentarlo.");
  }
  if (r == QLatin1String("locked")) {
    return QStringLiteral("Acceso bloqueado por demasiados intentos fallidos. Vuelve a intentarlo en ") +
           duracion(espera) + '.';
  }
  if (r == QLatin1String("unavailable")) return QStringLiteral("Este equipo no tiene contraseña de acceso configurada.");
  return QStringLiteral("El equipo no aceptó la contraseña (") + r + QStringLiteral(").");
}

EsteEquipo::EsteEquipo(PuenteDeSesion* puente, Reloj reloj, QObject* parent)
    : QObject(parent), puente_(puente), reloj_(reloj ? std::move(reloj) : Reloj([] { return QDateTime::currentDateTime(); })) {
  suscripcion_ = connect(puente, &PuenteDeSesion::aviso, this, &EsteEquipo::aplicar);
}

EsteEquipo::~EsteEquipo() { dispose(); }

QList<PeticionEntrante> EsteEquipo::peticiones() const {
  QList<PeticionEntrante> out;
  for (const auto& [k, v] : peticiones_) out.push_back(v);
  return out;
}

QList<SesionEntrante> EsteEquipo::conectados() const {
  QList<SesionEntrante> out;
  for (const auto& [k, v] : conectados_) out.push_back(v);
  return out;
}

void EsteEquipo::aplicar(const AvisoLocal& aviso) {
  if (const auto* f = std::get_if<AvisoFallo>(&aviso)) {
    fallo_ = f->texto;
    estado_.reset();
    peticiones_.clear();
    conectados_.clear();
    ocupado_ = false;
  } else if (std::holds_alternative<AvisoArrancando>(aviso)) {
    fallo_.reset();
  } else if (const auto* a = std::get_if<AvisoAgente>(&aviso)) {
    agente_ = a->estado;
    configurable_ = a->configurable;
    agenteConocido_ = true;
    for (auto it = cortes_.begin(); it != cortes_.end();) {
      const bool sigue = agente_ && std::any_of(agente_->sessions.begin(), agente_->sessions.end(),
                                                [&](const ConectadoAlAgente& c) { return c.sid == it->first; });
      it = sigue ? std::next(it) : cortes_.erase(it);
    }
  } else if (const auto* r = std::get_if<AvisoAcceso>(&aviso)) {
    ocupado_ = false;
    resultado_ = r->resultado;
  } else if (const auto* e = std::get_if<AvisoEntrante>(&aviso)) {
    aplicarEntrante(e->sesion);
  } else if (const auto* d = std::get_if<AvisoEstado>(&aviso)) {
    estado_ = d->estado;
    fallo_.reset();
  }
  emit cambiado();
}

void EsteEquipo::aplicarEntrante(const SesionEntrante& s) {
  switch (s.phase) {
    case FaseEntrante::pidiendo:
      if (buscar(peticiones_, s.session) == nullptr) {
        const qint64 segundos = s.timeoutS.value_or(kPlazoPorDefecto);
        peticiones_.emplace_back(s.session, PeticionEntrante{s, reloj_().addSecs(segundos)});
      }
      break;
    case FaseEntrante::estableciendo:
    case FaseEntrante::activa:
      quitar(peticiones_, s.session);
      if (auto* c = buscar(conectados_, s.session)) {
        *c = s;
      } else {
        conectados_.emplace_back(s.session, s);
      }
      break;
    case FaseEntrante::cerrada:
      quitar(peticiones_, s.session);
      quitar(conectados_, s.session);
      break;
  }
}

void EsteEquipo::responder(const QString& sesion, RespuestaEntrante respuesta) {
  const auto* p = buscar(peticiones_, sesion);
  if (p == nullptr || !puente_) return;
  const QString& pedido = p->sesion.requested;
  if (respuesta == RespuestaEntrante::controlTotal && pedido != QLatin1String("control") &&
      pedido != QLatin1String("file")) {
    respuesta = RespuestaEntrante::soloVer;
  }
  puente_->responderEntrante(sesion, respuesta);
}

void EsteEquipo::desconectar(const QString& sesion) {
  if (puente_) puente_->terminarEntrante(sesion);
}

void EsteEquipo::desconectarDelAgente(const QString& sid) {
  if (!agenteConocido_ || cortes_.count(sid) != 0 || publicando_.count(sid) != 0 || !puente_) return;
  publicando_.insert(sid);
  // The mark is set once the request is published; a failed write leaves the
  // row as it was.
  std::weak_ptr<bool> vivo = vivo_;
  puente_->cortarEnElAgente(sid, [this, vivo, sid](bool publicada) {
    if (vivo.expired()) return;
    publicando_.erase(sid);
    if (!publicada || cortes_.count(sid) != 0) return;
    auto t = std::make_unique<QTimer>();
    t->setSingleShot(true);
    connect(t.get(), &QTimer::timeout, this, [this, sid] {
      // Destroying the timer inside its own signal is deferred.
      auto it = cortes_.find(sid);
      if (it == cortes_.end()) return;
      it->second.release()->deleteLater();
      cortes_.erase(it);
      emit cambiado();
    });
    t->start(plazoDeCorte);
    cortes_[sid] = std::move(t);
    emit cambiado();
  });
}

template <class F>
void EsteEquipo::ordenDeAcceso(F f) {
  if (ocupado_ || !estado_ || !puente_) return;
  ocupado_ = true;
  resultado_.reset();
  emit cambiado();
  f(*puente_);
}

void EsteEquipo::fijarAcceso(const SecretBytes& password) {
  ordenDeAcceso([&](PuenteDeSesion& p) { p.fijarAcceso(password); });
}
void EsteEquipo::quitarAcceso() {
  ordenDeAcceso([](PuenteDeSesion& p) { p.quitarAcceso(); });
}
void EsteEquipo::modoDeAcceso(bool soloVer) {
  ordenDeAcceso([soloVer](PuenteDeSesion& p) { p.modoDeAcceso(soloVer); });
}
void EsteEquipo::permitirConexiones(bool allow) {
  if (puente_) puente_->permitirConexiones(allow);
}
void EsteEquipo::pedirControl() {
  if (puente_) puente_->pedirControl();
}
void EsteEquipo::reintentar() {
  if (puente_) puente_->reintentar();
}
void EsteEquipo::configurarAgente() {
  if (puente_) puente_->configurarAgente();
}

void EsteEquipo::dispose() {
  disconnect(suscripcion_);
  cortes_.clear();
  publicando_.clear();
  *vivo_ = false;
  vivo_ = std::make_shared<bool>(false);
}

}  // namespace varko::app
