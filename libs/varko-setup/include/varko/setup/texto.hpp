// The installer's shared notice texts and its small text formatters: the
// sentences more than one place shows, the sentence for each error code the
// agent reports, and the functions that turn a pairing code, a display ID, a
// number of seconds and a name that comes from the service into what a
// screen shows. No state; callable from any thread.
#pragma once

#include <QString>
#include <QStringView>

namespace varko::setup::Texto {

inline const QString knownOnly = QStringLiteral(
    "Dáselo sólo a alguien que conozcas. Quien lo escriba pedirá permiso para entrar a este equipo.");
inline const QString unknownOrg = QStringLiteral(
    "¿No conoces esta organización o este correo, o no esperabas esto? Pulsa «Rechazar». Cualquiera "
    "puede ponerle cualquier nombre a su organización.");
inline const QString rejected = QStringLiteral(
    "Rechazaste la solicitud: no se agregó nada y ese código ya no sirve. Si fue un error, usa el "
    "código nuevo.");
inline const QString littleTime =
    QStringLiteral("Queda menos de un minuto para confirmar. Si no alcanza, saldrá un código nuevo.");
inline const QString notInstalled =
    QStringLiteral("No se pudo instalar varko. Cierra esta ventana y abre el instalador otra vez.");
inline const QString noResponse = QStringLiteral(
    "varko quedó instalado, pero todavía no responde. Espera un minuto y pulsa «Reintentar».");

// The sentence for an agent's error code (compared exactly); the generic
// sentence for any code it does not know, the empty one included.
QString problem(QStringView code);

// A pairing code for display: only its number characters, the first four,
// one space, then the rest ("12345678" -> "1234 5678"); fewer than five stay
// as they are.
QString code(QStringView text);

// A display ID in groups of three characters from the start.
QString deviceID(QStringView text);

// Seconds as minutes and two-digit seconds ("10:00", "0:59"); negative
// seconds show as "0:00".
QString countdown(long long seconds);

// A name that comes from the service, made safe to show: white space becomes
// one space, control, zero-width and direction-changing characters go,
// spaces collapse and the ends are trimmed; longer than `max` user-perceived
// characters (at least 1), it is cut to max - 1 and "…".
QString shown(QStringView text, int max);

// The number of user-perceived characters (grapheme clusters) of a text.
int graphemes(QStringView text);

}  // namespace varko::setup::Texto
