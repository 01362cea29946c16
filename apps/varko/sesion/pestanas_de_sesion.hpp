// The session tabs of the main window: a fixed home tab and one tab per
// remote session the user opened, with the phase each session screen reports
// back, and the keyboard shortcuts that move between tabs.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>

namespace varko::app::sesion {

enum class FasePestana { conectando, contrasena, activa, soloVer, cerrada, fallida };

// The short label and the colour of the state dot of a phase.
QString etiquetaDeFase(FasePestana f);
QString colorDeFase(FasePestana f);

class PestanaDeSesion : public QObject {
  Q_OBJECT
  Q_PROPERTY(int id READ id CONSTANT)
  Q_PROPERTY(QString nombre READ nombre NOTIFY cambio)
  Q_PROPERTY(qint64 displayId READ displayId CONSTANT)
  Q_PROPERTY(QString destino READ destino CONSTANT)
  Q_PROPERTY(QString displayIdFormateado READ displayIdFormateado CONSTANT)
  Q_PROPERTY(int fase READ faseEntera NOTIFY cambio)
  Q_PROPERTY(QString etiqueta READ etiqueta NOTIFY cambio)
  Q_PROPERTY(QString color READ color NOTIFY cambio)
  Q_PROPERTY(bool terminada READ terminada NOTIFY cambio)
  Q_PROPERTY(QString descripcion READ descripcion NOTIFY cambio)
  Q_PROPERTY(bool envioEnCurso READ envioEnCurso NOTIFY cambio)
  Q_PROPERTY(bool retirada READ retirada NOTIFY cambio)
  Q_PROPERTY(bool tomaTeclado READ tomaTeclado WRITE setTomaTeclado NOTIFY cambio)

 public:
  PestanaDeSesion(int id, QString nombre, std::int64_t displayId, QObject* parent);

  int id() const { return id_; }
  const QString& nombre() const { return nombre_; }
  std::int64_t displayId() const { return displayId_; }
  FasePestana fase() const { return fase_; }
  int faseEntera() const { return static_cast<int>(fase_); }
  QString etiqueta() const { return etiquetaDeFase(fase_); }
  QString color() const { return colorDeFase(fase_); }
  bool terminada() const { return fase_ == FasePestana::cerrada || fase_ == FasePestana::fallida; }
  const std::optional<QString>& motivo() const { return motivo_; }
  bool envioEnCurso() const { return envioEnCurso_; }
  bool retirada() const { return retirada_; }
  bool tomaTeclado() const { return tomaTeclado_; }
  void setTomaTeclado(bool v);

  // The phase's label, and ": " with the reason when there is one.
  QString descripcion() const;
  // The display ID as nine decimal digits: the target of the connect command.
  QString destino() const;
  QString displayIdFormateado() const;

  // Ignored once retired or when nothing changes.
  void informar(FasePestana fase, std::optional<QString> motivo = std::nullopt, bool envioEnCurso = false);
  Q_INVOKABLE void informarFase(int fase, const QString& motivo, bool envioEnCurso);

 signals:
  void cambio();

 private:
  friend class Pestanas;
  void renombrar(const QString& nombre);
  void retirar();

  int id_;
  QString nombre_;
  std::int64_t displayId_;
  FasePestana fase_ = FasePestana::conectando;
  std::optional<QString> motivo_;
  bool envioEnCurso_ = false;
  bool retirada_ = false;
  bool tomaTeclado_ = false;
};

// The model of the bar. Its rows are the session tabs in bar order; the role
// "pestana" gives the tab object.
class Pestanas : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int cuantas READ cuantas NOTIFY cambio)
  Q_PROPERTY(int indice READ indice NOTIFY cambio)
  Q_PROPERTY(varko::app::sesion::PestanaDeSesion* actual READ actual NOTIFY cambio)

 public:
  enum Rol { PestanaRol = Qt::UserRole + 1, IdRol };
  explicit Pestanas(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(lista_.size()); }
  QVariant data(const QModelIndex& i, int rol) const override;
  QHash<int, QByteArray> roleNames() const override;

  int cuantas() const { return static_cast<int>(lista_.size()); }
  QList<PestanaDeSesion*> sesiones() const { return lista_; }
  PestanaDeSesion* actual() const { return actual_; }
  // 0 for home, k for the k-th session tab.
  int indice() const;

  Q_INVOKABLE varko::app::sesion::PestanaDeSesion* abrir(const QString& nombre, qint64 displayId);
  Q_INVOKABLE varko::app::sesion::PestanaDeSesion* deEquipo(qint64 displayId) const;
  Q_INVOKABLE varko::app::sesion::PestanaDeSesion* en(int fila) const;
  Q_INVOKABLE void enfocar(varko::app::sesion::PestanaDeSesion* p);
  Q_INVOKABLE void irA(int posicion);
  Q_INVOKABLE void avanzar(int delta);
  Q_INVOKABLE void cerrar(varko::app::sesion::PestanaDeSesion* p);
  Q_INVOKABLE void renombrar(qint64 displayId, const QString& nombre);
  // The display ID a quick-connect text stands for, or 0.
  Q_INVOKABLE qint64 parsearId(const QString& texto) const;

 signals:
  void cambio();

 private:
  QList<PestanaDeSesion*> lista_;
  PestanaDeSesion* actual_ = nullptr;
  int contador_ = 0;
};

struct AtajoDePestana {
  enum Tipo { siguiente, anterior, ir, cerrar } tipo;
  int posicion = 0;  // for `ir`: 0..8
  bool operator==(const AtajoDePestana&) const = default;
};

// The tab shortcut that a key with this modifier state forms, if any. `meta`
// is the Command key (Super on a PC keyboard); `tecla` is Qt's logical key.
std::optional<AtajoDePestana> atajoDePestana(bool alt, bool control, bool meta, bool shift, int tecla,
                                             bool tomaTeclado);

}  // namespace varko::app::sesion
