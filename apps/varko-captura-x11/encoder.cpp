#include "encoder.hpp"

// Linux replacement of the system's hardware encoder: libavcodec, with a
// VA-API encoder when one opens and libx264 in real-time settings otherwise.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include "log.hpp"
#include "varko/input/layout.hpp"

namespace captura {
namespace {

struct FreeCodec {
  void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct FreeFrame {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct FreePacket {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct FreeSws {
  void operator()(SwsContext* s) const noexcept { sws_freeContext(s); }
};
struct FreeBuffer {
  void operator()(AVBufferRef* b) const noexcept { av_buffer_unref(&b); }
};

std::string av_text(int e) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, buf, sizeof buf);
  return buf;
}

void set_common(AVCodecContext* c) {
  c->width = kAncho;
  c->height = kAlto;
  c->time_base = AVRational{1, 1'000'000};  // pts in microseconds
  c->framerate = AVRational{kFps, 1};
  c->gop_size = kFps;
  c->max_b_frames = 0;
  c->bit_rate = kBitrate;
  c->rc_max_rate = kBitrate;
  c->rc_buffer_size = static_cast<int>(kBitrate / 2);
  c->profile = FF_PROFILE_H264_HIGH;
}

}  // namespace

struct Encoder::State {
  Output out;
  std::string name;
  std::unique_ptr<AVCodecContext, FreeCodec> ctx;
  std::unique_ptr<AVBufferRef, FreeBuffer> hw_device;
  std::unique_ptr<AVFrame, FreeFrame> frame;     // the last picture, in the encoder's input format
  std::unique_ptr<AVFrame, FreeFrame> hw_frame;  // its copy in video memory (VA-API)
  std::unique_ptr<AVPacket, FreePacket> pkt;
  std::unique_ptr<SwsContext, FreeSws> sws;
  int monitor_w = 0, monitor_h = 0;
  varko::input::Size content;
  int off_x = 0, off_y = 0;

  bool open_vaapi() {
    if (::access("/dev/dri/renderD128", R_OK | W_OK) != 0) return false;
    const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
    if (codec == nullptr) return false;
    AVBufferRef* dev = nullptr;
    if (av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) return false;
    hw_device.reset(dev);
    std::unique_ptr<AVBufferRef, FreeBuffer> frames(av_hwframe_ctx_alloc(dev));
    if (!frames) return false;
    auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
    fc->format = AV_PIX_FMT_VAAPI;
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = kAncho;
    fc->height = kAlto;
    fc->initial_pool_size = 4;
    if (av_hwframe_ctx_init(frames.get()) < 0) return false;
    std::unique_ptr<AVCodecContext, FreeCodec> c(avcodec_alloc_context3(codec));
    set_common(c.get());
    c->pix_fmt = AV_PIX_FMT_VAAPI;
    c->hw_frames_ctx = av_buffer_ref(frames.get());
    if (avcodec_open2(c.get(), codec, nullptr) < 0) return false;
    hw_frame.reset(av_frame_alloc());
    if (av_hwframe_get_buffer(frames.get(), hw_frame.get(), 0) < 0) return false;
    ctx = std::move(c);
    name = "h264_vaapi";
    return true;
  }

