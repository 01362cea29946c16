#include "varko/video/h264_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <QBuffer>
#include <QImageWriter>

#include <cstring>

namespace varko::video {

namespace {

struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

constexpr std::uint8_t kSliceNoIdr = 1;
constexpr std::uint8_t kSliceIdr = 5;
constexpr std::uint8_t kSps = 7;
constexpr std::uint8_t kPps = 8;

void cerrar_nal(std::span<const std::uint8_t> b, std::size_t s, std::size_t e,
                std::vector<std::pair<std::size_t, std::size_t>>& out) {
  while (e > s && b[e - 1] == 0) --e;
  if (e > s) out.emplace_back(s, e);
}

void append_be32(std::vector<std::uint8_t>& v, std::size_t n) {
  v.push_back(static_cast<std::uint8_t>(n >> 24));
  v.push_back(static_cast<std::uint8_t>(n >> 16));
  v.push_back(static_cast<std::uint8_t>(n >> 8));
  v.push_back(static_cast<std::uint8_t>(n));
}

}  // namespace

std::string FalloH264::text() const {
  const std::string n = "(" + std::to_string(status) + ")";
  switch (caso) {
    case Caso::formato: return "SPS/PPS no válidos " + n;
    case Caso::sesion: return "no se pudo crear el decodificador " + n;
    case Caso::memoria: return "sin memoria para el fotograma " + n;
    case Caso::muestra: return "fotograma mal formado " + n;
    case Caso::decodificar: return "fallo al decodificar " + n;
    case Caso::sinImagen: return "el decodificador no devolvió imagen";
  }
  return {};
}

std::vector<std::pair<std::size_t, std::size_t>> nals(std::span<const std::uint8_t> b) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::optional<std::size_t> open;
  std::size_t i = 0;
  while (i + 2 < b.size()) {
    const std::uint8_t c = b[i + 2];
    if (c > 1) {
      i += 3;
    } else if (c == 1 && b[i] == 0 && b[i + 1] == 0) {
      if (open) cerrar_nal(b, *open, i, out);
      open = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (open) cerrar_nal(b, *open, b.size(), out);
  return out;
}

bool esClave(std::span<const std::uint8_t> unit) {
  for (auto [s, e] : nals(unit)) {
    if ((unit[s] & 0x1F) == kSliceIdr) return true;
  }
  return false;
}

struct H264Decoder::Estado {
  std::optional<std::vector<std::uint8_t>> sps;
  std::optional<std::vector<std::uint8_t>> pps;
  // The avcC record built from sps and pps: the context's extradata.
  std::optional<std::vector<std::uint8_t>> formato;
  std::unique_ptr<AVCodecContext, CodecFree> sesion;
  bool esperaClave = true;
  std::uint64_t aperturas = 0;

  std::vector<std::uint8_t> muestra;
  std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
  std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
  std::unique_ptr<SwsContext, ScaleFree> scale;

  Result<void, FalloH264> configurar(std::vector<std::uint8_t> nuevo_sps, std::vector<std::uint8_t> nuevo_pps) {
    if (nuevo_sps.size() < 4) return err(FalloH264{FalloH264::Caso::formato, 0});
    std::vector<std::uint8_t> avcc{1, nuevo_sps[1], nuevo_sps[2], nuevo_sps[3], 0xFF, 0xE1};
    avcc.push_back(static_cast<std::uint8_t>(nuevo_sps.size() >> 8));
    avcc.push_back(static_cast<std::uint8_t>(nuevo_sps.size()));
    avcc.insert(avcc.end(), nuevo_sps.begin(), nuevo_sps.end());
    avcc.push_back(1);
    avcc.push_back(static_cast<std::uint8_t>(nuevo_pps.size() >> 8));
    avcc.push_back(static_cast<std::uint8_t>(nuevo_pps.size()));
    avcc.insert(avcc.end(), nuevo_pps.begin(), nuevo_pps.end());
    sps = std::move(nuevo_sps);
    pps = std::move(nuevo_pps);
    formato = std::move(avcc);
    // A context in use is reopened on the new format; only when that fails
    // is it dropped, and the next key frame opens one.
    if (sesion) {
      sesion.reset();
      if (!crearSesion()) esperaClave = true;
    }
    return {};
  }

  Result<void, FalloH264> crearSesion() {
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (h264 == nullptr) return err(FalloH264{FalloH264::Caso::sesion, AVERROR_DECODER_NOT_FOUND});
    std::unique_ptr<AVCodecContext, CodecFree> c(avcodec_alloc_context3(h264));
    if (!c) return err(FalloH264{FalloH264::Caso::sesion, AVERROR(ENOMEM)});
    // libavcodec reads past the end of extradata by its padding size.
    c->extradata = static_cast<std::uint8_t*>(av_mallocz(formato->size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (c->extradata == nullptr) return err(FalloH264{FalloH264::Caso::sesion, AVERROR(ENOMEM)});
    std::memcpy(c->extradata, formato->data(), formato->size());
    c->extradata_size = static_cast<int>(formato->size());
    // A picture out for every unit in: no reordering delay, no frame threads.
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_count = 1;
    if (int rc = avcodec_open2(c.get(), h264, nullptr); rc < 0) return err(FalloH264{FalloH264::Caso::sesion, rc});
    sesion = std::move(c);
    ++aperturas;
    return {};
  }

  // Steps up to the picture in `frame`: true when there is one.
  Result<bool, FalloH264> decodificar(std::span<const std::uint8_t> unit, std::int64_t pts) {
    muestra.clear();
    muestra.reserve(unit.size() + 16);
    bool idr = false;
    std::optional<std::span<const std::uint8_t>> nuevo_sps, nuevo_pps;
    for (auto [s, e] : nals(unit)) {
      const auto nal = unit.subspan(s, e - s);
      switch (nal[0] & 0x1F) {
        case kSliceIdr:
          idr = true;
          [[fallthrough]];
        case kSliceNoIdr:
          append_be32(muestra, nal.size());
          muestra.insert(muestra.end(), nal.begin(), nal.end());
          break;
        case kSps: nuevo_sps = nal; break;
        case kPps: nuevo_pps = nal; break;
        default: break;
      }
    }
    if (nuevo_sps && nuevo_pps) {
      const auto same = [](const std::optional<std::vector<std::uint8_t>>& have, std::span<const std::uint8_t> v) {
        return have && std::equal(have->begin(), have->end(), v.begin(), v.end());
      };
      if (!same(sps, *nuevo_sps) || !same(pps, *nuevo_pps) || !formato) {
        auto r = configurar({nuevo_sps->begin(), nuevo_sps->end()}, {nuevo_pps->begin(), nuevo_pps->end()});
        if (!r) return err(r.error());
      }
    }
    if (muestra.empty() || !formato) return false;
    if (esperaClave && !idr) return false;
    if (!sesion) {
      if (auto r = crearSesion(); !r) return err(r.error());
    }
    if (int rc = av_new_packet(packet.get(), static_cast<int>(muestra.size())); rc < 0) {
      return err(FalloH264{FalloH264::Caso::memoria, rc});
    }
    std::memcpy(packet->data, muestra.data(), muestra.size());
    packet->pts = pts;
    if (idr) packet->flags |= AV_PKT_FLAG_KEY;
    const int sent = avcodec_send_packet(sesion.get(), packet.get());
    av_packet_unref(packet.get());
    int rc = sent;
    if (sent >= 0) {
      av_frame_unref(frame.get());
      rc = avcodec_receive_frame(sesion.get(), frame.get());
      if (rc == AVERROR(EAGAIN)) {
        esperaClave = true;
        return err(FalloH264{FalloH264::Caso::sinImagen, 0});
      }
    }
    if (rc < 0) {
      sesion.reset();
      esperaClave = true;
      return err(FalloH264{FalloH264::Caso::decodificar, rc});
    }
    esperaClave = false;
    return true;
  }

  std::optional<QImage> convertir() {
    const AVFrame* f = frame.get();
    QImage img(f->width, f->height, QImage::Format_RGB32);
    if (img.isNull()) return std::nullopt;
    scale.reset(sws_getCachedContext(scale.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                     f->width, f->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scale) return std::nullopt;
    std::uint8_t* planes[4] = {img.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(img.bytesPerLine()), 0, 0, 0};
    sws_scale(scale.get(), f->data, f->linesize, 0, f->height, planes, strides);
    return img;
  }
};

H264Decoder::H264Decoder() : s_(std::make_unique<Estado>()) {
  // Failures reach the caller as FalloH264; libavcodec's own lines about
  // concealed errors after a lost unit would only fill the log.
  av_log_set_level(AV_LOG_QUIET);
}
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

Result<std::optional<QImage>, FalloH264> H264Decoder::decodificar(std::span<const std::uint8_t> unit,
                                                                  std::int64_t pts_us) {
  auto r = s_->decodificar(unit, pts_us);
  if (!r) return err(r.error());
  if (!*r) return std::optional<QImage>{};
  auto img = s_->convertir();
  if (!img) return err(FalloH264{FalloH264::Caso::memoria, AVERROR(ENOMEM)});
  return img;
}

Result<bool, FalloH264> H264Decoder::decodificarSinConvertir(std::span<const std::uint8_t> unit,
                                                            std::int64_t pts_us) {
  return s_->decodificar(unit, pts_us);
}

QImage H264Decoder::imagen() {
  if (s_->frame->width <= 0) return {};
  return s_->convertir().value_or(QImage());
}

void H264Decoder::cerrar() { s_->sesion.reset(); }
bool H264Decoder::esperaClave() const { return s_->esperaClave; }
std::uint64_t H264Decoder::aperturas() const { return s_->aperturas; }

QByteArray miniatura(const QImage& imagen, int anchoMaximo) {
  if (imagen.isNull() || imagen.width() <= 0 || anchoMaximo <= 0) return {};
  const QImage escalada =
      imagen.width() > anchoMaximo ? imagen.scaledToWidth(anchoMaximo, Qt::SmoothTransformation) : imagen;
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  if (!buffer.open(QIODevice::WriteOnly)) return {};
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(70);
  if (!writer.write(escalada)) return {};
  return jpeg;
}

}  // namespace varko::video
