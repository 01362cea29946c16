// One authorised request to the service on an open connection: the device's
// proof of possession, the TLS exchange on loopback with the stand-in
// service, and the strict JSON answer read into a record. Beside it, in the
// same run, the same kind of request sent by curl to the same server over a
// kept-alive connection. curl cannot make per-request proofs, so its requests
// go to a twin route that answers the same JSON without checking one; the
// ratio is therefore what the client and the proof cost on top of a plain
// HTTPS request by the tool a user would pick.
//
// curl's per-request time is taken from two runs of one process, with 1 and
// with 1 + kCurlRequests requests, so that its start and its handshake cancel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "varko/api/client.hpp"
#include "varko/api/identity.hpp"
#include "varko/device/software_key.hpp"
#include "varko/service/service.hpp"

namespace {

using namespace varko;
namespace http = boost::beast::http;

constexpr int kCurlRequests = 100;

struct Answer {
  std::string dev_id;
  std::uint64_t display_id = 0;
  bool unattended = false;
  static constexpr auto fields() {
    return std::tuple{field("dev_id", &Answer::dev_id), field("display_id", &Answer::display_id),
                      field("unattended", &Answer::unattended)};
  }
};

struct Setup {
  rt::Runtime rt{2, 1};
  std::filesystem::path dir;
  std::unique_ptr<service::Service> svc;
  std::shared_ptr<device::SoftwareKey> key;
  std::shared_ptr<api::ApiClient> client;
  std::string body;

  Setup() {
    dir = std::filesystem::temp_directory_path() / ("varko-api-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    svc = service::Service::start(rt.executor(), {dir, std::nullopt, service::system_wall_clock()});
    key = std::make_shared<device::SoftwareKey>(*device::SoftwareKey::generate());
    body = R"({"dev_id":")" + key->dev_id() + R"(","display_id":123456789,"unattended":false})";
    auto sh = svc->shared();
    std::string answer = body;
    svc->route(http::verb::get, "/v1/equipo", [sh, answer](const service::Request& req) -> rt::Task<service::Response> {
      std::string token = std::string(req[http::field::authorization]).substr(7);
      auto proof = base64url_decode(req["VK-PoP"]);
      std::lock_guard lock(sh->mu);
      auto check = service::check_pop(sh->state, proof ? *proof : Bytes{}, "GET", "/v1/equipo", {},
                                      as_bytes(token), sh->now());
      if (!check.error.empty()) co_return service::json_response(http::status::unauthorized, "{\"error\":\"" + check.error + "\"}");
      co_return service::json_response(http::status::ok, answer);
    });
    svc->route(http::verb::get, "/v1/equipo-sin-prueba", [answer](const service::Request&) -> rt::Task<service::Response> {
      co_return service::json_response(http::status::ok, answer);
    });
    svc->with_state([&](service::State& st) {
      service::Device d;
      d.dev_id = key->dev_id();
      d.spki.assign(key->spki_der().begin(), key->spki_der().end());
      st.devices[d.dev_id] = d;
    });
    auto pinned = tls::Pinned::with(*tls::parse_pins(svc->pin()), svc->ca_file());
    client = *api::ApiClient::with_tls(rt.executor(), svc->api_url(), key, *pinned);
  }
  ~Setup() {
    client.reset();
    rt.block_on(svc->stop());
    std::filesystem::remove_all(dir);
  }

  // Seconds for one curl process that sends `n` requests on one connection.
  double curl(int n) {
    auto config = dir / "curl.cfg";
    {
      std::ofstream out(config);
      for (int i = 0; i < n; ++i) {
        out << "url = \"" << svc->api_url() << "/v1/equipo-sin-prueba\"\noutput = \"/dev/null\"\n";
      }
    }
    std::string cmd = "curl -s --fail --http1.1 --cacert '" + svc->ca_file().string() + "' --pinnedpubkey 'sha256//" +
                      svc->pin() + "' -H 'Authorization: Bearer t' -K '" + config.string() + "'";
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) return -1;
    return std::chrono::duration<double>(t1 - t0).count();
  }
};

void BM_AuthorisedRequestBesideCurl(benchmark::State& state) {
  Setup s;
  api::identity::Session session;
  session.access_token = SecretBytes(std::string_view("t"));
  api::Call call;
  call.path = "/v1/equipo";
  call.auth = api::Auth::bearer(session.access_token);
  auto one = [&]() -> bool {
    auto r = s.rt.block_on(s.client->send(call));
    if (!r || r->status != 200) return false;
    return r->parse<Answer>().ok();
  };
  if (!one()) {  // the first fetches a nonce and opens the connection
    state.SkipWithError("la petición al servicio de prueba falló");
    return;
  }
  double ours = 0, curl_total = 0;
  std::int64_t curl_runs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCurlRequests; ++i) {
      if (!one()) {
        state.SkipWithError("la petición al servicio de prueba falló");
        return;
      }
    }
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ours += t;
    state.SetIterationTime(t / kCurlRequests);
    double base = s.curl(1), many = s.curl(1 + kCurlRequests);
    if (base < 0 || many < 0) {
      state.SkipWithError("curl falló");
      return;
    }
    curl_total += std::max(many - base, 0.0);
    ++curl_runs;
  }
  double ours_us = ours / (static_cast<double>(state.iterations()) * kCurlRequests) * 1e6;
  double curl_us = curl_total / (static_cast<double>(curl_runs) * kCurlRequests) * 1e6;
  state.counters["varko_us"] = ours_us;
  state.counters["curl_us"] = curl_us;
  state.counters["ratio"] = curl_us > 0 ? ours_us / curl_us : 0;
}
BENCHMARK(BM_AuthorisedRequestBesideCurl)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
