#include "plugin.hpp"

#include <QMetaObject>
#include <QThreadPool>

#include <spdlog/spdlog.h>

#include <pthread.h>

namespace varko::app {

namespace {

VarkoVideoPlugin* g_plugin = nullptr;

constexpr int kAnchoMiniatura = 480;

// A channel argument as a 64-bit integer, when it is one.
std::optional<qint64> entero(const QVariantMap& m, const char* key) {
  const QVariant v = m.value(QString::fromLatin1(key));
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Long:
      return v.toLongLong();
    default:
      return std::nullopt;
  }
}

std::optional<BytesDeCanal> bytes(const QVariantMap& m) {
  const QVariant v = m.value(QStringLiteral("data"));
  if (v.typeId() == QMetaType::QByteArray) {
    auto d = std::make_shared<const QByteArray>(v.toByteArray());
    return BytesDeCanal{d, 0, d->size()};
  }
  if (v.canConvert<BytesDeCanal>() && v.userType() == qMetaTypeId<BytesDeCanal>()) {
    BytesDeCanal b = v.value<BytesDeCanal>();
    if (b.datos && b.inicio >= 0 && b.largo >= 0 && b.inicio + b.largo <= b.datos->size()) return b;
  }
  return std::nullopt;
}

}  // namespace

// ---- TexturaVideo ----

TexturaVideo::TexturaVideo(qint64 id, VarkoVideoPlugin* plugin) : id_(id), plugin_(plugin) {}

TexturaVideo::~TexturaVideo() {
  {
    std::lock_guard lock(cerrojo_);
    cerrada_ = true;
    pendientes_.clear();
  }
  hay_trabajo_.notify_all();
  if (hilo_.joinable()) hilo_.join();
}

void TexturaVideo::arrancar() {
  hilo_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "varko-decodif");
    bucle();
  });
}

void TexturaVideo::alimentar(BytesDeCanal unidad, qint64 pts) {
  const bool clave = video::esClave(unidad.span());
  {
    std::lock_guard lock(cerrojo_);
    if (cerrada_) return;
    if (saltando_) {
      if (!clave) {
        ++descartadas_;
        return;
      }
      saltando_ = false;
    }
    if (pendientes_.size() >= kPendientesMax) {
      // Behind: keep from the newest waiting key frame on, or else wait for
      // the next one.
      auto desde = pendientes_.end();
      for (auto it = pendientes_.begin(); it != pendientes_.end(); ++it) {
        if (video::esClave(it->unidad.span())) desde = it;
      }
      if (desde == pendientes_.begin()) desde = pendientes_.end();
      descartadas_ += static_cast<std::uint64_t>(desde - pendientes_.begin());
      pendientes_.erase(pendientes_.begin(), desde);
      if (!atrasado_) {
        atrasado_ = true;
        spdlog::warn("vídeo: el decodificador va atrasado, se descartan unidades hasta el próximo fotograma clave "
                     "id={} descartadas={}",
                     id_, descartadas_);
      }
      if (pendientes_.empty() && !clave) {
        ++descartadas_;
        saltando_ = true;
        return;
      }
    }
    pendientes_.push_back(Trabajo{std::move(unidad), pts});
    pendientesMaximas_ = std::max(pendientesMaximas_, pendientes_.size());
  }
  hay_trabajo_.notify_one();
}

void TexturaVideo::cerrar() {
  {
    std::lock_guard lock(cerrojo_);
    cerrada_ = true;
    pendientes_.clear();
    ultimo_.reset();
  }
  hay_trabajo_.notify_all();
}

void TexturaVideo::bucle() {
  for (;;) {
    Trabajo t;
    {
      std::unique_lock lock(cerrojo_);
      hay_trabajo_.wait(lock, [&] { return cerrada_ || !pendientes_.empty(); });
      if (cerrada_) break;
      t = std::move(pendientes_.front());
      pendientes_.pop_front();
      // Caught up: a later drop starts a new run (and a new warning).
      if (pendientes_.empty() && !saltando_) atrasado_ = false;
    }
    procesar(t);
  }
  decodificador_.cerrar();
  const qint64 id = id_;
  VarkoVideoPlugin* p = plugin_;
  QMetaObject::invokeMethod(p, [p, id] { p->terminada(id); }, Qt::QueuedConnection);
}

void TexturaVideo::procesar(const Trabajo& t) {
  auto r = decodificador_.decodificar(t.unidad.span(), t.pts);
  if (!r) {
    if (enError_) return;
    enError_ = true;
    const QString mensaje = QString::fromStdString(r.error().text());
    plugin_->enGui(weak_from_this(), [mensaje](TexturaVideo& tx) {
      emit tx.plugin_->llamada(QStringLiteral("error"), {{"id", tx.id_}, {"message", mensaje}});
    });
    return;
  }
  if (!r->has_value()) return;
  auto img = std::make_shared<const QImage>(std::move(**r));
  const int w = img->width();
  const int h = img->height();
  {
    std::lock_guard lock(cerrojo_);
    if (cerrada_) return;
    ultimo_ = std::move(img);
    ++cuenta_;
  }
  const bool avisar = w != anchoAvisado_ || h != altoAvisado_ || enError_;
  anchoAvisado_ = w;
  altoAvisado_ = h;
  enError_ = false;
  plugin_->enGui(weak_from_this(), [avisar, w, h](TexturaVideo& tx) {
    if (avisar) emit tx.plugin_->llamada(QStringLiteral("size"), {{"id", tx.id_}, {"w", qint64{w}}, {"h", qint64{h}}});
    emit tx.plugin_->fotogramaDisponible(tx.id_);
  });
}

