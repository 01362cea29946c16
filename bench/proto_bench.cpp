// The cost of strictness: canonical decoding and encoding of a lease, and
// parse + Ed25519 verification of a sealed lease, each beside Debian's libcbor
// reading the same bytes (lenient, no re-encoding, no checks). After the runs
// the program prints each of our figures as a multiple of its reference.
#include <benchmark/benchmark.h>
#include <cbor.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "varko/base/encoding.hpp"
#include "varko/proto/cose.hpp"
#include "varko/proto/lease.hpp"

namespace {

using namespace varko;
using namespace varko::proto;

struct Fixture {
  Lease lease;
  Bytes payload;  // canonical CBOR of the lease
  Bytes message;  // the lease sealed with Ed25519
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};

  Fixture() {
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(3);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    lease.sid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    lease.org = "org_12345";
    lease.viewer = "dv_xj4bnp4pahh6uqkbidpf3lrceo";
    lease.host = "dv_4oymiquy7qobjgx36tejs35zeq";
    lease.vfp = Bytes(32, 0x11);
    lease.hfp = Bytes(32, 0x22);
    lease.authz = "manual";
    lease.intent = "control";
    lease.iat = 1'700'000'000;
    lease.exp = 1'700'000'600;
    lease.file_mb = 512;
    lease.mon = 2;
    lease.clipboard = true;
    lease.record = "none";
    lease.pool = "eu-1";
    lease.kid = "sig-2026";
    payload = *cose::to_canonical(lease);
    auto sealed = cose::seal(cose::kAlgEd25519, as_bytes(lease.kid), lease, [&](ByteView data) {
      std::optional<cose::Signature> s(std::in_place);
      crypto_sign_detached(s->data(), nullptr, data.data(), data.size(), sk.data());
      return s;
    });
    message = std::move(*sealed);
    sodium_memzero(sk.data(), sk.size());
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_LeaseDecodeStrict(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto lease = cose::from_canonical<Lease>(f.payload);
    if (!lease) std::abort();
    benchmark::DoNotOptimize(lease);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
}

void BM_LeaseEncode(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto bytes = cose::to_canonical(f.lease);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
}

void BM_LeaseParseVerify(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto parsed = cose::Parsed::parse(f.message, cose::kAlgEd25519);
    if (!parsed || !parsed->verify_ed25519(f.pk)) std::abort();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.message.size()));
}

// References: libcbor builds its item tree from the same bytes.
void libcbor_load(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(bytes.data(), bytes.size(), &result);
    if (item == nullptr) std::abort();
    benchmark::DoNotOptimize(item);
    cbor_decref(&item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_LibcborLoadLease(benchmark::State& state) { libcbor_load(state, fixture().payload); }

void BM_LibcborLoadMessageAndVerify(benchmark::State& state) {
  const auto& f = fixture();
  auto parsed = cose::Parsed::parse(f.message, cose::kAlgEd25519);
  const Bytes signed_data = parsed->signed_data();
  // libcbor 0.8 refuses tags written in the initial byte from 6 (0xC6) up,
  // tag 18 among them, so it reads the message from its array on; the one
  // byte it skips costs nothing.
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(f.message.data() + 1, f.message.size() - 1, &result);
    if (item == nullptr) std::abort();
    // The same signature check over the same bytes, without our layout checks.
    if (crypto_sign_verify_detached(parsed->signature.data(), signed_data.data(), signed_data.size(), f.pk.data()) !=
        0) {
      std::abort();
    }
    benchmark::DoNotOptimize(item);
    cbor_decref(&item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.message.size()));
}

BENCHMARK(BM_LeaseDecodeStrict);
BENCHMARK(BM_LeaseEncode);
BENCHMARK(BM_LibcborLoadLease);
BENCHMARK(BM_LeaseParseVerify);
BENCHMARK(BM_LibcborLoadMessageAndVerify);

// Keeps each benchmark's time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void print_ratio(const char* what, const std::string& ours, const std::string& reference) const {
    auto a = times_.find(ours);
    auto b = times_.find(reference);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("%-48s %6.2fx  (%s / %s)\n", what, a->second / b->second, ours.c_str(), reference.c_str());
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime as a multiple of libcbor reading the same bytes:\n");
  reporter.print_ratio("strict lease decode", "BM_LeaseDecodeStrict", "BM_LibcborLoadLease");
  reporter.print_ratio("canonical lease encode", "BM_LeaseEncode", "BM_LibcborLoadLease");
  reporter.print_ratio("parse + verify_ed25519 of a sealed lease", "BM_LeaseParseVerify",
                       "BM_LibcborLoadMessageAndVerify");
  benchmark::Shutdown();
  return 0;
}
