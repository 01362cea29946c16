#include "varko/app/varko_video.hpp"

namespace varko::app {
namespace {

CanalDeVideo* canal_ = nullptr;
CanalDeVideo* conManejador_ = nullptr;  // the channel the callback handler is installed on
std::map<qint64, VarkoVideo*>& vivosMap() {
  static std::map<qint64, VarkoVideo*> m;
  return m;
}

QString textoDe(const FalloDeCanal& f) { return f.mensaje.isEmpty() ? f.codigo : f.mensaje; }

}  // namespace

void VarkoVideo::usarCanal(CanalDeVideo* canal) {
  canal_ = canal;
  if (canal == nullptr) conManejador_ = nullptr;
}

std::size_t VarkoVideo::vivos() { return vivosMap().size(); }

VarkoVideo::VarkoVideo(qint64 id) : id_(id) {}

VarkoVideo::~VarkoVideo() {
  *vivo_ = false;
  auto it = vivosMap().find(id_);
  if (it != vivosMap().end() && it->second == this) vivosMap().erase(it);
}

void VarkoVideo::manejar(const QString& metodo, const QVariantMap& args) {
  auto it = vivosMap().find(args.value(QStringLiteral("id")).toLongLong());
  if (it == vivosMap().end()) return;
  VarkoVideo* v = it->second;
  if (metodo == QLatin1String("size")) {
    bool okW = false;
    bool okH = false;
    const double w = args.value(QStringLiteral("w")).toDouble(&okW);
    const double h = args.value(QStringLiteral("h")).toDouble(&okH);
    if (!okW || !okH) return;
    v->tamano_ = QSizeF(w, h);
    emit v->tamanoCambiado();
    if (v->error_) {
      v->error_.reset();
      emit v->errorCambiado();
    }
  } else if (metodo == QLatin1String("error")) {
    const QVariant m = args.value(QStringLiteral("message"));
    v->error_ = m.typeId() == QMetaType::QString ? std::optional<QString>(m.toString()) : std::nullopt;
    emit v->errorCambiado();
  }
}

void VarkoVideo::crear(std::function<void(Result<std::shared_ptr<VarkoVideo>, VarkoVideoException>)> hecho) {
  if (canal_ == nullptr) {
    hecho(err(VarkoVideoException{QStringLiteral("vídeo no disponible en esta plataforma")}));
    return;
  }
  if (conManejador_ != canal_) {
    canal_->alLlamar(&VarkoVideo::manejar);
    conManejador_ = canal_;
  }
  canal_->invocar(QStringLiteral("create"), QVariant(), [hecho = std::move(hecho)](ResultadoDeCanal r) {
    if (std::holds_alternative<NoImplementado>(r)) {
      return hecho(err(VarkoVideoException{QStringLiteral("vídeo no disponible en esta plataforma")}));
    }
    if (const auto* f = std::get_if<FalloDeCanal>(&r)) return hecho(err(VarkoVideoException{textoDe(*f)}));
    const QVariant& v = std::get<QVariant>(r);
    if (!v.isValid() || v.isNull()) {
      return hecho(err(VarkoVideoException{QStringLiteral("el plugin no devolvió una textura")}));
    }
    std::shared_ptr<VarkoVideo> nuevo(new VarkoVideo(v.toLongLong()));
    vivosMap()[nuevo->id_] = nuevo.get();
    hecho(nuevo);
  });
}

void VarkoVideo::alimentar(const BytesDeCanal& unidad, qint64 ptsUs, bool clave) {
  if (cerrado_ || canal_ == nullptr) return;
  if (saltando_ && !clave) {
    ++descartados_;
    return;
  }
  if (enVuelo_ >= kEnVueloMax) {
    saltando_ = true;
    ++descartados_;
    return;
  }
  saltando_ = false;
  ++enVuelo_;
  QVariantMap args{{QStringLiteral("id"), id_},
                   {QStringLiteral("data"), QVariant::fromValue(unidad)},
                   {QStringLiteral("pts"), ptsUs}};
  canal_->invocar(QStringLiteral("feed"), args, [this, vivo = std::weak_ptr<bool>(vivo_)](ResultadoDeCanal r) {
    if (vivo.expired() || !*vivo.lock()) return;
    --enVuelo_;
    if (const auto* v = std::get_if<QVariant>(&r)) {
      if (v->isValid() && !v->isNull()) decodificados_ = v->toLongLong();
      return;
    }
    if (cerrado_) return;
    if (const auto* f = std::get_if<FalloDeCanal>(&r)) {
      error_ = textoDe(*f);
    } else {
      error_ = QStringLiteral("vídeo no disponible en esta plataforma");
    }
    emit errorCambiado();
  });
}

void VarkoVideo::miniatura(std::function<void(std::optional<QByteArray>)> hecho) {
  if (cerrado_ || canal_ == nullptr) return hecho(std::nullopt);
  canal_->invocar(QStringLiteral("snapshot"), QVariantMap{{QStringLiteral("id"), id_}, {QStringLiteral("width"), 480}},
                  [hecho = std::move(hecho)](ResultadoDeCanal r) {
                    const auto* v = std::get_if<QVariant>(&r);
                    if (v == nullptr || !v->isValid() || v->isNull()) return hecho(std::nullopt);
                    hecho(v->toByteArray());
                  });
}

void VarkoVideo::cerrar(std::function<void()> hecho) {
  if (cerrado_) {
    if (hecho) hecho();
    return;
  }
  cerrado_ = true;
  auto it = vivosMap().find(id_);
  if (it != vivosMap().end() && it->second == this) vivosMap().erase(it);
  if (canal_ == nullptr) {
    if (hecho) hecho();
    return;
  }
  canal_->invocar(QStringLiteral("dispose"), QVariantMap{{QStringLiteral("id"), id_}},
                  [hecho = std::move(hecho)](ResultadoDeCanal) {
                    if (hecho) hecho();
                  });
}

}  // namespace varko::app
