// One authorised request to the service on an open connection: the device's
// proof of possession, the TLS exchange on loopback with the stand-in
// service, and the strict JSON answer read into a record. Beside it, in the
// same run, the same kind of request sent by curl to the same server over a
// kept-alive connection. curl cannot make per-request proofs, so its requests
// go to a twin route that answers the same JSON without checking one; the
// ratio is therefore what the client and the proof cost on top of a plain
// HTTPS request by the tool a user would pick.
//
// curl's per-request time is its own: one curl run sends 1 + kRequests
// requests on one kept-alive connection and prints each one's time
// (--write-out); the first, which connects, is left out. Ours are timed one
// by one on the client's open connection. The two take turns (our requests,
// then a curl run); the printed figures are the medians per request and the
// ratio varko ÷ curl (lower is better).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "median.hpp"

#include "varko/api/client.hpp"
#include "varko/api/identity.hpp"
#include "varko/device/software_key.hpp"
#include "varko/service/service.hpp"

namespace {

using namespace varko;
namespace http = boost::beast::http;

constexpr int kRequests = 20;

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

  // Appends to `us` the time of each request curl sent on a connection it
  // had already open, from one curl run of `n` requests; false on failure.
  bool curl(int n, std::vector<double>& us) {
    auto config = dir / "curl.cfg";
    {
      std::ofstream out(config);
      for (int i = 0; i < n; ++i) {
        out << "url = \"" << svc->api_url() << "/v1/equipo-sin-prueba\"\noutput = \"/dev/null\"\n";
      }
    }
    std::string cmd = "curl -s --fail --http1.1 --cacert '" + svc->ca_file().string() + "' --pinnedpubkey 'sha256//" +
                      svc->pin() + "' -H 'Authorization: Bearer t' -w '%{num_connects} %{time_total}\\n' -K '" +
                      config.string() + "'";
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) return false;
    int connects = 0, reused = 0;
    double seconds = 0;
    while (std::fscanf(out, "%d %lf", &connects, &seconds) == 2) {
      if (connects != 0) continue;
      us.push_back(seconds * 1e6);
      ++reused;
    }
    return ::pclose(out) == 0 && reused == n - 1;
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
  std::vector<double> ours_us, curl_us;
  for (auto _ : state) {
    double total = 0;
    for (int i = 0; i < kRequests; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!one()) {
        state.SkipWithError("la petición al servicio de prueba falló");
        return;
      }
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ours_us.push_back(t * 1e6);
      total += t;
    }
    state.SetIterationTime(total / kRequests);
    if (!s.curl(1 + kRequests, curl_us)) {
      state.SkipWithError("curl falló");
      return;
    }
  }
  state.counters["varko_us"] = bench::median(ours_us);
  state.counters["curl_us"] = bench::median(curl_us);
  state.counters["varko_div_curl"] = bench::print_comparison("petición autorizada con la conexión abierta", ours_us,
                                                             "curl con keep-alive", curl_us, "µs", bench::Better::Lower);
}
BENCHMARK(BM_AuthorisedRequestBesideCurl)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
