#include "pestanas_de_sesion.hpp"

#include "varko/app/api_models.hpp"

namespace varko::app::sesion {

QString etiquetaDeFase(FasePestana f) {
  switch (f) {
    case FasePestana::conectando: return QStringLiteral("Conectando…");
    case FasePestana::contrasena: return QStringLiteral("Contraseña");
    case FasePestana::activa: return QStringLiteral("Activa");
    case FasePestana::soloVer: return QStringLiteral("Sólo ver");
    case FasePestana::cerrada: return QStringLiteral("Cerrada");
    case FasePestana::fallida: return QStringLiteral("No se abrió");
  }
  return {};
}

QString colorDeFase(FasePestana f) {
  switch (f) {
    case FasePestana::conectando:
    case FasePestana::contrasena: return QStringLiteral("#D97706");
    case FasePestana::activa: return QStringLiteral("#059669");
    case FasePestana::soloVer: return QStringLiteral("#868E96");
    case FasePestana::cerrada:
    case FasePestana::fallida: return QStringLiteral("#DC2626");
  }
  return {};
}

PestanaDeSesion::PestanaDeSesion(int id, QString nombre, std::int64_t displayId, QObject* parent)
    : QObject(parent), id_(id), nombre_(std::move(nombre)), displayId_(displayId) {}

void PestanaDeSesion::setTomaTeclado(bool v) {
  if (tomaTeclado_ == v) return;
  tomaTeclado_ = v;
  emit cambio();
}

QString PestanaDeSesion::descripcion() const {
  return motivo_ ? etiqueta() + QStringLiteral(": ") + *motivo_ : etiqueta();
}

QString PestanaDeSesion::destino() const { return QStringLiteral("%1").arg(displayId_, 9, 10, QLatin1Char('0')); }

QString PestanaDeSesion::displayIdFormateado() const { return formatearDisplayId(displayId_); }

void PestanaDeSesion::informar(FasePestana fase, std::optional<QString> motivo, bool envioEnCurso) {
  if (retirada_) return;
  if (fase == fase_ && motivo == motivo_ && envioEnCurso == envioEnCurso_) return;
  fase_ = fase;
  motivo_ = std::move(motivo);
  envioEnCurso_ = envioEnCurso;
  emit cambio();
}

void PestanaDeSesion::informarFase(int fase, const QString& motivo, bool envioEnCurso) {
  if (fase < 0 || fase > static_cast<int>(FasePestana::fallida)) return;
  informar(static_cast<FasePestana>(fase), motivo.isEmpty() ? std::nullopt : std::optional(motivo), envioEnCurso);
}

void PestanaDeSesion::renombrar(const QString& nombre) {
  nombre_ = nombre;
  emit cambio();
}

void PestanaDeSesion::retirar() {
  retirada_ = true;
  tomaTeclado_ = false;
  emit cambio();
}

QVariant Pestanas::data(const QModelIndex& i, int rol) const {
  if (!i.isValid() || i.row() >= cuantas()) return {};
  auto* p = lista_[i.row()];
  if (rol == PestanaRol) return QVariant::fromValue(p);
  if (rol == IdRol) return p->id();
  return {};
}

QHash<int, QByteArray> Pestanas::roleNames() const { return {{PestanaRol, "pestana"}, {IdRol, "idPestana"}}; }

int Pestanas::indice() const { return actual_ ? static_cast<int>(lista_.indexOf(actual_)) + 1 : 0; }

PestanaDeSesion* Pestanas::deEquipo(qint64 displayId) const {
  for (auto* p : lista_)
    if (p->displayId() == displayId) return p;
  return nullptr;
}

PestanaDeSesion* Pestanas::en(int fila) const { return fila >= 0 && fila < cuantas() ? lista_[fila] : nullptr; }

PestanaDeSesion* Pestanas::abrir(const QString& nombre, qint64 displayId) {
  auto* viva = deEquipo(displayId);
  if (viva && !viva->terminada()) {
    enfocar(viva);
    return viva;
  }
  auto* nueva = new PestanaDeSesion(++contador_, nombre, displayId, this);
  if (viva) {
    const int fila = static_cast<int>(lista_.indexOf(viva));
    lista_[fila] = nueva;
    viva->retirar();
    emit dataChanged(index(fila), index(fila));
    viva->deleteLater();
  } else {
    beginInsertRows({}, cuantas(), cuantas());
    lista_.append(nueva);
    endInsertRows();
  }
  actual_ = nueva;
  emit cambio();
  return nueva;
}

void Pestanas::enfocar(PestanaDeSesion* p) {
  if (p && !lista_.contains(p)) return;
  if (p == actual_) return;
  actual_ = p;
  emit cambio();
}

void Pestanas::irA(int posicion) {
  if (posicion < 0 || posicion > cuantas()) return;
  enfocar(posicion == 0 ? nullptr : lista_[posicion - 1]);
}

void Pestanas::avanzar(int delta) {
  const int n = cuantas() + 1;
  irA(((indice() + delta) % n + n) % n);
}

void Pestanas::cerrar(PestanaDeSesion* p) {
  const int fila = p ? static_cast<int>(lista_.indexOf(p)) : -1;
  if (fila < 0) return;
  beginRemoveRows({}, fila, fila);
  lista_.removeAt(fila);
  endRemoveRows();
  p->retirar();
  if (actual_ == p) actual_ = nullptr;
  emit cambio();
  p->deleteLater();
}

void Pestanas::renombrar(qint64 displayId, const QString& nombre) {
  bool alguna = false;
  for (auto* p : lista_) {
    if (p->displayId() != displayId || p->nombre() == nombre) continue;
    p->renombrar(nombre);
    alguna = true;
  }
  if (alguna) emit cambio();
}

qint64 Pestanas::parsearId(const QString& texto) const { return parsearDisplayId(texto).value_or(0); }

std::optional<AtajoDePestana> atajoDePestana(bool alt, bool control, bool meta, bool shift, int tecla,
                                             bool tomaTeclado) {
  if (control && alt && shift && !meta) {
    if (tecla == Qt::Key_Right) return AtajoDePestana{AtajoDePestana::siguiente};
    if (tecla == Qt::Key_Left) return AtajoDePestana{AtajoDePestana::anterior};
  }
  if (tomaTeclado) return std::nullopt;
  if (control && !alt && !meta) {
    if (tecla == Qt::Key_Backtab || (tecla == Qt::Key_Tab && shift)) return AtajoDePestana{AtajoDePestana::anterior};
    if (tecla == Qt::Key_Tab) return AtajoDePestana{AtajoDePestana::siguiente};
  }
  if (control != meta && !alt && !shift) {
    if (tecla == Qt::Key_W) return AtajoDePestana{AtajoDePestana::cerrar};
    if (tecla >= Qt::Key_1 && tecla <= Qt::Key_9) return AtajoDePestana{AtajoDePestana::ir, tecla - Qt::Key_1};
  }
  return std::nullopt;
}

}  // namespace varko::app::sesion
