#include "varko/agent/entry.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>

namespace varko::agent {

int varkod_main(int argc, char** argv) {
  // A write to a pipe whose reader has gone fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string_view(argv[1]) == "helper") {
    bool synthetic = false, system = false;
    for (int i = 2; i < argc; ++i) {
      const std::string_view a(argv[i]);
      if (a == "--synthetic") {
        synthetic = true;
      } else if (a == "--system") {
        system = true;
      } else {
        std::fprintf(stderr, "opción desconocida: %s\n", argv[i]);
        return 2;
      }
    }
    return helper_role(synthetic, system);
  }
  std::fprintf(stderr, "uso: varkod helper [--synthetic] [--system]\n");
  return 2;
}

}  // namespace varko::agent
