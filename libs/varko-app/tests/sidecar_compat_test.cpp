// The app and the sidecar agree byte for byte: every event the sidecar's own
// encoder writes decodes to the expected record, and every command line the
// app writes is taken by the sidecar's command parser (input messages by the
// peer protocol's reader).
#include <gtest/gtest.h>

#include <QByteArray>

#include <array>

#include "varko/app/ordenes.hpp"
#include "varko/app/session_event.hpp"
#include "varko/sidecar/command.hpp"
#include "varko/sidecar/event.hpp"

namespace varko::app {
namespace {

namespace sc = varko::sidecar;

struct FilaEvento {
  const char* nombre;
  sc::Event evento;
  const char* impreso;
};

std::vector<FilaEvento> eventos() {
  sc::FileStatus f;
  f.id = "envio-1";
  f.state = sc::FileState::Progress;
  f.name = "foto.png";
  f.sent = 10;
  f.total = 20;
  sc::DeviceStatus d;
  d.display_id = {12345678};
  d.dev_id = "dev";
  d.online = true;
  d.allow = true;
  d.reason = "offline";
  d.access = sc::AccessStatus{true, sc::AccessMode::View, std::nullopt};
  sc::ev::Inbound in;
  in.session = "h1";
  in.phase = sc::InboundPhase::Asking;
  in.peer = "987654321";
  in.intent = "control";
  in.requested = "control";
  in.authz = "ask";
  in.timeout_s = 30;
  sc::ev::Stats st;
  st.session = "s1";
  st.rtt_us = 2500;
  st.fps = 30;
  st.path = "direct";
  st.width = 1280;
  st.height = 720;
  return {
      {"state", sc::Event{sc::ev::State{std::nullopt, std::nullopt, "online"}}, "StateEvent(session: null, state: online)"},
      {"session_state", sc::Event{sc::ev::State{"s1", "sid", "activa mons=1,2 os=linux"}},
       "StateEvent(session: s1, state: activa mons=1,2 os=linux)"},
      {"frames", sc::Event{sc::ev::Frames{"s1", 25}}, "FramesEvent(n: 25)"},
      {"api", sc::Event{sc::ev::Api{7, 200, "{\"a\":\"ñ\"}", std::nullopt}}, "ApiEvent(id: 7, estado: 200, error: null)"},
      {"api_error", sc::Event{sc::ev::Api{8, std::nullopt, std::nullopt, "bad_path"}},
       "ApiEvent(id: 8, estado: null, error: bad_path)"},
      {"clipboard", sc::Event{sc::ev::Clipboard{"s1", "hola\nmundo"}}, "ClipboardEvent(10 caracteres)"},
      {"error", sc::Event::coded("s1", "TARGET_OFFLINE", "fuera"), "ErrorEvent(session: s1, codigo: TARGET_OFFLINE, message: fuera)"},
      {"error_retry", sc::Event{sc::ev::Error{std::nullopt, "RATE_LIMITED", "espera", 5}},
       "ErrorEvent(session: null, codigo: RATE_LIMITED, message: espera)"},
      {"file", sc::Event{sc::ev::File{"s1", f}}, "ArchivoEvent(id: envio-1, estado: EstadoArchivo.progreso, codigo: null)"},
      {"file_failed", sc::Event{sc::ev::File{"s1", sc::FileStatus::failed("envio-2", "cancelled", "cancelado")}},
       "ArchivoEvent(id: envio-2, estado: EstadoArchivo.fallido, codigo: cancelled)"},
      {"device", sc::Event{sc::ev::Device{d}}, "EquipoEvent(listo: false, motivo: offline)"},
      {"inbound", sc::Event{in}, "EntranteEvent(h1, FaseEntrante.pidiendo)"},
      {"stats", sc::Event{st}, "StatsEvent(session: s1, rtt: 2500us, fps: 30, ruta: direct, 1280x720)"},
      {"access", sc::Event{sc::ev::Access{sc::AccessResult::failed("set", "role_forbidden", "no")}},
       "AccesoEvent(set, ok: false, código: role_forbidden)"},
  };
}

TEST(SidecarCompat, EveryEncodedEventDecodes) {
  for (const auto& f : eventos()) {
    SCOPED_TRACE(f.nombre);
    auto linea = sc::encode_event(f.evento);
    ASSERT_TRUE(linea);
    auto r = deLinea(QByteArray::fromStdString(*linea));
    ASSERT_TRUE(r) << r.error().texto.toStdString();
    ASSERT_TRUE(*r);
    EXPECT_EQ(toString(**r).toStdString(), f.impreso);
  }
  // The fields the printed forms leave out.
  auto dev = deLinea(QByteArray::fromStdString(*sc::encode_event(eventos()[10].evento)));
  const auto& e = std::get<EquipoEvent>(**dev).estado;
  EXPECT_EQ(e.displayId.toStdString(), "012345678");
  EXPECT_TRUE(e.access.activo && e.access.soloVer);
  auto api = deLinea(QByteArray::fromStdString(*sc::encode_event(eventos()[3].evento)));
  EXPECT_EQ(std::get<ApiEvent>(**api).body->toStdString(), "{\"a\":\"ñ\"}");
  auto arch = deLinea(QByteArray::fromStdString(*sc::encode_event(eventos()[8].evento)));
  EXPECT_EQ(std::get<ArchivoEvent>(**arch).sent, 10);
  EXPECT_EQ(std::get<ArchivoEvent>(**arch).total, 20);
}

struct FilaOrden {
  const char* nombre;
  Orden orden;
  const char* linea;
};

TEST(SidecarCompat, CommandLinesByteForByteAndParsed) {
  const SecretBytes clave(std::string_view("contraseña \"x\""));
  const auto en = [](const Orden& msg) {
    Orden o = ordenDeEntrada(msg);
    o.texto("session", std::string_view("s1"));
    return o;
  };
  const std::vector<FilaOrden> filas{
      {"login", Orden("login").texto("email", QStringLiteral("a@b.c")).secreto("password", clave),
       R"({"cmd":"login","email":"a@b.c","password":"contraseña \"x\""})"},
      {"resume", Orden("resume"), R"({"cmd":"resume"})"},
      {"api", Orden("api").entero("id", 3).texto("method", std::string_view("GET")).texto("path", std::string_view("/v1/keys/manifest")),
       R"({"cmd":"api","id":3,"method":"GET","path":"/v1/keys/manifest"})"},
      {"api_body", Orden("api").entero("id", 4).texto("method", std::string_view("POST")).texto("path", std::string_view("/v1/x")).texto("body", std::string_view("{\"k\":1}")),
       R"({"cmd":"api","id":4,"method":"POST","path":"/v1/x","body":"{\"k\":1}"})"},
      {"yield", Orden("yield").booleano("on", true), R"({"cmd":"yield","on":true})"},
      {"host", Orden("host").booleano("allow", false), R"({"cmd":"host","allow":false})"},
      {"access_mode", Orden("access_mode").texto("mode", std::string_view("view")), R"({"cmd":"access_mode","mode":"view"})"},
      {"respond", Orden("respond").texto("session", std::string_view("h1")).texto("mode", std::string_view("reject")),
       R"({"cmd":"respond","session":"h1","mode":"reject"})"},
      {"connect", Orden("connect").texto("session", std::string_view("s1")).texto("target", std::string_view("123456789")),
       R"({"cmd":"connect","session":"s1","target":"123456789"})"},
      {"key", en(mensaje::tecla(4, QStringLiteral("a"), true, 0)),
       R"({"cmd":"input","msg":{"key":{"code":4,"key":"a","down":true,"mods":0}},"session":"s1"})"},
      {"button", en(mensaje::boton(1, false)), R"({"cmd":"input","msg":{"button":{"b":1,"down":false}},"session":"s1"})"},
      {"wheel", en(mensaje::rueda(0, -120)), R"({"cmd":"input","msg":{"wheel":{"dx":0,"dy":-120}},"session":"s1"})"},
      {"mabs", en(mensaje::raton(1, 0, 65535)), R"({"cmd":"input","msg":{"mabs":{"mon":1,"x":0,"y":65535}},"session":"s1"})"},
      {"sas", en(mensaje::sas()), R"({"cmd":"input","msg":{"sas":{}},"session":"s1"})"},
      {"clipboard", ordenPortapapeles(QStringLiteral("a\tb\x01ñ")).texto("session", std::string_view("s1")),
       "{\"cmd\":\"clipboard\",\"text\":\"a\\tb\\u0001ñ\",\"session\":\"s1\"}"},
      {"monitor", ordenMonitor(2).texto("session", std::string_view("s1")), R"({"cmd":"monitor","mon":2,"session":"s1"})"},
      {"send_file", Orden("send_file").texto("id", std::string_view("envio-1")).texto("path", std::string_view("/tmp/a b")).texto("session", std::string_view("s1")),
       R"({"cmd":"send_file","id":"envio-1","path":"/tmp/a b","session":"s1"})"},
      {"close", Orden("close").texto("session", std::string_view("s1")), R"({"cmd":"close","session":"s1"})"},
  };
  for (const auto& f : filas) {
    SCOPED_TRACE(f.nombre);
    const SecretText linea = f.orden.linea();
    EXPECT_EQ(std::string(linea.data(), linea.size()), std::string(f.linea) + "\n");
    auto c = sc::proto::parse_command(std::string_view(linea.data(), linea.size() - 1));
    ASSERT_TRUE(c) << c.error().reason;
    EXPECT_EQ(sc::command_name(*c), std::string_view(f.linea).substr(8, sc::command_name(*c).size()));
  }
  EXPECT_TRUE(ordenDeEntrada(mensaje::raton(0, 1, 2)).esMovimiento());
  EXPECT_FALSE(ordenDeEntrada(mensaje::boton(0, true)).esMovimiento());
}

}  // namespace
}  // namespace varko::app
