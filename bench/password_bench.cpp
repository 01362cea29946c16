// One access-password attempt at the stored parameters (m 19456 KiB, t 2,
// p 1), beside one bare call of libargon2 with the same parameters in this
// process, in alternating turns on the same thread. The printed ratio is the
// attempt's CPU time ÷ the library's (lower is better; 1 means the guard's
// record, lock-out state, constant-time compare and wiping add nothing worth
// mentioning to the key derivation itself).
#include <benchmark/benchmark.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <argon2.h>

#include "median.hpp"
#include "varko/base/encoding.hpp"
#include "varko/peer/password.hpp"

namespace {

using namespace varko;
using namespace varko::peer;

const char kPassword[] = "correct horse battery";
const char kSalt[] = "saltsaltsaltsalt";  // 16 bytes, as a record's

struct MemoryStore : LockoutStore {
  std::optional<LockoutState> state;
  Result<std::optional<LockoutState>, GuardError> load() override { return state; }
  Result<void, GuardError> save(const LockoutState& s) override {
    state = s;
    return {};
  }
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_AttemptBesideLibargon2(benchmark::State& state) {
  const Password password(kPassword);
  auto record = PasswordRecord::create_with_salt(password, kStoredParams, as_bytes(kSalt));
  if (!record) {
    state.SkipWithError("no se pudo crear el registro");
    return;
  }
  std::array<std::uint8_t, 32> raw{};
  if (argon2id_hash_raw(2, 19456, 1, kPassword, sizeof(kPassword) - 1, kSalt, 16, raw.data(), raw.size()) != ARGON2_OK ||
      record->hash.size() != raw.size() || std::memcmp(record->hash.data(), raw.data(), raw.size()) != 0) {
    state.SkipWithError("libargon2 calculó otro hash");
    return;
  }
  auto guard = PasswordGuard::open(*record, std::make_unique<MemoryStore>());
  // CPU time of this thread, which wall time on a busy machine is not.
  std::vector<double> attempt_ms, lib_ms;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    auto answer = guard->attempt(password, 1000);  // the right password: every attempt is checked
    const double c1 = thread_cpu_seconds();
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(answer);
    const double c2 = thread_cpu_seconds();
    argon2id_hash_raw(2, 19456, 1, kPassword, sizeof(kPassword) - 1, kSalt, 16, raw.data(), raw.size());
    const double c3 = thread_cpu_seconds();
    benchmark::DoNotOptimize(raw);
    attempt_ms.push_back((c1 - c0) * 1000);
    lib_ms.push_back((c3 - c2) * 1000);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["attempt_cpu_ms"] = bench::median(attempt_ms);
  state.counters["libargon2_cpu_ms"] = bench::median(lib_ms);
  state.counters["attempt_div_libargon2"] = bench::print_comparison(
      "intento de contraseña, CPU", attempt_ms, "libargon2", lib_ms, "ms", bench::Better::Lower);
}
BENCHMARK(BM_AttemptBesideLibargon2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(25);

}  // namespace

BENCHMARK_MAIN();
