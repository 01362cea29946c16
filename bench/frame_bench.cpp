// StreamDecoder cost per byte when one push holds many small frames: the
// time per byte must stay flat as the buffer grows (linear, not quadratic),
// shown beside memcpy of the same buffer and by the fitted complexity.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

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

}  // namespace

BENCHMARK(BM_Memcpy)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity(benchmark::oN);
BENCHMARK(BM_StreamDecoder)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
