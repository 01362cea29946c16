#include "varko/app/api_models.hpp"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace varko::app {
namespace {

QJsonObject obj(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

TEST(DisplayId, FormatsAndParses) {
  struct F {
    std::int64_t id;
    const char* texto;
  };
  for (const auto& c : {F{123456789, "123 456 789"}, F{12345, "12 345"}, F{123, "123"}, F{1000, "1 000"}}) {
    EXPECT_EQ(formatearDisplayId(c.id).toStdString(), c.texto);
  }
  struct P {
    const char* texto;
    std::optional<std::int64_t> id;
  };
  for (const auto& c : {P{"123 456 789", 123456789}, P{"123-456-789", 123456789}, P{"123.456.789", 123456789},
                        P{" 1234\t56789 ", 123456789}, P{"012345678", std::nullopt}, P{"12345678", std::nullopt},
                        P{"1234567890", std::nullopt}, P{"12345678a", std::nullopt},
                        P{"١٢٣٤٥٦٧٨٩", std::nullopt}}) {
    EXPECT_EQ(parsearDisplayId(QString::fromUtf8(c.texto)), c.id) << c.texto;
  }
}

TEST(Equipo, NameAndFields) {
  struct C {
    const char* json;
    const char* nombre;
  };
  for (const auto& c : {C{R"({"display_id":123456789,"alias":"  ","hostname":"portatil"})", "portatil"},
                        C{R"({"display_id":123456789,"alias":" Caja "})", " Caja "},
                        C{R"({"display_id":123456789,"alias":"","hostname":" "})", "Equipo 123 456 789"},
                        C{R"({"display_id":123456789.9})", "Equipo 123 456 789"}}) {
    auto e = Equipo::fromJson(obj(c.json));
    ASSERT_TRUE(e) << c.json;
    EXPECT_EQ(e->nombre.toStdString(), c.nombre) << c.json;
    EXPECT_EQ(e->displayId, 123456789);
  }
  auto e = Equipo::fromJson(obj(
      R"({"display_id":1,"online":"true","favorite":true,"platform":null,"last_connected_at":"ayer","icon":"pc"})"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->online);
  EXPECT_TRUE(e->favorite);
  EXPECT_EQ(e->platform, QString());
  EXPECT_FALSE(e->lastConnectedAt);
  EXPECT_FALSE(e->alias);
  EXPECT_EQ(e->icon, QStringLiteral("pc"));
  auto con = e->con([] { return std::optional<QString>(QStringLiteral("Nuevo")); }, {},
                    [] { return std::optional<QString>(); }, false);
  EXPECT_EQ(con.nombre, QStringLiteral("Nuevo"));
  EXPECT_FALSE(con.icon);
  EXPECT_FALSE(con.favorite);
  auto fecha = Equipo::fromJson(obj(R"({"display_id":1,"last_connected_at":"2026-01-02T03:04:05Z"})"));
  ASSERT_TRUE(fecha && fecha->lastConnectedAt);
  EXPECT_EQ(fecha->lastConnectedAt->toSecsSinceEpoch(), 1767323045);
  // Required or typed members of the wrong kind fail the whole reading.
  for (const char* bad : {R"({})", R"({"display_id":"1"})", R"({"display_id":1,"alias":3})"}) {
    EXPECT_FALSE(Equipo::fromJson(obj(bad))) << bad;
  }
}

TEST(PaginaEquipos, TotalAndCursor) {
  auto p = PaginaEquipos::fromJson(obj(R"({"devices":[{"display_id":1},{"display_id":2}]})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->total, 2);
  EXPECT_FALSE(p->nextCursor);
  p = PaginaEquipos::fromJson(obj(R"({"devices":[],"total":7.5,"next_cursor":"c2"})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->total, 7);
  EXPECT_EQ(p->nextCursor, QStringLiteral("c2"));
  EXPECT_FALSE(PaginaEquipos::fromJson(obj(R"({"devices":{}})")));
  EXPECT_FALSE(PaginaEquipos::fromJson(obj(R"({"devices":[{"display_id":1},{}]})")));
}

TEST(AccesoReciente, SidesDurationAndShape) {
  auto a = AccesoReciente::fromJson(obj(R"({"id":"a1","created_at":"2026-01-02T03:04:05Z",
      "viewer":{"alias":null,"hostname":"mesa"},"host":{"display_id":123456789,"own":true,"alias":""},
      "user":{"email":"ana@example.test"},"duration_s":3725.9})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->viewer, QStringLiteral("mesa"));
  EXPECT_EQ(a->host, QStringLiteral("ID 123 456 789"));
  EXPECT_EQ(a->hostDisplayId, 123456789);
  EXPECT_TRUE(a->hostOwn);
  EXPECT_EQ(a->userEmail, QStringLiteral("ana@example.test"));
  EXPECT_EQ(a->intent, QString());
  EXPECT_EQ(a->duracion(), QStringLiteral("1 h 2 min"));
  auto b = AccesoReciente::fromJson(obj(R"({"id":"b","created_at":"2026-01-02T03:04:05Z"})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->viewer, QStringLiteral("Equipo desconocido"));
  EXPECT_FALSE(b->userEmail);
  EXPECT_FALSE(b->duracion());
  struct D {
    std::int64_t s;
    const char* texto;
  };
  for (const auto& d : {D{59, "59 s"}, D{60, "1 min"}, D{3599, "59 min"}, D{3600, "1 h 0 min"}, D{3725, "1 h 2 min"}}) {
    b->durationS = d.s;
    EXPECT_EQ(b->duracion()->toStdString(), d.texto);
  }
  for (const char* bad : {R"({"id":"x","created_at":"no"})", R"({"created_at":"2026-01-02T03:04:05Z"})",
                          R"({"id":"x","created_at":"2026-01-02T03:04:05Z","authz":1})",
                          R"({"id":"x","created_at":"2026-01-02T03:04:05Z","path":true})",
                          R"({"id":"x","created_at":"2026-01-02T03:04:05Z","viewer":{"display_id":"1"}})"}) {
    EXPECT_FALSE(AccesoReciente::fromJson(obj(bad))) << bad;
  }
}

TEST(ResumenFlota, CountsOrNone) {
  auto r = ResumenFlota::fromJson(obj(R"({"devices":{"total":5,"online":2},"sessions":{"current":1}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ResumenFlota{5, 2, std::nullopt, 1}));
  EXPECT_EQ(*ResumenFlota::fromJson(obj("{}")), ResumenFlota{});
  EXPECT_FALSE(ResumenFlota::fromJson(obj(R"({"devices":{"total":"5"}})")));
}

TEST(Libreta, NombreDe) {
  Libreta l{{Contacto{1, "uno"}, Contacto{2, "dos"}, Contacto{1, "otro"}}};
  EXPECT_EQ(l.nombreDe(1), QStringLiteral("uno"));
  EXPECT_FALSE(l.nombreDe(3));
  EXPECT_FALSE(Contacto::fromJson(obj(R"({"display_id":1})")));
}

}  // namespace
}  // namespace varko::app