qint64 TexturaVideo::cuenta() const {
  std::lock_guard lock(cerrojo_);
  return cuenta_;
}
bool TexturaVideo::cerrada() const {
  std::lock_guard lock(cerrojo_);
  return cerrada_;
}
std::shared_ptr<const QImage> TexturaVideo::ultimo() const {
  std::lock_guard lock(cerrojo_);
  return ultimo_;
}
std::uint64_t TexturaVideo::descartadas() const {
  std::lock_guard lock(cerrojo_);
  return descartadas_;
}
std::size_t TexturaVideo::pendientesMaximas() const {
  std::lock_guard lock(cerrojo_);
  return pendientesMaximas_;
}

// ---- VarkoVideoPlugin ----

// What a snapshot on the thread pool answers through: null once the plugin is gone.
struct VarkoVideoPlugin::Puerta {
  std::mutex m;
  VarkoVideoPlugin* plugin = nullptr;
};

VarkoVideoPlugin::VarkoVideoPlugin(QObject* parent) : QObject(parent), puerta_(std::make_shared<Puerta>()) {
  qRegisterMetaType<BytesDeCanal>();
  puerta_->plugin = this;
  g_plugin = this;
}

VarkoVideoPlugin::~VarkoVideoPlugin() {
  {
    std::lock_guard lock(puerta_->m);
    puerta_->plugin = nullptr;
  }
  if (g_plugin == this) g_plugin = nullptr;
  // Joins every decoding thread; what they posted goes with this object.
  vivas_.clear();
  cerrando_.clear();
}

VarkoVideoPlugin* VarkoVideoPlugin::actual() { return g_plugin; }

std::shared_ptr<TexturaVideo> VarkoVideoPlugin::textura(qint64 id) const {
  auto it = vivas_.find(id);
  return it == vivas_.end() ? nullptr : it->second;
}

void VarkoVideoPlugin::enGui(std::weak_ptr<TexturaVideo> t, std::function<void(TexturaVideo&)> f) {
  QMetaObject::invokeMethod(
      this,
      [t = std::move(t), f = std::move(f)] {
        auto tx = t.lock();
        if (tx && !tx->cerrada()) f(*tx);
      },
      Qt::QueuedConnection);
}

void VarkoVideoPlugin::terminada(qint64 id) { cerrando_.erase(id); }

void VarkoVideoPlugin::alLlamar(std::function<void(const QString&, const QVariantMap&)> manejador) {
  if (manejador_) disconnect(manejador_);
  manejador_ = connect(this, &VarkoVideoPlugin::llamada, this, std::move(manejador));
}

void VarkoVideoPlugin::invocar(const QString& metodo, const QVariant& args,
                               std::function<void(ResultadoDeCanal)> responder) {
  const QVariantMap m = args.typeId() == QMetaType::QVariantMap ? args.toMap() : QVariantMap{};
  const auto id = entero(m, "id");
  if (metodo == QLatin1String("create")) {
    const qint64 nuevo = siguiente_++;
    auto t = std::make_shared<TexturaVideo>(nuevo, this);
    t->arrancar();
    vivas_.emplace(nuevo, std::move(t));
    responder(QVariant(nuevo));
  } else if (metodo == QLatin1String("feed")) {
    auto t = id ? textura(*id) : nullptr;
    if (!t) return responder(FalloDeCanal{"sin_textura", "textura desconocida", {}});
    auto data = bytes(m);
    if (!data) return responder(FalloDeCanal{"argumentos", "falta data", {}});
    const qint64 pts = entero(m, "pts").value_or(0);
    t->alimentar(std::move(*data), pts);
    responder(QVariant(t->cuenta()));
  } else if (metodo == QLatin1String("snapshot")) {
    auto t = id ? textura(*id) : nullptr;
    if (!t) return responder(QVariant());
    const int ancho = static_cast<int>(std::clamp<qint64>(entero(m, "width").value_or(kAnchoMiniatura), -1, 1 << 20));
    QThreadPool::globalInstance()->start(
        [img = t->ultimo(), ancho, puerta = puerta_, responder = std::move(responder)]() mutable {
          QByteArray jpeg = img ? video::miniatura(*img, ancho) : QByteArray();
          std::lock_guard lock(puerta->m);
          if (puerta->plugin == nullptr) return;
          QMetaObject::invokeMethod(
              puerta->plugin,
              [jpeg = std::move(jpeg), responder = std::move(responder)] {
                responder(jpeg.isEmpty() ? QVariant() : QVariant(jpeg));
              },
              Qt::QueuedConnection);
        });
  } else if (metodo == QLatin1String("dispose")) {
    if (id) {
      if (auto n = vivas_.extract(*id)) {
        n.mapped()->cerrar();
        cerrando_.insert(std::move(n));
      }
    }
    responder(QVariant());
  } else {
    responder(NoImplementado{});
  }
}

}  // namespace varko::app
