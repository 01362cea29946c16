// H.264 access units (Annex B, one per call, as the sidecar's video records
// carry them) to BGRA pictures, on libavcodec and libswscale.
#pragma once

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varko/base/result.hpp"

namespace varko::video {

// Why a unit gave no picture. The status is the negative AVERROR of the call
// that failed (0 where no call failed).
struct FalloH264 {
  enum class Caso { formato, sesion, memoria, muestra, decodificar, sinImagen };
  Caso caso;
  int status = 0;

  std::string text() const;
  friend bool operator==(const FalloH264&, const FalloH264&) = default;
};

// The NAL units of an Annex B buffer as [begin, end) byte ranges: three- and
// four-byte start codes alike, trailing zero bytes left out, bytes before the
// first start code ignored.
std::vector<std::pair<std::size_t, std::size_t>> nals(std::span<const std::uint8_t> unit);

// True when the unit holds an IDR slice (a key frame).
bool esClave(std::span<const std::uint8_t> unit);

class H264Decoder {
 public:
  H264Decoder();
  H264Decoder(H264Decoder&&) noexcept;
  H264Decoder& operator=(H264Decoder&&) noexcept;
  ~H264Decoder();

  // Decodes one access unit: a picture (Format_RGB32, that is BGRA bytes with
  // alpha 255), none when the unit gives no picture yet (parameter sets only,
  // no slices, or waiting for a key frame), or the failure.
  Result<std::optional<QImage>, FalloH264> decodificar(std::span<const std::uint8_t> unit, std::int64_t pts_us);

  // The same without the conversion to BGRA: true when a picture came out.
  // For a caller that needs only some of the pictures (imagen()).
  Result<bool, FalloH264> decodificarSinConvertir(std::span<const std::uint8_t> unit, std::int64_t pts_us);
  // The last decoded picture as BGRA; null before the first one.
  QImage imagen();

  // Drops the decoding context; the next key frame opens a new one.
  void cerrar();

  bool esperaClave() const;
  // How many times a decoding context was opened (the first one included).
  std::uint64_t aperturas() const;

 private:
  struct Estado;
  std::unique_ptr<Estado> s_;
};

// The JPEG thumbnail (quality 70) of a picture, scaled down to anchoMaximo
// pixels wide when it is wider (never enlarged); empty when the picture is
// null or empty, when anchoMaximo is not above 0 or when encoding fails.
QByteArray miniatura(const QImage& imagen, int anchoMaximo);

}  // namespace varko::video
