#include "varko/app/ordenes.hpp"

#include <QByteArray>

#include <cstdio>

namespace varko::app {

Orden::Orden(std::string_view cmd) {
  cuerpo_.reserve(64);
  cuerpo_ += '{';
  texto("cmd", cmd);
}

Orden Orden::objeto() {
  Orden o;
  o.cuerpo_ += '{';
  return o;
}

void Orden::clave(std::string_view k) {
  if (!primero_) cuerpo_ += ',';
  primero_ = false;
  cadena(k);
  cuerpo_ += ':';
}

void Orden::cadena(std::string_view s) {
  cuerpo_ += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': cuerpo_ += "\\\""; break;
      case '\\': cuerpo_ += "\\\\"; break;
      case '\n': cuerpo_ += "\\n"; break;
      case '\r': cuerpo_ += "\\r"; break;
      case '\t': cuerpo_ += "\\t"; break;
      case '\b': cuerpo_ += "\\b"; break;
      case '\f': cuerpo_ += "\\f"; break;
      default:
        if (c < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          cuerpo_ += u;
        } else {
          cuerpo_ += ch;
        }
    }
  }
  cuerpo_ += '"';
}

Orden& Orden::texto(std::string_view k, std::string_view utf8) {
  clave(k);
  cadena(utf8);
  return *this;
}

Orden& Orden::texto(std::string_view k, const QString& valor) {
  const QByteArray u = valor.toUtf8();
  return texto(k, std::string_view(u.constData(), static_cast<std::size_t>(u.size())));
}

Orden& Orden::secreto(std::string_view k, const SecretBytes& utf8) { return texto(k, utf8.view()); }

Orden& Orden::booleano(std::string_view k, bool v) {
  clave(k);
  cuerpo_ += v ? "true" : "false";
  return *this;
}

Orden& Orden::entero(std::string_view k, std::int64_t v) {
  clave(k);
  char n[24];
  const int len = std::snprintf(n, sizeof n, "%lld", static_cast<long long>(v));
  cuerpo_.append(n, static_cast<std::size_t>(len));
  return *this;
}

Orden& Orden::objeto(std::string_view k, const Orden& v) {
  clave(k);
  cuerpo_ += v.linea(false);
  return *this;
}

SecretText Orden::linea(bool finDeLinea) const {
  SecretText out;
  out.reserve(cuerpo_.size() + 2);
  out += cuerpo_;
  out += '}';
  if (finDeLinea) out += '\n';
  return out;
}

namespace mensaje {
namespace {
Orden envoltura(std::string_view variante, const Orden& campos) {
  Orden m = Orden::objeto();
  m.objeto(variante, campos);
  return m;
}
}  // namespace

Orden boton(int b, bool down) { return envoltura("button", Orden::objeto().entero("b", b).booleano("down", down)); }
Orden tecla(int code, const QString& key, bool down, int mods) {
  return envoltura("key", Orden::objeto().entero("code", code).texto("key", key).booleano("down", down).entero("mods", mods));
}
Orden rueda(int dx, int dy) { return envoltura("wheel", Orden::objeto().entero("dx", dx).entero("dy", dy)); }
Orden raton(int mon, int x, int y) {
  Orden m = envoltura("mabs", Orden::objeto().entero("mon", mon).entero("x", x).entero("y", y));
  m.marcarMovimiento();
  return m;
}
Orden sas() { return envoltura("sas", Orden::objeto()); }
}  // namespace mensaje

Orden ordenDeEntrada(const Orden& msg) {
  Orden o("input");
  o.objeto("msg", msg);
  if (msg.esMovimiento()) o.marcarMovimiento();
  return o;
}

Orden ordenPortapapeles(const QString& texto) { return Orden("clipboard").texto("text", texto); }
Orden ordenMonitor(int monitor) { return Orden("monitor").entero("mon", monitor); }

}  // namespace varko::app
