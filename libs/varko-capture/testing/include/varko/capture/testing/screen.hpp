// Test support: coloured blocks drawn on the root window of the test's X
// server, and an H.264 decoder that finds them again in captured frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <X11/Xlib.h>

namespace varko::capture::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Block {
  const char* name;
  int x, y, w, h;  // on the root window
  Rgb colour;
};

// Four blocks away from the centre (where the pointer sits).
inline const std::vector<Block>& blocks() {
  static const std::vector<Block> b{{"rojo", 100, 100, 300, 200, {230, 20, 20}},
                                    {"verde", 1500, 100, 300, 200, {20, 200, 40}},
                                    {"azul", 100, 780, 300, 200, {30, 40, 220}},
                                    {"blanco", 1500, 780, 300, 200, {250, 250, 250}}};
  return b;
}

// Paints the blocks on the root window of DISPLAY (black elsewhere).
inline void draw_blocks() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetSubwindowMode(d, gc, IncludeInferiors);
  XSetForeground(d, gc, 0);
  XFillRectangle(d, root, gc, 0, 0, 1920, 1080);
  for (const auto& b : blocks()) {
    XSetForeground(d, gc, static_cast<unsigned long>((b.colour.r << 16) | (b.colour.g << 8) | b.colour.b));
    XFillRectangle(d, root, gc, b.x, b.y, static_cast<unsigned>(b.w), static_cast<unsigned>(b.h));
  }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

// Decodes access units one at a time and keeps the last picture as RGB.
class Decoder {
 public:
  Decoder() {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_open2(ctx_, avcodec_find_decoder(AV_CODEC_ID_H264), nullptr);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~Decoder() {
    sws_freeContext(sws_);
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // True when the unit produced a picture.
  bool decode(std::span<const std::uint8_t> unit) {
    std::vector<std::uint8_t> padded(unit.begin(), unit.end());
    padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt_->data = padded.data();
    pkt_->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) return false;
    bool got = false;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      got = true;
      width_ = frame_->width;
      height_ = frame_->height;
      rgb_.assign(static_cast<std::size_t>(width_) * height_ * 3, 0);
      sws_ = sws_getCachedContext(sws_, width_, height_, static_cast<AVPixelFormat>(frame_->format), width_, height_,
                                  AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
      std::uint8_t* dst[1] = {rgb_.data()};
      int stride[1] = {width_ * 3};
      sws_scale(sws_, frame_->data, frame_->linesize, 0, height_, dst, stride);
    }
    return got;
  }
  int width() const { return width_; }
  int height() const { return height_; }
  int profile() const { return ctx_->profile; }
  Rgb at(int x, int y) const {
    const auto* p = &rgb_[(static_cast<std::size_t>(y) * width_ + x) * 3];
    return {p[0], p[1], p[2]};
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::vector<std::uint8_t> rgb_;
  int width_ = 0, height_ = 0;
};

inline bool near(Rgb a, Rgb b, int tolerance = 24) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace varko::capture::testing
