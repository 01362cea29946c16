// The engine's own video sources for the synthetic and file modes.
#include "varko/host/factory.hpp"

namespace varko::host {

EngineSources engine_sources() {
  // The engine's synthetic and file sources are not part of this build yet;
  // these modes report it as a source error.
  EngineSources s;
  s.synthetic = []() -> Result<std::unique_ptr<core::VideoSource>, core::VideoError> {
    return err(core::VideoError::source("fuente sintética no disponible en esta compilación"));
  };
  s.file = [](const std::string&, std::uint32_t) -> Result<std::unique_ptr<core::VideoSource>, core::VideoError> {
    return err(core::VideoError::source("fuente de archivo no disponible en esta compilación"));
  };
  return s;
}

}  // namespace varko::host
