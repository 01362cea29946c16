#include "varko/app/canal_video.hpp"

namespace varko::app {

std::span<const std::uint8_t> BytesDeCanal::span() const {
  if (!datos) return {};
  return {reinterpret_cast<const std::uint8_t*>(datos->constData()) + inicio, static_cast<std::size_t>(largo)};
}

}  // namespace varko::app
