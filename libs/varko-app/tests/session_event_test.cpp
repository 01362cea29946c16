// Event lines as the app decodes them: the records, the errors, the printed
// forms and the texts the screens show.
#include "varko/app/session_event.hpp"

#include <gtest/gtest.h>

#include <array>

namespace varko::app {
namespace {

struct Fila {
  const char* nombre;
  const char* linea;
  // The printed form of the event, "" for no event, or "!f <text>" / "!t"
  // for a format or type error.
  const char* esperado;
};

constexpr std::array kFilas{
    Fila{"blank", "   \t ", ""},
    Fila{"empty_object", "{}", ""},
    Fila{"unknown_event", R"({"event":"nada"})", ""},
    Fila{"event_not_text", R"({"event":3})", ""},
    Fila{"not_json", "{nope", "!f"},
    Fila{"list", "[]", "!t"},
    Fila{"state", R"({"event":"state","state":"online"})", "StateEvent(session: null, state: online)"},
    Fila{"state_without_state", R"({"event":"state","session":"s1"})", "!t"},
    Fila{"state_number", R"({"event":"state","state":3})", "!t"},
    Fila{"state_session_null", R"({"event":"state","session":null,"state":"x"})", "StateEvent(session: null, state: x)"},
    Fila{"frames_fraction", R"({"event":"frames","n":29.97})", "FramesEvent(n: 29)"},
    Fila{"frames_negative_fraction", R"({"event":"frames","n":-2.5})", "FramesEvent(n: -2)"},
    Fila{"error", R"({"event":"error","session":"s2","code":"X","message":"m"})",
         "ErrorEvent(session: s2, codigo: X, message: m)"},
    Fila{"error_without_message", R"({"event":"error"})", "!t"},
    Fila{"clipboard_length_only", R"({"event":"clipboard","text":"secreto","session":"s1"})",
         "ClipboardEvent(7 caracteres)"},
    Fila{"file", R"({"event":"file","session":"s1","id":"envio-1","state":"done","name":"a","sent":3})",
         "ArchivoEvent(id: envio-1, estado: EstadoArchivo.hecho, codigo: null)"},
    Fila{"file_unknown_state", R"({"event":"file","id":"e","state":"lost"})", "!f estado de archivo desconocido: lost"},
    Fila{"file_name_not_text", R"({"event":"file","id":"e","state":"done","name":5})", "!t"},
    Fila{"device", R"({"event":"device","display_id":"123456789","dev_id":"d","online":true,"allow":true,"ready":false,"reason":"agent"})",
         "EquipoEvent(listo: false, motivo: agent)"},
    Fila{"device_without_dev_id", R"({"event":"device","display_id":"1","online":true,"allow":true,"ready":true})", "!t"},
    Fila{"device_problem_not_text",
         R"({"event":"device","display_id":"1","dev_id":"d","online":true,"allow":true,"ready":true,"access":{"problem":1}})",
         "!t"},
    Fila{"inbound", R"({"event":"inbound","session":"h1","phase":"active","peer":"p","intent":"view","requested":"control"})",
         "EntranteEvent(h1, FaseEntrante.activa)"},
    Fila{"inbound_unknown_phase", R"({"event":"inbound","session":"h1","phase":"x","peer":"p","intent":"i","requested":"r"})",
         "!f fase de sesión entrante desconocida: x"},
    Fila{"access_without_op", R"({"event":"access","ok":"true"})", "AccesoEvent(, ok: false, código: null)"},
    Fila{"stats", R"({"event":"stats","session":"s1","rtt_us":1500,"fps":30,"path":"direct","width":1280,"height":720})",
         "StatsEvent(session: s1, rtt: 1500us, fps: 30, ruta: direct, 1280x720)"},
    Fila{"stats_without_session", R"({"event":"stats","rtt_us":1,"fps":1})", "!t"},
    Fila{"api", R"({"event":"api","id":4,"status":200,"body":"{}"})", "ApiEvent(id: 4, estado: 200, error: null)"},
    Fila{"api_status_text", R"({"event":"api","id":4,"status":"200"})", "!t"},
};

TEST(EventLines, DecodeToRecordsOrErrors) {
  for (const auto& f : kFilas) {
    SCOPED_TRACE(f.nombre);
    auto r = deLinea(QByteArray(f.linea));
    const std::string esperado = f.esperado;
    if (esperado.starts_with("!t")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().tipo, ErrorDeEvento::Tipo::tipo);
    } else if (esperado.starts_with("!f")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().tipo, ErrorDeEvento::Tipo::formato);
      if (esperado.size() > 3) EXPECT_EQ(r.error().texto.toStdString(), esperado.substr(3));
    } else if (esperado.empty()) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    } else {
      ASSERT_TRUE(r) << r.error().texto.toStdString();
      ASSERT_TRUE(*r);
      EXPECT_EQ(toString(**r).toStdString(), esperado);
    }
  }
}

SessionEvent uno(const char* linea) {
  auto r = deLinea(QByteArray(linea));
  EXPECT_TRUE(r && *r) << linea;
  return r && *r ? **r : SessionEvent{};
}

