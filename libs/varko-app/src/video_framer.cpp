#include "varko/app/video_framer.hpp"

#include <algorithm>
#include <cstring>

namespace varko::app {

QString VideoFrame::toString() const {
  return QStringLiteral("VideoFrame(session: %1, key: %2, ptsUs: %3, bytes: %4)")
      .arg(session, key ? QStringLiteral("true") : QStringLiteral("false"), QString::number(ptsUs),
           QString::number(bytes.largo));
}

std::ostream& operator<<(std::ostream& os, const VideoFrame& f) { return os << f.toString().toStdString(); }

std::size_t VideoFramer::pendientes() const { return enCabecera_ + enCarga_; }

std::vector<VideoFrame> VideoFramer::add(const QByteArray& chunk) {
  std::vector<VideoFrame> out;
  add(chunk.constData(), static_cast<std::size_t>(chunk.size()), out);
  return out;
}

bool VideoFramer::add(const char* p, std::size_t n, std::vector<VideoFrame>& out) {
  if (roto_) return false;
  while (n > 0) {
    if (!enCuerpo_) {
      const std::size_t falta = (enCabecera_ < kCabecera ? kCabecera : kCabecera + largoId_) - enCabecera_;
      const std::size_t toma = std::min(falta, n);
      std::memcpy(cabecera_.data() + enCabecera_, p, toma);
      enCabecera_ += toma;
      p += toma;
      n -= toma;
      if (toma < falta) break;
      if (enCabecera_ == kCabecera) {
        const auto* h = reinterpret_cast<const std::uint8_t*>(cabecera_.data());
        largo_ = static_cast<std::uint32_t>(h[0]) | static_cast<std::uint32_t>(h[1]) << 8 |
                 static_cast<std::uint32_t>(h[2]) << 16 | static_cast<std::uint32_t>(h[3]) << 24;
        largoId_ = h[13];
        if (largo_ > maximo_) {
          roto_ = true;
          enCabecera_ = 0;
          return false;
        }
        if (largoId_ > 0) continue;
      }
      enCuerpo_ = true;
      const auto tam = static_cast<qsizetype>(largo_);
      carga_.reset();
      for (auto& r : reciclables_) {
        if (r && r.use_count() == 1 && r->capacity() >= tam) {
          carga_ = std::move(r);
          carga_->resize(tam);
          break;
        }
      }
      if (!carga_) carga_ = std::make_shared<QByteArray>(tam, Qt::Uninitialized);
      enCarga_ = 0;
    }
    const std::size_t toma = std::min<std::size_t>(largo_ - enCarga_, n);
    if (toma > 0) {
      std::memcpy(carga_->data() + enCarga_, p, toma);
      enCarga_ += toma;
      p += toma;
      n -= toma;
    }
    if (enCarga_ < largo_) break;
    cerrarRegistro(out);
  }
  return true;
}

void VideoFramer::cerrarRegistro(std::vector<VideoFrame>& out) {
  const auto* h = reinterpret_cast<const std::uint8_t*>(cabecera_.data());
  VideoFrame f;
  f.key = h[4] != 0;
  std::uint64_t pts = 0;
  for (int i = 12; i >= 5; --i) pts = pts << 8 | h[i];
  f.ptsUs = static_cast<qint64>(pts);
  f.session.reserve(static_cast<qsizetype>(largoId_));
  for (std::size_t i = 0; i < largoId_; ++i) {
    const auto c = h[kCabecera + i];
    f.session += c < 128 ? QChar(c) : QChar(QChar::ReplacementCharacter);
  }
  reciclables_[1] = std::move(reciclables_[0]);
  reciclables_[0] = carga_;
  f.bytes = BytesDeCanal{std::move(carga_), 0, static_cast<qsizetype>(largo_)};
  out.push_back(std::move(f));
  carga_.reset();
  enCabecera_ = 0;
  largoId_ = 0;
  enCarga_ = 0;
  enCuerpo_ = false;
}

}  // namespace varko::app
