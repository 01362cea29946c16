#include "varko/proto/canonical.hpp"

namespace varko::proto::cose {

std::string_view text(Error e) noexcept {
  switch (e) {
    case Error::Format: return "formato COSE no válido";
    case Error::Alg: return "algoritmo no permitido";
    case Error::Signature: return "firma no válida";
    case Error::Payload: return "payload no canónico o con campos desconocidos";
  }
  return "error COSE";
}

}  // namespace varko::proto::cose
