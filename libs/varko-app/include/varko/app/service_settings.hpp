// The service the app's sidecar talks to: its API base, the signalling
// WebSocket URL and the signalling key anchor, fixed when the app is built.
// Test builds take them, and the trust-root anchor, from the stand-in's info
// file named by VK_TEST_SERVICE.
#pragma once

#include <QString>

#include <optional>

#include "varko/app/session_error.hpp"
#include "varko/base/result.hpp"

namespace varko::app {

struct AjustesDelServicio {
  QString api;
  QString signal;
  QString sig;
  // Test builds only: the trust-root anchor replacing the app's, and the
  // service's pins and certificate authority, which the sidecar is given in
  // its environment (VK_TLS_PINS, SSL_CERT_FILE).
  std::optional<QString> root;
  std::optional<QString> pins;
  std::optional<QString> caFile;
};

// The build's settings, or the stand-in's in a test build with
// VK_TEST_SERVICE set. An unreadable info file, or the variable in a build
// without test hooks, is an error.
Result<AjustesDelServicio, SessionException> ajustesDelServicio();

// The settings in an info file of the stand-in service.
Result<AjustesDelServicio, SessionException> ajustesDeArchivo(const QString& ruta);

}  // namespace varko::app
