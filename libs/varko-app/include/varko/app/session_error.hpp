// The error of the app's session layer: one Spanish text.
#pragma once

#include <QString>

#include <ostream>

namespace varko::app {

struct SessionException {
  QString mensaje;
  // Resuming found no stored login.
  bool noRecordada = false;
  // The sidecar's program could not be started at all.
  bool sinLanzar = false;

  QString text() const { return mensaje; }
  // "SessionException: " and the message.
  QString toString() const;
};

// A resume that found no stored login: "hace falta iniciar sesión".
SessionException SesionNoRecordada();

std::ostream& operator<<(std::ostream& os, const SessionException& e);

}  // namespace varko::app
