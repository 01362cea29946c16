// The app's video records. VideoFramer cutting a stream of 1.4 MB key frames
// and of 20 KB frames read in 64 KiB chunks, beside a plain memcpy of the
// same bytes in the same chunks (the least any reader must do), as MB/s and
// their ratio; its time per byte for records of 64 KiB to 16 MiB; and frames
// per second from a real video socket to a session's channel through the
// sidecar client, beside a bare read loop on the same kind of socket.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../libs/varko-app/tests/fake_sidecar.hpp"
#include "varko/app/session_client.hpp"
#include "varko/app/video_framer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kTrozo = 64 * 1024;

QByteArray registro(std::size_t carga, bool clave) {
  QByteArray r(static_cast<qsizetype>(14 + 2 + carga), '\x5a');
  const auto n = static_cast<std::uint32_t>(carga);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(n >> (8 * i));
  r[4] = clave ? 1 : 0;
  std::memset(r.data() + 5, 0, 8);
  r[13] = 2;
  r[14] = 's';
  r[15] = '1';
  return r;
}

QByteArray flujo(std::size_t carga, std::size_t total) {
  const QByteArray r = registro(carga, true);
  QByteArray f;
  f.reserve(static_cast<qsizetype>(total + static_cast<std::size_t>(r.size())));
  while (static_cast<std::size_t>(f.size()) < total) f += r;
  return f;
}

