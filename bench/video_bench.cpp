// Video path throughput in bytes per second, each beside a plain memcpy of
// the same bytes in the same run (the physical limit of touching them once):
//   Fragment:   fragment_video of one frame into 1472-byte datagrams;
//   Reassemble: decode of every datagram plus Reassembler::push up to the
//               joined frame;
//   RoundTrip:  both;
//   PathVsMemcpy: both as the sender and receiver run them, timed beside
//               memcpy in the same iterations (thread CPU time), with the
//               ratio path time ÷ memcpy time (lower is better);
// for a 1080p key frame (~250 KB) and a delta frame (~30 KB). Then the strict
// decode of one 64 KiB file chunk beside memcpy of 64 KiB.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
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
    benchmark::DoNotOptimize(frags->front().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

std::size_t reassemble(const VideoFragments& key0, const VideoFragments& frags) {
  Reassembler r(200);
  std::size_t out = 0;
  auto take = [&](const VideoFragments& dgrams) {
    for (std::size_t i = 0; i < dgrams.size(); ++i) {
      auto m = decode<Datagram>(dgrams[i]);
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

VideoFragments tiny_key0(std::size_t n) {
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

// The sender keeps one fragment buffer across frames (as the host's video
// task does); the receiver's frame is a fresh buffer each time, handed out
// whole. A fresh fragment buffer per frame as well would put two ~250 KB
// blocks at the top of the heap and free both each frame: glibc then gives
// the memory back and faults it in again on every frame, a cost the real
// sender does not pay.
void BM_RoundTrip(benchmark::State& state) {
  const Bytes src = frame_bytes(static_cast<std::size_t>(state.range(0)));
  const auto key0 = tiny_key0(src.size());
  VideoFragments frags;
  for (auto _ : state) {
    if (!fragment_video_into(frags, meta_for(src.size()), src, kMaxPayload) || reassemble(key0, frags) < src.size()) {
      std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// The path as the sender and the receiver run it: one fragment buffer kept
// across frames, the decoder that leaves the data in the datagram, one
// reassembler for the whole stream (frame numbers increasing). memcpy of the
// same bytes runs in the same iterations, in blocks of 8 frames each; both
// are timed in this thread's CPU time, which a busy machine disturbs less
// than the wall clock. `path_div_memcpy` is the path's time ÷ memcpy's
// (lower is better; 1 would be the path touching each byte once).
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_PathVsMemcpy(benchmark::State& state) {
  constexpr int kBlock = 8;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Bytes src = frame_bytes(n);
  Bytes dst(n);
  VideoFragments frags;
  Reassembler r(200);
  std::uint64_t frame = 0;
  double path = 0, copy = 0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    for (int k = 0; k < kBlock; ++k) {
      // Every frame a key frame, so that none waits for one.
      if (!fragment_video_into(frags, FrameMeta{frame++, 40000, 0, true}, src, kMaxPayload)) std::abort();
      std::size_t out = 0;
      for (std::size_t i = 0; i < frags.size(); ++i) {
        VideoView v;
        auto video = decode_video_view(frags[i], v);
        if (!video || !*video) std::abort();
        for (auto& ev : r.push(v, 0)) {
          if (auto* c = std::get_if<reassemble::Complete>(&ev)) {
            benchmark::DoNotOptimize(c->data.data());
            out += c->data.size();
          }
        }
      }
      if (out != n) std::abort();
    }
    const double t1 = thread_seconds();
    for (int k = 0; k < kBlock; ++k) {
      std::memcpy(dst.data(), src.data(), n);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
    const double t2 = thread_seconds();
    path += t1 - t0;
    copy += t2 - t1;
  }
  const double bytes = double(state.iterations()) * kBlock * double(n);
  state.counters["path_GB/s"] = bytes / path / 1e9;
  state.counters["memcpy_GB/s"] = bytes / copy / 1e9;
  state.counters["path_div_memcpy"] = path / copy;
  std::printf("fragmentar + reensamblar %zu B: varko %.2f GB/s, memcpy %.2f GB/s; tiempo varko ÷ memcpy %.2f (menor es mejor)\n",
              n, bytes / path / 1e9, bytes / copy / 1e9, path / copy);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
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
BENCHMARK(BM_PathVsMemcpy)->Arg(kKeyFrame)->Arg(kDeltaFrame)->Iterations(2000);
BENCHMARK(BM_DecodeFileChunk);

BENCHMARK_MAIN();
