#include "varko/service/state.hpp"

namespace varko::service {

Seed test_seed() {
  Seed s;
  s.orgs = {"o1"};
  s.accounts = {SeedAccount{"ana@example.test", "clave-ana", std::nullopt, "o1", "admin"},
                SeedAccount{"beto@example.test", "clave-beto", std::string("123456"), "o1", "member"}};
  s.enroll_tokens = {SeedEnrollToken{"enrol-o1", "o1", 5, std::nullopt},
                     SeedEnrollToken{"enrol-o1-desatendido", "o1", 5, true}};
  return s;
}

}  // namespace varko::service
