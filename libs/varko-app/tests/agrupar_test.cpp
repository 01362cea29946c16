#include "varko/app/agrupar.hpp"

#include <gtest/gtest.h>

#include <array>

namespace varko::app {
namespace {

TEST(AgruparId, GroupsByThreeFromTheRight) {
  struct Caso {
    const char* entrada;
    const char* salida;
  };
  constexpr std::array casos{Caso{"", ""}, Caso{"1", "1"}, Caso{"123", "123"}, Caso{"1234", "1 234"},
                             Caso{"12345678", "12 345 678"}, Caso{"123456789", "123 456 789"}};
  for (const auto& c : casos) {
    EXPECT_EQ(agruparId(QString::fromUtf8(c.entrada)).toStdString(), c.salida) << c.entrada;
  }
}

}  // namespace
}  // namespace varko::app
