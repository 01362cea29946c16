#include "varko/app/session_error.hpp"

namespace varko::app {

QString SessionException::toString() const { return QStringLiteral("SessionException: ") + mensaje; }

SessionException SesionNoRecordada() {
  return SessionException{QStringLiteral("hace falta iniciar sesión"), true};
}

std::ostream& operator<<(std::ostream& os, const SessionException& e) {
  return os << e.toString().toStdString();
}

}  // namespace varko::app