double porTrozos(const QByteArray& f, const std::function<void(const char*, std::size_t)>& uno) {
  const auto t = Clock::now();
  for (qsizetype i = 0; i < f.size(); i += static_cast<qsizetype>(kTrozo)) {
    uno(f.constData() + i, static_cast<std::size_t>(std::min<qsizetype>(static_cast<qsizetype>(kTrozo), f.size() - i)));
  }
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// MB/s of the framer and of memcpy on the same stream.
void BM_FramerVsMemcpy(benchmark::State& state) {
  const std::size_t carga = static_cast<std::size_t>(state.range(0));
  const QByteArray f = flujo(carga, 64 * 1024 * 1024);
  double tFramer = 0;
  double tCopia = 0;
  std::vector<char> destino(static_cast<std::size_t>(f.size()));
  for (auto _ : state) {
    varko::app::VideoFramer v;
    std::vector<varko::app::VideoFrame> frames;
    tFramer += porTrozos(f, [&](const char* p, std::size_t n) {
      v.add(p, n, frames);
      frames.clear();
    });
    std::size_t en = 0;
    tCopia += porTrozos(f, [&](const char* p, std::size_t n) {
      std::memcpy(destino.data() + en, p, n);
      en += n;
    });
    benchmark::DoNotOptimize(destino.data());
  }
  const double mb = static_cast<double>(f.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["framer_MBps"] = mb / tFramer;
  state.counters["memcpy_MBps"] = mb / tCopia;
  state.counters["framer_div_memcpy"] = (mb / tFramer) / (mb / tCopia);
}
BENCHMARK(BM_FramerVsMemcpy)->Arg(1'400'000)->Arg(20'000)->Iterations(5)->Unit(benchmark::kMillisecond);

// Nanoseconds per byte: flat from 64 KiB to 16 MiB records, beside memcpy of
// the same chunks into one record-sized buffer (which grows out of the caches
// with the record as the framer's does).
void BM_FramerPorByte(benchmark::State& state) {
  const std::size_t carga = static_cast<std::size_t>(state.range(0));
  const QByteArray f = flujo(carga, std::max<std::size_t>(64 * 1024 * 1024, carga * 2));
  const std::size_t registroTam = carga + 16;
  std::vector<char> destino(registroTam);
  double t = 0;
  double tCopia = 0;
  // One framer for the run, as a client keeps one for its socket: the
  // steady state, after its first records.
  varko::app::VideoFramer v;
  std::vector<varko::app::VideoFrame> frames;
  porTrozos(f, [&](const char* p, std::size_t n) {
    v.add(p, n, frames);
    frames.clear();
  });
  for (auto _ : state) {
    t += porTrozos(f, [&](const char* p, std::size_t n) {
      v.add(p, n, frames);
      frames.clear();
    });
    std::size_t en = 0;
    tCopia += porTrozos(f, [&](const char* p, std::size_t n) {
      const std::size_t a = std::min(n, registroTam - en);
      std::memcpy(destino.data() + en, p, a);
      en += a;
      if (en == registroTam) {
        en = 0;
        std::memcpy(destino.data(), p + a, n - a);
        en = n - a;
      }
    });
    benchmark::DoNotOptimize(destino.data());
  }
  const double bytes = static_cast<double>(f.size()) * static_cast<double>(state.iterations());
  state.counters["ns_per_byte"] = t * 1e9 / bytes;
  state.counters["memcpy_ns_per_byte"] = tCopia * 1e9 / bytes;
  state.counters["framer_div_memcpy"] = tCopia / t;
}
BENCHMARK(BM_FramerPorByte)->Arg(64 * 1024)->Arg(1024 * 1024)->Arg(16 * 1024 * 1024)->Iterations(5)->Unit(benchmark::kMillisecond);

// Frames per second from the video socket to the session's channel, and a
// bare read loop on a unix socket fed the same bytes.
void BM_SocketASesion(benchmark::State& state) {
  constexpr int kFrames = 3000;
  const QByteArray r = registro(20'000, false);
  QByteArray todo;
  for (int i = 0; i < kFrames; ++i) todo += r;
  double tCliente = 0;
  double tBase = 0;
  for (auto _ : state) {
    {
      QTemporaryDir dir;
      varko::app::testing::FakeSidecar fake(dir.path());
      varko::app::SessionClient::Opciones o;
      o.servicio = varko::app::AjustesDelServicio{"https://a", "wss://s/v1/ws", "k:x", {}, {}, {}};
      o.programa = varko::app::testing::programa(dir, "sidecar", "exec sleep 300");
      o.carpetaDeSockets = dir.path();
      varko::app::SessionClient c(QStringLiteral("/d"), QStringLiteral("r"), o);
      bool listo = false;
      c.start([&](auto) { listo = true; });
      varko::app::testing::hasta([&] { return listo && fake.aceptado(); });
      auto s = *c.abrirSesion(QStringLiteral("1"));
      int llegados = 0;
      QObject::connect(s.get(), &varko::app::SesionRemota::fotograma, [&](const varko::app::VideoFrame&) { ++llegados; });
      const auto t = Clock::now();
      fake.video(todo);
      varko::app::testing::hasta([&] { return llegados == kFrames; }, 60000);
      tCliente += std::chrono::duration<double>(Clock::now() - t).count();
      bool fin = false;
      c.dispose([&](auto) { fin = true; });
      varko::app::testing::hasta([&] { return fin; });
    }
    int par[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, par);
    std::thread escritor([&] {
      const char* p = todo.constData();
      std::size_t n = static_cast<std::size_t>(todo.size());
      while (n > 0) {
        const auto k = ::send(par[0], p, n, MSG_NOSIGNAL);
        if (k <= 0) break;
        p += k;
        n -= static_cast<std::size_t>(k);
      }
      ::shutdown(par[0], SHUT_WR);
    });
    const auto t = Clock::now();
    std::vector<char> buf(kTrozo);
    std::size_t leidos = 0;
    for (;;) {
      const auto k = ::recv(par[1], buf.data(), buf.size(), 0);
      if (k <= 0) break;
      leidos += static_cast<std::size_t>(k);
    }
    tBase += std::chrono::duration<double>(Clock::now() - t).count();
    benchmark::DoNotOptimize(leidos);
    escritor.join();
    ::close(par[0]);
    ::close(par[1]);
  }
  const double n = kFrames * static_cast<double>(state.iterations());
  state.counters["client_fps"] = n / tCliente;
  state.counters["bare_read_fps"] = n / tBase;
  state.counters["client_div_bare"] = (n / tCliente) / (n / tBase);
}
BENCHMARK(BM_SocketASesion)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
