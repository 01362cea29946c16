#include "varko/client/decoder.hpp"

namespace varko::client {

Result<bool, std::string> Decoder::decode(std::span<const std::uint8_t> unit) {
  // Only a few pictures are saved: they are converted when asked for.
  auto r = decoder_.decodificarSinConvertir(unit, 0);
  if (!r) return err(r.error().text());
  if (!*r) return false;
  ++pictures_;
  return true;
}

Result<Picture, std::string> Decoder::picture() {
  const QImage last = decoder_.imagen();
  if (last.isNull()) return err(std::string("todavía no hay imagen"));
  Picture p;
  p.width = static_cast<std::uint32_t>(last.width());
  p.height = static_cast<std::uint32_t>(last.height());
  p.rgb.reserve(std::size_t{p.width} * p.height * 3);
  for (int y = 0; y < last.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(last.constScanLine(y));
    for (int x = 0; x < last.width(); ++x) {
      p.rgb.push_back(static_cast<std::uint8_t>(qRed(row[x])));
      p.rgb.push_back(static_cast<std::uint8_t>(qGreen(row[x])));
      p.rgb.push_back(static_cast<std::uint8_t>(qBlue(row[x])));
    }
  }
  return p;
}

}  // namespace varko::client
