// varko-servicio-prueba: the local stand-in of the central service, on
// loopback only, HTTPS and signalling. It writes where to find it (its URL,
// its signalling URL, its test CA file, the pin of its server key and its
// --root/--sig anchors) as JSON to the file
// named with --info, then serves until SIGINT or SIGTERM.
//
//   varko-servicio-prueba --info servicio.json [--dir carpeta] [--seed semilla.json]
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varko/base/files.hpp"
#include "varko/base/json.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/service/service.hpp"
#include "varko/service/signal_service.hpp"

namespace {

int usage() {
  std::cerr << "uso: varko-servicio-prueba --info ARCHIVO [--dir CARPETA] [--seed ARCHIVO] [--ice ARCHIVO]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varko;
  std::filesystem::path info, dir, seed_file, ice_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--info") {
      info = argv[++i];
    } else if (a == "--dir") {
      dir = argv[++i];
    } else if (a == "--seed") {
      seed_file = argv[++i];
    } else if (a == "--ice") {
      ice_file = argv[++i];
    } else {
      return usage();
    }
  }
  if (info.empty()) return usage();
  if (dir.empty()) dir = info.has_parent_path() ? info.parent_path() : std::filesystem::path(".");
  try {
    service::Service::Options options;
    options.dir = dir;
    if (!seed_file.empty()) {
      auto bytes = fs::read_file(seed_file, 1 << 20);
      if (!bytes) {
        std::cerr << "semilla " << seed_file << ": " << fs::text(bytes.error()) << "\n";
        return 1;
      }
      auto seed = json::read<service::Seed>(as_text(*bytes));
      if (!seed) {
        std::cerr << "semilla no válida: " << json::text(seed.error()) << "\n";
        return 1;
      }
      options.seed = std::move(*seed);
    }
    // --ice: a JSON file with the STUN/TURN servers handed out with every
    // session, [{"urls":["turn:127.0.0.1:3478?transport=udp"],"username":…,"credential":…}].
    std::vector<proto::IceServer> ice;
    if (!ice_file.empty()) {
      auto bytes = fs::read_file(ice_file, 1 << 16);
      if (!bytes) {
        std::cerr << "ice " << ice_file << ": " << fs::text(bytes.error()) << "\n";
        return 1;
      }
      auto servers = json::read<std::vector<proto::IceServer>>(as_text(*bytes));
      if (!servers) {
        std::cerr << "servidores ICE no válidos: " << json::text(servers.error()) << "\n";
        return 1;
      }
      ice = std::move(*servers);
    }

    rt::Runtime runtime(2, 1);
    auto svc = service::Service::start(runtime.executor(), std::move(options));
    // The signalling service on the same port; its URL goes into the info.
    auto signalling = service::SignalService::attach(*svc);
    svc->set_info("signal", signalling->url());
    // Taken before anyone learns where the service is, so that a stop asked
    // for at once is an orderly one.
    boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
    signalling->set_ice(std::move(ice));
    // Readers see either no file or the whole file.
    std::string text = svc->info_json() + "\n";
    if (auto w = fs::replace_file(info, as_bytes(text), 0644); !w) {
      std::cerr << "no se pudo escribir " << info << ": " << fs::text(w.error()) << "\n";
      return 1;
    }
    std::cerr << "servicio de prueba en " << svc->api_url() << "\n";
    runtime.block_on([](boost::asio::signal_set& s) -> rt::Task<void> {
      co_await s.async_wait(boost::asio::use_awaitable);
    }(signals));
    runtime.block_on(svc->stop());
  } catch (const std::exception& e) {
    std::cerr << "varko-servicio-prueba: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
