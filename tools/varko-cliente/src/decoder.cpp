#include "varko/client/decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace varko::client {

namespace {

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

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

}  // namespace

struct Decoder::State {
  std::unique_ptr<AVCodecContext, CodecFree> codec;
  std::unique_ptr<AVFrame, FrameFree> frame;
  std::unique_ptr<AVFrame, FrameFree> scratch;
  std::unique_ptr<AVPacket, PacketFree> packet;
  std::unique_ptr<SwsContext, ScaleFree> scale;
  bool have_picture = false;
};

Decoder::Decoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

Result<Decoder, std::string> Decoder::make() {
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (h264 == nullptr) return err(std::string("libavcodec no tiene decodificador H.264"));
  // The client reports what goes wrong itself; libavcodec's own lines about
  // concealed errors after a lost frame would drown its output.
  av_log_set_level(AV_LOG_QUIET);
  auto s = std::make_unique<State>();
  s->codec.reset(avcodec_alloc_context3(h264));
  s->frame.reset(av_frame_alloc());
  s->scratch.reset(av_frame_alloc());
  s->packet.reset(av_packet_alloc());
  if (!s->codec || !s->frame || !s->scratch || !s->packet) return err(std::string("sin memoria para el decodificador"));
  s->codec->thread_count = 1;  // a picture per unit, without a frame of delay
  if (int rc = avcodec_open2(s->codec.get(), h264, nullptr); rc < 0) {
    return err("no se pudo abrir el decodificador H.264: " + av_text(rc));
  }
  return Decoder(std::move(s));
}

Result<bool, std::string> Decoder::decode(std::span<const std::uint8_t> unit) {
  // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the data.
  if (int rc = av_new_packet(s_->packet.get(), static_cast<int>(unit.size())); rc < 0) {
    return err("sin memoria para el paquete: " + av_text(rc));
  }
  std::memcpy(s_->packet->data, unit.data(), unit.size());
  const int sent = avcodec_send_packet(s_->codec.get(), s_->packet.get());
  av_packet_unref(s_->packet.get());
  if (sent < 0 && sent != AVERROR(EAGAIN)) return err("el decodificador rechazó la unidad: " + av_text(sent));
  bool got = false;
  for (;;) {
    const int rc = avcodec_receive_frame(s_->codec.get(), s_->scratch.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return err("error al decodificar: " + av_text(rc));
    av_frame_unref(s_->frame.get());
    av_frame_move_ref(s_->frame.get(), s_->scratch.get());
    s_->have_picture = true;
    ++pictures_;
    got = true;
  }
  return got;
}

Result<Picture, std::string> Decoder::picture() {
  if (!s_->have_picture) return err(std::string("todavía no hay imagen"));
  const AVFrame* f = s_->frame.get();
  Picture p;
  p.width = static_cast<std::uint32_t>(f->width);
  p.height = static_cast<std::uint32_t>(f->height);
  s_->scale.reset(sws_getCachedContext(s_->scale.release(), f->width, f->height,
                                       static_cast<AVPixelFormat>(f->format), f->width, f->height, AV_PIX_FMT_RGB24,
                                       SWS_POINT, nullptr, nullptr, nullptr));
  if (!s_->scale) return err(std::string("libswscale no convierte este formato a RGB"));
  p.rgb.resize(std::size_t{p.width} * p.height * 3);
  std::uint8_t* planes[1] = {p.rgb.data()};
  int strides[1] = {static_cast<int>(p.width * 3)};
  sws_scale(s_->scale.get(), f->data, f->linesize, 0, f->height, planes, strides);
  return p;
}

}  // namespace varko::client
