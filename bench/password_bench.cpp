// One access-password attempt at the stored parameters (m 19456 KiB, t 2,
// p 1), against the same Argon2id computation done by Debian's `argon2`
// command-line tool in a child process. The counter "ratio" is the attempt's
// CPU time over the tool's (the tool's time includes starting it, and the
// tool checks its own result with a second computation). "ratio_lib" is the
// attempt over one bare call of libargon2 in this process: close to 1 means
// the guard (record, lock-out state, constant-time compare, wiping) adds
// nothing worth mentioning to the key derivation itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <argon2.h>

#include "varko/base/encoding.hpp"
#include "varko/peer/password.hpp"

extern char** environ;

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

// Runs the tool with a fixed argument list (no shell), the password on its
// standard input; returns its output (the raw hash in hex) or nothing, and
// adds the child's CPU time to `cpu_s`.
std::optional<std::string> run_argon2_tool(double* cpu_s = nullptr) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const char* argv[] = {"argon2", kSalt, "-id", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-r", nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "argon2", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::string result;
  if (rc == 0) {
    (void)!::write(in[1], kPassword, sizeof(kPassword) - 1);
  }
  ::close(in[1]);
  if (rc == 0) {
    std::array<char, 256> buf{};
    ssize_t n;
    while ((n = ::read(out[0], buf.data(), buf.size())) > 0) result.append(buf.data(), static_cast<std::size_t>(n));
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    if (cpu_s) {
      *cpu_s += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = -1;
  }
  ::close(out[0]);
  if (rc != 0) return std::nullopt;
  while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) result.pop_back();
  return result;
}

void BM_AttemptAgainstArgon2Tool(benchmark::State& state) {
  const Password password(kPassword);
  auto record = PasswordRecord::create_with_salt(password, kStoredParams, as_bytes(kSalt));
  if (!record) {
    state.SkipWithError("no se pudo crear el registro");
    return;
  }
  auto tool = run_argon2_tool();
  if (!tool) {
    state.SkipWithError("no se pudo ejecutar argon2");
    return;
  }
  if (*tool != hex_encode(record->hash)) {
    state.SkipWithError("argon2 calculó otro hash");
    return;
  }
  auto guard = PasswordGuard::open(*record, std::make_unique<MemoryStore>());
  // Wall time moves with the load of the machine; CPU time of the attempt's
  // thread against the child's CPU time makes the ratio hold on a busy one.
  double attempt_cpu = 0, tool_cpu = 0, tool_wall = 0, lib_cpu = 0;
  std::array<std::uint8_t, 32> raw{};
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
    lib_cpu += thread_cpu_seconds() - c2;
    benchmark::DoNotOptimize(raw);
    auto hashed = run_argon2_tool(&tool_cpu);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(hashed);
    attempt_cpu += c1 - c0;
    tool_wall += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  using benchmark::Counter;
  state.counters["attempt_cpu_ms"] = Counter(attempt_cpu * 1000, Counter::kAvgIterations);
  state.counters["argon2_cpu_ms"] = Counter(tool_cpu * 1000, Counter::kAvgIterations);
  state.counters["argon2_wall_ms"] = Counter(tool_wall * 1000, Counter::kAvgIterations);
  state.counters["libargon2_cpu_ms"] = Counter(lib_cpu * 1000, Counter::kAvgIterations);
  state.counters["ratio"] = tool_cpu > 0 ? attempt_cpu / tool_cpu : 0;
  state.counters["ratio_lib"] = lib_cpu > 0 ? attempt_cpu / lib_cpu : 0;
}
BENCHMARK(BM_AttemptAgainstArgon2Tool)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
