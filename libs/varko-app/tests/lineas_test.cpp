// Control lines cut at LF, CR LF or CR, with the bound on one line.
#include "varko/app/lineas.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varko::app {
namespace {

struct Registro {
  std::vector<std::string> lineas;
  int largas = 0;
};

TEST(SeparadorDeLineas, EndsOfLineAndSplits) {
  const std::string flujo = "uno\ndos\r\ntres\rcuatro\r\rseis\n";
  const std::vector<std::string> esperado{"uno", "dos", "tres", "cuatro", "", "seis"};
  for (std::size_t trozo : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}}) {
    Registro r;
    SeparadorDeLineas s([&](QByteArrayView l) { r.lineas.emplace_back(l.data(), static_cast<std::size_t>(l.size())); },
                        [&] { ++r.largas; });
    for (std::size_t i = 0; i < flujo.size(); i += trozo) s.add(QByteArrayView(flujo.data() + i, static_cast<qsizetype>(std::min(trozo, flujo.size() - i))));
    EXPECT_EQ(r.lineas, esperado) << trozo;
    EXPECT_EQ(r.largas, 0);
    EXPECT_EQ(s.pendientes(), 0u);
  }
}

TEST(SeparadorDeLineas, LineOverTheBoundIsSkippedAndReadingGoesOn) {
  Registro r;
  SeparadorDeLineas s([&](QByteArrayView l) { r.lineas.emplace_back(l.data(), static_cast<std::size_t>(l.size())); },
                      [&] { ++r.largas; }, 8);
  s.add("antes\n12345678\n123456789");
  EXPECT_EQ(r.largas, 1);
  EXPECT_LE(s.pendientes(), 8u) << "nothing of the long line is kept";
  s.add(std::string(1000, 'x'));
  EXPECT_EQ(r.largas, 1) << "reported once";
  s.add("zz\ndespues\n");
  EXPECT_EQ(r.lineas, (std::vector<std::string>{"antes", "12345678", "despues"}));
}

TEST(SeparadorDeLineas, SidecarBound) {
  Registro r;
  SeparadorDeLineas s([&](QByteArrayView l) { r.lineas.emplace_back(std::to_string(l.size())); }, [&] { ++r.largas; });
  const std::string justo(SeparadorDeLineas::kMaxLinea, 'a');
  s.add(justo);
  s.add("\n");
  s.add(justo + "b\nfin\n");
  EXPECT_EQ(r.lineas, (std::vector<std::string>{std::to_string(SeparadorDeLineas::kMaxLinea), "3"}));
  EXPECT_EQ(r.largas, 1);
}

}  // namespace
}  // namespace varko::app
