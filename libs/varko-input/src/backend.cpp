#include "varko/input/backend.hpp"

namespace varko::input {

std::string text(const BackendError& e) {
  switch (e.kind) {
    case BackendError::Kind::NoSession:
      return "no hay sesión gráfica a la que inyectar: " + e.detail;
    case BackendError::Kind::Rejected:
      return "el sistema rechazó el evento: " + e.detail;
    case BackendError::Kind::Unsupported:
      return "esta plataforma no lo admite: " + e.detail;
  }
  return {};
}

}  // namespace varko::input
