// Video path throughput in bytes per second, each beside a plain memcpy of
// the same bytes in the same run (the physical limit of touching them once):
//   Fragment:   fragment_video of one frame into 1472-byte datagrams;
//   Reassemble: decode of every datagram plus Reassembler::push up to the
//               joined frame;
//   RoundTrip:  both;
// for a 1080p key frame (~250 KB) and a delta frame (~30 KB). Then the strict
// decode of one 64 KiB file chunk beside memcpy of 64 KiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "varko/peer/fragment.hpp"
#include "varko/peer/msg.hpp"
#include "varko/peer/reassemble.hpp"

namespace {

using namespace varko::peer;

constexpr std::size_t kKeyFrame = 250 * 1000;
constexpr std::size_t kDeltaFrame = 30 * 1000;
constexpr std::size_t kMaxPayload = 1472;

Bytes frame_bytes(std::size_t n) {
  Bytes b(n);
  std::uint32_t x = 0x12345678;
  for (auto& c : b) {
    x = x * 1664525 + 1013904223;
    c = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Key frames as frame 0; delta frames as frame 1 after a tiny key frame 0.
FrameMeta meta_for(std::size_t n) { return FrameMeta{n == kKeyFrame ? 0u : 1u, 40000, 0, n == kKeyFrame}; }

void BM_Memcpy(benchmark::State& state) {
  const Bytes src = frame_bytes(static_cast<std::size_t>(state.range(0)));
  Bytes dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

void BM_Fragment(benchmark::State& state) {
  const Bytes src = frame_bytes(static_cast<std::size_t>(state.range(0)));
  const FrameMeta meta = meta_for(src.size());
  for (auto _ : state) {
    auto frags = fragment_video(meta, src, kMaxPayload);
    if (!frags) std::abort();
    benchmark::DoNotOptimize(frags->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

std::size_t reassemble(const std::vector<Bytes>& key0, const std::vector<Bytes>& frags) {
  Reassembler r(200);
  std::size_t out = 0;
  auto take = [&](const std::vector<Bytes>& dgrams) {
    for (const auto& d : dgrams) {
      auto m = decode<Datagram>(d);
      if (!m) std::abort();
      for (auto& ev : r.push(std::get<Video>(std::move(*m)), 0)) {
        if (auto* c = std::get_if<reassemble::Complete>(&ev)) out += c->data.size();
      }
    }
  };
  take(key0);
  take(frags);
  return out;
}

std::vector<Bytes> tiny_key0(std::size_t n) {
  if (n == kKeyFrame) return {};
  return *fragment_video(FrameMeta{0, 0, 0, true}, Bytes{0x65}, kMaxPayload);
}

void BM_Reassemble(benchmark::State& state) {
  const Bytes src = frame_bytes(static_cast<std::size_t>(state.range(0)));
  const auto key0 = tiny_key0(src.size());
  const auto frags = *fragment_video(meta_for(src.size()), src, kMaxPayload);
  for (auto _ : state) {
    if (reassemble(key0, frags) < src.size()) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

void BM_RoundTrip(benchmark::State& state) {
  const Bytes src = frame_bytes(static_cast<std::size_t>(state.range(0)));
  const auto key0 = tiny_key0(src.size());
  for (auto _ : state) {
    auto frags = fragment_video(meta_for(src.size()), src, kMaxPayload);
    if (!frags || reassemble(key0, *frags) < src.size()) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

void BM_DecodeFileChunk(benchmark::State& state) {
  Tid tid;
  tid.fill(9);
  const Bytes wire = encode(FileMsg{Chunk{tid, 1 << 20, frame_bytes(65536)}});
  for (auto _ : state) {
    auto m = decode<FileMsg>(wire);
    if (!m) std::abort();
    benchmark::DoNotOptimize(std::get<Chunk>(*m).data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 65536));
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(kKeyFrame)->Arg(kDeltaFrame)->Arg(65536);
BENCHMARK(BM_Fragment)->Arg(kKeyFrame)->Arg(kDeltaFrame);
BENCHMARK(BM_Reassemble)->Arg(kKeyFrame)->Arg(kDeltaFrame);
BENCHMARK(BM_RoundTrip)->Arg(kKeyFrame)->Arg(kDeltaFrame);
BENCHMARK(BM_DecodeFileChunk);

BENCHMARK_MAIN();
