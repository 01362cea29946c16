#include "varko/client/decoder.hpp"

namespace varko::client {

Result<bool, std::string> Decoder::decode(std::span<const std::uint8_t> unit) {
  auto r = decoder_.decodificar(unit, 0);
  if (!r) return err(r.error().text());
  if (!*r) return false;
  last_ = std::move(**r);
  ++pictures_;
  return true;
}

Result<Picture, std::string> Decoder::picture() const {
  if (last_.isNull()) return err(std::string("todavía no hay imagen"));
  Picture p;
  p.width = static_cast<std::uint32_t>(last_.width());
  p.height = static_cast<std::uint32_t>(last_.height());
  p.rgb.reserve(std::size_t{p.width} * p.height * 3);
  for (int y = 0; y < last_.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(last_.constScanLine(y));
    for (int x = 0; x < last_.width(); ++x) {
      p.rgb.push_back(static_cast<std::uint8_t>(qRed(row[x])));
      p.rgb.push_back(static_cast<std::uint8_t>(qGreen(row[x])));
      p.rgb.push_back(static_cast<std::uint8_t>(qBlue(row[x])));
    }
  }
  return p;
}

}  // namespace varko::client
