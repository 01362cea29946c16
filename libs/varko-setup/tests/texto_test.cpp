// The installer's texts and formatters: the sentence for each code, and the
// formatters of codes, IDs, countdowns and names from the service.
#include <gtest/gtest.h>

#include "varko/setup/texto.hpp"

namespace varko::setup {
namespace {

struct Row {
  const char* name;
  QString in;
  QString want;
};

TEST(Texto, ProblemComparesCodesExactly) {
  const QString generic = Texto::problem(u"");
  EXPECT_TRUE(generic.startsWith(QStringLiteral("Algo falló y no se pudo terminar.")));
  EXPECT_TRUE(Texto::problem(u"network").startsWith(QStringLiteral("No hay conexión con varko.")));
  EXPECT_EQ(Texto::problem(u"NETWORK"), generic);
  EXPECT_EQ(Texto::problem(u"network "), generic);
  EXPECT_EQ(Texto::problem(u"silencio"), generic);
  EXPECT_EQ(Texto::problem(u"internal"), generic);
  EXPECT_EQ(Texto::problem(u"role_forbidden"), Texto::problem(u"pairing_changed"));
  EXPECT_TRUE(Texto::problem(u"pairing_changed").startsWith(QStringLiteral("La solicitud cambió")));
  EXPECT_EQ(Texto::problem(u"password_invalid"), Texto::problem(u"password_too_short"));
  EXPECT_EQ(Texto::problem(u"password_too_short"),
            QStringLiteral("La contraseña es muy corta: necesita 8 caracteres o más."));
  EXPECT_EQ(Texto::problem(u"password_missing"), QStringLiteral("Falta la contraseña de acceso: escríbela dos veces."));
  EXPECT_TRUE(Texto::problem(u"rate_limited").startsWith(QStringLiteral("Este equipo ya pidió demasiados códigos")));
  EXPECT_TRUE(Texto::problem(u"pairing_not_claimed").startsWith(QStringLiteral("El código venció")));
}

TEST(Texto, CodeKeepsNumbersInTwoGroups) {
  const Row rows[] = {
      {"dashed", QStringLiteral("1234-5678"), QStringLiteral("1234 5678")},
      {"spaced", QStringLiteral(" 12 34\t56 78 "), QStringLiteral("1234 5678")},
      {"three", QStringLiteral("123"), QStringLiteral("123")},
      {"four", QStringLiteral("1234"), QStringLiteral("1234")},
      {"five", QStringLiteral("12345"), QStringLiteral("1234 5")},
      {"empty", QString(), QString()},
      {"letters_only", QStringLiteral("abc-def"), QString()},
      {"arabic_indic", QStringLiteral("١٢٣٤٥٦"), QStringLiteral("١٢٣٤ ٥٦")},
      {"fullwidth", QStringLiteral("１２３４５"), QStringLiteral("１２３４ ５")},
      {"other_numbers", QStringLiteral("½²3x4"), QStringLiteral("½²34")},
  };
  for (const Row& r : rows) EXPECT_EQ(Texto::code(r.in), r.want) << r.name;
}

TEST(Texto, DeviceIdInGroupsOfThree) {
  const Row rows[] = {
      {"nine", QStringLiteral("123456789"), QStringLiteral("123 456 789")},
      {"four", QStringLiteral("1234"), QStringLiteral("123 4")},
      {"three", QStringLiteral("123"), QStringLiteral("123")},
      {"empty", QString(), QString()},
      {"eleven", QStringLiteral("12345678901"), QStringLiteral("123 456 789 01")},
      // Characters as a person sees them: a letter with its accent is one.
      {"graphemes", QStringLiteral("e\u0301ab\U0001F1EA\U0001F1F8c"), QStringLiteral("e\u0301ab \U0001F1EA\U0001F1F8c")},
  };
  for (const Row& r : rows) EXPECT_EQ(Texto::deviceID(r.in), r.want) << r.name;
}

TEST(Texto, Countdown) {
  const std::pair<long long, const char*> rows[] = {{-5, "0:00"},  {0, "0:00"},   {1, "0:01"},    {59, "0:59"},
                                                    {60, "1:00"},  {61, "1:01"},  {600, "10:00"}, {3599, "59:59"},
                                                    {3600, "60:00"}};
  for (auto [s, want] : rows) EXPECT_EQ(Texto::countdown(s), QLatin1String(want)) << s;
}

TEST(Texto, ShownCleansAName) {
  const Row rows[] = {
      {"plain", QStringLiteral("Acme"), QStringLiteral("Acme")},
      {"spaces_and_breaks", QStringLiteral("  Acme \u200B  Corp\nLtd  "), QStringLiteral("Acme Corp Ltd")},
      {"zero_width_inside", QStringLiteral("Ac\u200Bme"), QStringLiteral("Acme")},
      {"white_space_kinds", QStringLiteral("a\tb\rc\u00A0d\u2028e\u2029f\u3000g\u0085h\u2003i"),
       QStringLiteral("a b c d e f g h i")},
      {"c0_controls", QStringLiteral("A\u0001B\u001BC\u0000D"), QStringLiteral("ABCD")},
      {"delete", QStringLiteral("A\u007FB"), QStringLiteral("AB")},
      {"marks", QStringLiteral("\u200EA\u200FB\u200CC\u200DD"), QStringLiteral("ABCD")},
      {"embeddings_overrides", QStringLiteral("\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee"), QStringLiteral("abcde")},
      {"isolates_joiner", QStringLiteral("\u2060a\u2066b\u2067c\u2068d\u2069e"), QStringLiteral("abcde")},
      {"bom", QStringLiteral("\uFEFFAcme"), QStringLiteral("Acme")},
      {"reversed_name", QStringLiteral("moc.\u202Egpj.exe"), QStringLiteral("moc.gpj.exe")},
      {"only_controls", QStringLiteral("\u0001 \u0002\t\u200B \n"), QString()},
      {"empty", QString(), QString()},
      {"kept", QStringLiteral("Ñandú €"), QStringLiteral("Ñandú €")},
  };
  for (const Row& r : rows) EXPECT_EQ(Texto::shown(r.in, 64), r.want) << r.name;
}

TEST(Texto, ShownCutsAtUserPerceivedCharacters) {
  const QString ellipsis = QStringLiteral("…");
  const QString a70 = QString(70, QLatin1Char('a'));
  EXPECT_EQ(Texto::shown(a70, 64), QString(63, QLatin1Char('a')) + ellipsis);
  EXPECT_EQ(Texto::graphemes(Texto::shown(a70, 64)), 64);
  EXPECT_EQ(Texto::shown(QString(64, QLatin1Char('a')), 64), QString(64, QLatin1Char('a')));
  // Accented letters, precomposed or combined, count as one each, so they are
  // cut at the same length as plain ones.
  const QString precomposed = QString(70, QChar(0x00E1));
  EXPECT_EQ(Texto::shown(precomposed, 64), QString(63, QChar(0x00E1)) + ellipsis);
  QString combined;
  for (int i = 0; i < 70; ++i) combined += QStringLiteral("a\u0301");
  QString cut;
  for (int i = 0; i < 63; ++i) cut += QStringLiteral("a\u0301");
  EXPECT_EQ(Texto::shown(combined, 64), cut + ellipsis);
  // A flag is one character of two scalars; it is never split.
  const QString flag = QStringLiteral("\U0001F1EA\U0001F1F8");
  EXPECT_EQ(Texto::shown(flag + flag + flag + flag, 3), flag + flag + ellipsis);
  EXPECT_EQ(Texto::shown(QStringLiteral("ab"), 1), ellipsis);
  EXPECT_EQ(Texto::shown(QStringLiteral("a"), 1), QStringLiteral("a"));
  // Cleaning comes first: the spaces removed do not count.
  EXPECT_EQ(Texto::shown(QStringLiteral("   ") + QString(44, QLatin1Char('b')) + QStringLiteral("   "), 44),
            QString(44, QLatin1Char('b')));
}

TEST(Texto, Graphemes) {
  EXPECT_EQ(Texto::graphemes(u""), 0);
  EXPECT_EQ(Texto::graphemes(u"ñandú"), 5);
  EXPECT_EQ(Texto::graphemes(u"n\u0303andu\u0301"), 5);
  EXPECT_EQ(Texto::graphemes(QStringLiteral("\U0001F1EA\U0001F1F8")), 1);
  EXPECT_EQ(Texto::graphemes(u"\r\n"), 1);
}

}  // namespace
}  // namespace varko::setup
