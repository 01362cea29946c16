// H.264 decoding of 300 frames of 1080p video (a moving test picture encoded
// by x264 as the capture helper does: no B-frames, a key frame every 60):
// H264Decoder alone and with its BGRA pictures, beside ffmpeg's own decoder on
// one thread on the same file (to null output, and to BGRA), as frame rates
// and their ratio, plus the decoder's time per frame. Then the same frames
// through the video plugin to the video item's upload under Qt Quick's
// software renderer, offscreen, as frames per second.
//
// ffmpeg's rate is taken from two runs, of 1 and of all frames, so that its
// start cancels.
#include <QGuiApplication>
#include <QQuickWindow>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "median.hpp"
#include "plugin.hpp"
#include "varko/video/h264_decoder.hpp"
#include "video_item.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Unidad = std::vector<std::uint8_t>;
constexpr int kFrames = 300;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Video {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("varko-decoder-bench-" + std::to_string(::getpid()));
  std::filesystem::path file = dir / "prueba.h264";
  std::vector<Unidad> units;

  Video() {
    std::filesystem::create_directories(dir);
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
        std::to_string(kFrames) +
        " -c:v libx264 -preset superfast -tune zerolatency -bf 0 -g 60 -pix_fmt yuv420p -x264-params aud=1 -f h264 '" +
        file.string() + "'";
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream in(file, std::ios::binary);
    const Unidad all{std::istreambuf_iterator<char>(in), {}};
    std::size_t start = 0;
    for (auto [s, e] : varko::video::nals(all)) {
      if ((all[s] & 0x1F) != 9 || s < 4) continue;
      if (s - 4 > start) units.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(s - 4));
      start = s - 4;
    }
    if (start < all.size()) units.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
  }
  ~Video() { std::filesystem::remove_all(dir); }

  // Seconds for ffmpeg to decode `frames` frames on one thread.
  double ffmpeg(int frames, bool bgra) const {
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -c:v h264 -i '" + file.string() +
                            "' -frames:v " + std::to_string(frames) + (bgra ? " -pix_fmt bgra" : "") +
                            " -f null - >/dev/null 2>&1";
    const auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    return seconds_since(t);
  }
};

const Video& video() {
  static const Video v;
  return v;
}

void BM_DecoderVsFfmpeg(benchmark::State& state) {
  const bool bgra = state.range(0) != 0;
  const auto& v = video();
  if (v.units.size() != kFrames) {
    state.SkipWithError("ffmpeg no hizo el vídeo de prueba");
    return;
  }
  std::vector<double> ours, theirs, per_frame;
  for (auto _ : state) {
    varko::video::H264Decoder d;
    int pictures = 0;
    const auto t = Clock::now();
    for (const auto& u : v.units) {
      const auto f = Clock::now();
      bool got = false;
      if (bgra) {
        auto r = d.decodificar(u, 0);
        got = r.ok() && r->has_value();
      } else {
        auto r = d.decodificarSinConvertir(u, 0);
        got = r.ok() && *r;
      }
      per_frame.push_back(seconds_since(f) * 1000);
      pictures += got ? 1 : 0;
    }
    ours.push_back(kFrames / seconds_since(t));
    if (pictures != kFrames) state.SkipWithError("faltan imágenes");
    const double full = v.ffmpeg(kFrames, bgra);
    const double one = v.ffmpeg(1, bgra);
    theirs.push_back(full > one ? (kFrames - 1) / (full - one) : 0);
  }
  const double o = varko::bench::median(ours);
  const double r = varko::bench::median(theirs);
  std::sort(per_frame.begin(), per_frame.end());
  state.counters["varko_fps"] = o;
  state.counters["ffmpeg_fps"] = r;
  state.counters["ratio"] = r > 0 ? o / r : 0;
  state.counters["frame_ms_p50"] = per_frame[per_frame.size() / 2];
  state.counters["frame_ms_p99"] = per_frame[per_frame.size() * 99 / 100];
}
BENCHMARK(BM_DecoderVsFfmpeg)->Arg(0)->Arg(1)->ArgNames({"bgra"})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Frames fed as the decoder takes them (a few waiting at most), each new
// picture uploaded by the item; the rate at which pictures reach the screen.
void BM_PluginToItem(benchmark::State& state) {
  const auto& v = video();
  if (v.units.size() != kFrames) {
    state.SkipWithError("ffmpeg no hizo el vídeo de prueba");
    return;
  }
  std::vector<double> fps;
  for (auto _ : state) {
    varko::app::VarkoVideoPlugin p;
    qint64 id = 0;
    p.invocar("create", {}, [&](varko::app::ResultadoDeCanal r) { id = std::get<QVariant>(r).toLongLong(); });
    QQuickWindow w;
    w.resize(1920, 1080);
    auto* item = new varko::app::VideoItem(w.contentItem());
    item->setSize(QSizeF(1920, 1080));
    item->setTextura(id);
    w.show();
    int swaps = 0;
    QObject::connect(&w, &QQuickWindow::frameSwapped, [&] { ++swaps; });
    auto t = p.textura(id);
    const auto start = Clock::now();
    std::size_t fed = 0;
    while (t->cuenta() < kFrames) {
      while (fed < v.units.size() && static_cast<qint64>(fed) - t->cuenta() < 4) {
        const auto& u = v.units[fed++];
        p.invocar("feed",
                  QVariantMap{{"id", id},
                              {"data", QByteArray(reinterpret_cast<const char*>(u.data()), static_cast<qsizetype>(u.size()))}},
                  [](varko::app::ResultadoDeCanal) {});
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QCoreApplication::processEvents();
    fps.push_back(swaps / seconds_since(start));
    state.counters["frames_shown"] = swaps;
  }
  state.counters["fps_1080p"] = varko::bench::median(fps);
}
BENCHMARK(BM_PluginToItem)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
