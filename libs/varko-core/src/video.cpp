#include "varko/core/video.hpp"

namespace varko::core {

std::string text(const VideoError& e) {
  switch (e.kind) {
    case VideoError::Kind::Io:
      return "E/S: " + e.detail;
    case VideoError::Kind::Source:
      return "fuente de vídeo: " + e.detail;
  }
  return {};
}

}  // namespace varko::core
