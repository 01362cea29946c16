// StreamDecoder cost per byte when one push holds many small frames: the
// time per byte must stay flat as the buffer grows (linear, not quadratic),
// shown beside memcpy of the same buffer and by the fitted complexity. Then
// both in alternating rounds on one buffer of 2^16 frames, printed as
// decoder time ÷ memcpy time (the reference's floor; lower is better).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "median.hpp"

#include "varko/peer/frame.hpp"

namespace {

using namespace varko::peer;

Bytes many_frames(std::size_t count) {
  const Bytes one = *encode_frame(InputMsg{MouseRel{3, -4}});
  Bytes all;
  all.reserve(one.size() * count);
  for (std::size_t i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes src = many_frames(static_cast<std::size_t>(state.range(0)));
  Bytes dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
  state.SetComplexityN(state.range(0));
}

void BM_StreamDecoder(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const Bytes src = many_frames(count);
  for (auto _ : state) {
    StreamDecoder<InputMsg> d;
    d.push(src);
    std::size_t n = 0;
    for (;;) {
      auto r = d.next_msg();
      if (!r) std::abort();
      if (!r->has_value()) break;
      ++n;
    }
    if (n != count) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
  state.SetComplexityN(state.range(0));
}

std::size_t decode_all(const Bytes& src) {
  StreamDecoder<InputMsg> d;
  d.push(src);
  std::size_t n = 0;
  for (;;) {
    auto r = d.next_msg();
    if (!r) std::abort();
    if (!r->has_value()) return n;
    ++n;
  }
}

// Nanoseconds per byte of each, one round of each in turn.
void BM_DecoderBesideMemcpy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kFrames = 1 << 16;
  const Bytes src = many_frames(kFrames);
  Bytes dst(src.size());
  std::vector<double> decoder_ns, memcpy_ns;
  const auto per_byte = [&](Clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(src.size());
  };
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (decode_all(src) != kFrames) std::abort();
    decoder_ns.push_back(per_byte(t0));
    t0 = Clock::now();
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    memcpy_ns.push_back(per_byte(t0));
  }
  state.counters["decoder_ns_per_B"] = varko::bench::median(decoder_ns);
  state.counters["memcpy_ns_per_B"] = varko::bench::median(memcpy_ns);
  state.counters["decoder_div_memcpy"] = varko::bench::print_comparison(
      "fragmentos decodificados, ns por byte", decoder_ns, "memcpy", memcpy_ns, "ns/B", varko::bench::Better::Lower);
}

}  // namespace

BENCHMARK(BM_DecoderBesideMemcpy)->Iterations(31)->UseRealTime();
BENCHMARK(BM_Memcpy)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity(benchmark::oN);
BENCHMARK(BM_StreamDecoder)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
