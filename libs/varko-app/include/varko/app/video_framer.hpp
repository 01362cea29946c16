// The video socket's records, cut back out of its byte stream. A record is
// little-endian: payload length (4 bytes), key flag (1), presentation time in
// µs (8), session id length (1), the session id (ASCII), the payload (one
// H.264 access unit). Each payload is allocated once, at its full length (or
// reuses the buffer of one of the last two once it is let go), and filled as
// bytes come; it travels on as a shared buffer without a copy.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "varko/app/canal_video.hpp"

namespace varko::app {

struct VideoFrame {
  bool key = false;
  qint64 ptsUs = 0;
  BytesDeCanal bytes;
  QString session;

  QString toString() const;
};

class VideoFramer {
 public:
  static constexpr std::size_t kCabecera = 14;
  // The largest payload taken; a longer record means the stream is not one
  // this app can follow.
  static constexpr std::size_t kMaxRegistro = 32 * 1024 * 1024;

  explicit VideoFramer(std::size_t maximo = kMaxRegistro) : maximo_(maximo) {}

  // Appends the records that `chunk` completes to `out`, in stream order.
  // False once a record over the bound was announced: nothing more is
  // taken (what came before it was returned).
  bool add(const char* chunk, std::size_t n, std::vector<VideoFrame>& out);
  std::vector<VideoFrame> add(const QByteArray& chunk);

  bool roto() const { return roto_; }
  // Bytes held for the record in progress (its header and payload so far).
  std::size_t pendientes() const;

 private:
  void cerrarRegistro(std::vector<VideoFrame>& out);

  std::size_t maximo_;
  std::array<char, kCabecera + 255> cabecera_{};
  std::size_t enCabecera_ = 0;
  std::size_t largoId_ = 0;  // known once the fixed header is in
  std::uint32_t largo_ = 0;
  std::shared_ptr<QByteArray> carga_;
  // The last two payloads handed on: once nobody else holds one, the next
  // record that fits is filled into it instead of fresh memory. (The one
  // just handed on is usually still held while the next header is read.)
  std::array<std::shared_ptr<QByteArray>, 2> reciclables_;
  std::size_t enCarga_ = 0;
  bool enCuerpo_ = false;  // the header is complete: filling the payload
  bool roto_ = false;
};

std::ostream& operator<<(std::ostream& os, const VideoFrame& f);

}  // namespace varko::app