TEST(EventLines, AccessStateOfTheDevice) {
  const char* base = R"({"event":"device","display_id":"12345678","dev_id":"d","online":true,"allow":true,"ready":true)";
  struct Caso {
    const char* acceso;
    bool activo;
    bool soloVer;
    const char* texto;
  };
  constexpr std::array casos{
      Caso{"", false, false, "Desactivado"},
      Caso{R"(,"access":null)", false, false, "Desactivado"},
      Caso{R"(,"access":[1])", false, false, "Desactivado"},
      Caso{R"(,"access":"on")", false, false, "Desactivado"},
      Caso{R"(,"access":{"active":1,"mode":"view"})", false, true, "Desactivado"},
      Caso{R"(,"access":{"active":true,"mode":"VIEW"})", true, false, "Activo · Control total"},
      Caso{R"(,"access":{"active":true,"mode":"view"})", true, true, "Activo · Sólo ver"},
      Caso{R"(,"access":{"active":true,"problem":"role_forbidden"})", true, false, "En pausa"},
  };
  for (const auto& c : casos) {
    const auto e = std::get<EquipoEvent>(uno((std::string(base) + c.acceso + "}").c_str()));
    EXPECT_EQ(e.estado.access.activo, c.activo) << c.acceso;
    EXPECT_EQ(e.estado.access.soloVer, c.soloVer) << c.acceso;
    EXPECT_EQ(e.estado.access.texto().toStdString(), c.texto) << c.acceso;
    EXPECT_EQ(e.estado.idFormateado().toStdString(), "12 345 678");
  }
  AccesoSinAprobacion a{true, false, QStringLiteral("role_forbidden")};
  AccesoSinAprobacion b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(qHash(a), qHash(b));
  EXPECT_TRUE(a.avisoDelProblema()->startsWith(QStringLiteral("Tu rol en la organización no permite mantener")));
  a.problema = QStringLiteral("raro");
  EXPECT_EQ(a.avisoDelProblema()->toStdString(),
            "El servicio no está ofreciendo el acceso sin aprobación (raro). Cada conexión te pedirá permiso.");
  a.problema.reset();
  EXPECT_FALSE(a.avisoDelProblema());
}

TEST(EventTexts, ErrorsHostingStatesAndAccessResults) {
  const auto texto = [](const char* code) {
    ErrorEvent e{QStringLiteral("el mensaje"), std::nullopt, code ? std::optional<QString>(code) : std::nullopt};
    return e.texto().toStdString();
  };
  EXPECT_EQ(texto("TARGET_OFFLINE"), "Ese equipo no está en línea.");
  EXPECT_EQ(texto("TARGET_NOT_FOUND"), "No hay ningún equipo con ese ID.");
  EXPECT_EQ(texto("RATE_LIMITED"), "Demasiados intentos. Espera un momento.");
  EXPECT_TRUE(texto("device_in_other_org").starts_with("Esta app ya está asociada a otra organización"));
  EXPECT_EQ(texto("bad_command"), "el mensaje");
  EXPECT_EQ(texto(nullptr), "el mensaje");

  EstadoDeEsteEquipo d;
  EXPECT_EQ(d.texto().toStdString(), "No disponible");
  d.ready = true;
  EXPECT_EQ(d.texto().toStdString(), "Listo para recibir conexiones");
  d.reason = QStringLiteral("checking");
  EXPECT_EQ(d.texto().toStdString(), "Comprobando la captura de pantalla…");
  d.reason = QStringLiteral("nuevo");
  EXPECT_EQ(d.texto().toStdString(), "No disponible (nuevo)");
  d.noControl = QStringLiteral("no_accessibility");
  EXPECT_TRUE(d.controlSePuedePedir());

  ResultadoDeAcceso r{QStringLiteral("set"), true, std::nullopt};
  EXPECT_FALSE(r.mensaje());
  r.ok = false;
  EXPECT_EQ(r.mensaje()->toStdString(), "No se pudo cambiar el acceso sin aprobación. Inténtalo de nuevo.");
  r.code = QStringLiteral("password_length");
  EXPECT_EQ(r.mensaje()->toStdString(), "La contraseña debe tener al menos 8 caracteres.");
  r.code = QStringLiteral("not_logged_in");
  EXPECT_EQ(r.mensaje()->toStdString(), "Tu sesión caducó. Cierra sesión y vuelve a entrar para cambiar este ajuste.");

  SesionEntrante s;
  s.intent = QStringLiteral("view");
  s.requested = QStringLiteral("file");
  EXPECT_TRUE(s.soloVer());
  EXPECT_FALSE(s.admiteControl());
  EXPECT_FALSE(s.admiteSoloVer());
}

TEST(EventTexts, RoundTripInMilliseconds) {
  constexpr std::array<std::pair<qint64, qint64>, 7> casos{{{0, 0}, {-5, 0}, {1, 1}, {1499, 1}, {1500, 2}, {2500, 3},
                                                            {qint64{1} << 60, qint64{1} << 31}}};
  for (auto [us, ms] : casos) {
    StatsEvent s;
    s.rttUs = us;
    EXPECT_EQ(s.rttMs(), ms) << us;
  }
}

}  // namespace
}  // namespace varko::app