  void open_x264() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) fail("no se pudo abrir el codificador H.264: falta libx264");
    std::unique_ptr<AVCodecContext, FreeCodec> c(avcodec_alloc_context3(codec));
    set_common(c.get());
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // Real time: no look-ahead, no reordering, sliced threads; "superfast"
    // keeps CABAC and the 8x8 transform, so the stream stays High profile.
    av_opt_set(c->priv_data, "preset", "superfast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", "high", 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    const int rc = avcodec_open2(c.get(), codec, nullptr);
    if (rc < 0) fail("no se pudo abrir el codificador H.264: " + av_text(rc));
    ctx = std::move(c);
    name = "libx264";
  }
};

Encoder::Encoder(int monitor_w, int monitor_h, Output out) : s_(std::make_unique<State>()) {
  av_log_set_level(AV_LOG_ERROR);
  s_->out = std::move(out);
  s_->monitor_w = monitor_w;
  s_->monitor_h = monitor_h;
  if (!s_->open_vaapi()) {
    s_->hw_device.reset();
    s_->hw_frame.reset();
    s_->open_x264();
  }
  const AVPixelFormat sw_format = s_->hw_frame ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  s_->frame.reset(av_frame_alloc());
  s_->frame->format = sw_format;
  s_->frame->width = kAncho;
  s_->frame->height = kAlto;
  if (av_frame_get_buffer(s_->frame.get(), 0) < 0) fail("sin memoria para el fotograma");
  // Bars black: Y 16, chroma 128.
  const int planes = sw_format == AV_PIX_FMT_NV12 ? 2 : 3;
  for (int p = 0; p < planes; ++p) {
    const int h = p == 0 ? kAlto : kAlto / 2;
    std::fill_n(s_->frame->data[p], static_cast<std::size_t>(s_->frame->linesize[p]) * h, p == 0 ? 16 : 128);
  }
  // The monitor's picture fitted into the frame exactly as pointer positions
  // are mapped back (bars on two sides where the aspect differs).
  s_->content = varko::input::layout::fit(static_cast<std::uint32_t>(monitor_w), static_cast<std::uint32_t>(monitor_h),
                                          varko::input::Size{kAncho, kAlto});
  s_->off_x = ((kAncho - static_cast<int>(s_->content.w)) / 2) & ~1;
  s_->off_y = ((kAlto - static_cast<int>(s_->content.h)) / 2) & ~1;
  s_->sws.reset(sws_getContext(monitor_w, monitor_h, AV_PIX_FMT_BGR0, static_cast<int>(s_->content.w),
                               static_cast<int>(s_->content.h), sw_format, SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!s_->sws) fail("no se pudo preparar la conversión de la imagen");
  s_->pkt.reset(av_packet_alloc());
}

Encoder::~Encoder() = default;

const std::string& Encoder::name() const noexcept { return s_->name; }

void Encoder::convert(const Image& img) {
  AVFrame* f = s_->frame.get();
  if (av_frame_make_writable(f) < 0) fail("sin memoria para el fotograma");
  const std::uint8_t* src[1] = {img.pixels};
  const int src_stride[1] = {img.stride};
  std::uint8_t* dst[4] = {};
  int dst_stride[4] = {};
  const bool nv12 = f->format == AV_PIX_FMT_NV12;
  dst[0] = f->data[0] + static_cast<std::ptrdiff_t>(s_->off_y) * f->linesize[0] + s_->off_x;
  dst_stride[0] = f->linesize[0];
  if (nv12) {
    dst[1] = f->data[1] + static_cast<std::ptrdiff_t>(s_->off_y / 2) * f->linesize[1] + s_->off_x;
    dst_stride[1] = f->linesize[1];
  } else {
    for (int p = 1; p < 3; ++p) {
      dst[p] = f->data[p] + static_cast<std::ptrdiff_t>(s_->off_y / 2) * f->linesize[p] + s_->off_x / 2;
      dst_stride[p] = f->linesize[p];
    }
  }
  sws_scale(s_->sws.get(), src, src_stride, 0, img.height, dst, dst_stride);
}

void Encoder::encode(std::uint64_t pts_us, bool key) {
  AVFrame* f = s_->frame.get();
  AVFrame* in = f;
  if (s_->hw_frame) {
    if (av_hwframe_transfer_data(s_->hw_frame.get(), f, 0) < 0) return;
    in = s_->hw_frame.get();
  }
  in->pts = static_cast<std::int64_t>(pts_us);
  in->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  in->key_frame = key ? 1 : 0;
  // A frame the encoder refuses is lost without a word; the next one follows.
  if (avcodec_send_frame(s_->ctx.get(), in) < 0) return;
  for (;;) {
    const int rc = avcodec_receive_packet(s_->ctx.get(), s_->pkt.get());
    if (rc < 0) break;
    // An encoder output without any byte would make a record readers refuse.
    if (s_->pkt->size > 0) {
      s_->out(std::span<const std::uint8_t>(s_->pkt->data, static_cast<std::size_t>(s_->pkt->size)),
              (s_->pkt->flags & AV_PKT_FLAG_KEY) != 0, static_cast<std::uint64_t>(s_->pkt->pts));
    }
    av_packet_unref(s_->pkt.get());
  }
}

}  // namespace captura
