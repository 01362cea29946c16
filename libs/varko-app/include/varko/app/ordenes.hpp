// The command lines the app writes on the sidecar's control socket: one
// compact JSON object per line, keys in the order they are added, non-ASCII
// written as UTF-8. Lines are built in storage that is wiped when it is let
// go, so that a password inside one leaves no copy behind.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

#include "varko/base/secret.hpp"
#include "varko/base/wiping.hpp"

namespace varko::app {

class Orden {
 public:
  // {"cmd":<cmd>
  explicit Orden(std::string_view cmd);
  // An object with no "cmd": the message of an input line.
  static Orden objeto();

  Orden& texto(std::string_view clave, const QString& valor);
  Orden& texto(std::string_view clave, std::string_view utf8);
  Orden& secreto(std::string_view clave, const SecretBytes& utf8);
  Orden& booleano(std::string_view clave, bool valor);
  Orden& entero(std::string_view clave, std::int64_t valor);
  Orden& objeto(std::string_view clave, const Orden& valor);

  // The object closed; with `finDeLinea`, followed by "\n".
  SecretText linea(bool finDeLinea = true) const;
  // Whether this is a pointer move ("input" with "mabs"), which may give way
  // to a newer one while the socket is behind.
  bool esMovimiento() const { return movimiento_; }
  void marcarMovimiento() { movimiento_ = true; }

 private:
  Orden() = default;
  void clave(std::string_view k);
  void cadena(std::string_view s);

  SecretText cuerpo_;
  bool primero_ = true;
  bool movimiento_ = false;
};

// Input messages of the peer protocol in their JSON form.
namespace mensaje {
Orden boton(int b, bool down);
Orden tecla(int code, const QString& key, bool down, int mods);
Orden rueda(int dx, int dy);
Orden raton(int mon, int x, int y);
Orden sas();
}  // namespace mensaje

// An input line of a session: {"cmd":"input","msg":<msg>,"session":<id>}.
Orden ordenDeEntrada(const Orden& msg);
// The clipboard and monitor commands, without "session".
Orden ordenPortapapeles(const QString& texto);
Orden ordenMonitor(int monitor);

}  // namespace varko::app
