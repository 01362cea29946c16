// One host sidecar serving several viewer sidecars at once, on this machine,
// each program driven over its sockets as the app drives it: the stand-in
// service, a private X server showing the test picture, one host
// varko-session that admits each incoming session as its user would, and four
// viewer varko-session programs, each with its video socket read as the app
// reads it. The host captures and encodes its screen at 30 fps for each
// session it serves. Over the same window, first with one viewer and then
// with four: the frames each viewer received (in all and per second), the
// host's CPU (its program and the capture helpers it runs) in cores, and, in
// the four viewers' row, beside the one viewer's host CPU, the ratio of the
// two. Each row also gives the host's CPU as a multiple of one viewer
// program's CPU in the same window.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "varko/base/files.hpp"
#include "varko/base/json.hpp"
#include "varko/client/lines.hpp"
#include "varko/client/link.hpp"
#include "varko/client/records.hpp"
#include "varko/input/testing/xvfb.hpp"

namespace {

namespace fsys = std::filesystem;
namespace client = varko::client;
using varko::bench::Program;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kViewers = 4;
constexpr auto kWindow = 5s;  // measured
constexpr auto kWarmUp = 2s;  // after every session shows video
constexpr auto kStep = 40s;   // the limit of each wait

// The app's side of one control connection: lines written, every event read
// on a thread of its own and kept in order.
class App {
 public:
  explicit App(client::Link link) : link_(std::move(link)) {
    reader_ = std::thread([this] { read_loop(); });
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() {
    link_.finish_writing();
    reader_.join();
  }

  void send(const std::string& line) { link_.send(line); }

  // The first event at or after the cursor that satisfies `pred`; the cursor
  // moves past it. None after the limit, or once the sidecar hung up.
  std::optional<client::Event> wait(const std::function<bool(const client::Event&)>& pred) {
    std::unique_lock lock(mu_);
    const auto give_up = Clock::now() + kStep;
    for (;;) {
      for (std::size_t i = cursor_; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          cursor_ = i + 1;
          return events_[i];
        }
      }
      if (closed_ || cv_.wait_until(lock, give_up) == std::cv_status::timeout) return std::nullopt;
    }
  }

 private:
  void read_loop() {
    std::vector<std::uint8_t> bytes;
    while (link_.read_some(bytes)) {
      for (const auto& line : link_.lines(bytes)) {
        auto e = client::parse_event(line);
        if (!e) continue;
        std::lock_guard lock(mu_);
        events_.push_back(std::move(*e));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  client::Link link_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<client::Event> events_;
  std::size_t cursor_ = 0;
  bool closed_ = false;
  std::thread reader_;
};

// A viewer's video socket, read on a thread of its own: the records of the
// session being watched are counted.
class Video {
 public:
  explicit Video(client::Link link) : link_(std::move(link)) {
    reader_ = std::thread([this] { read_loop(); });
  }
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;
  ~Video() {
    ::shutdown(link_.fd(), SHUT_RDWR);
    reader_.join();
  }

  void watch(std::string session) {
    std::lock_guard lock(mu_);
    session_ = std::move(session);
    frames_ = 0;
  }
  std::uint64_t frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  void read_loop() {
    client::RecordReader records;
    std::vector<std::uint8_t> bytes;
    while (link_.read_some(bytes)) {
      records.feed(bytes);
      while (auto r = records.next()) {
        std::lock_guard lock(mu_);
        if (r->session == session_) ++frames_;
      }
    }
  }

  client::Link link_;
  std::mutex mu_;
  std::string session_;
  std::uint64_t frames_ = 0;
  std::thread reader_;
};

struct Sidecar {
  std::unique_ptr<Program> program;
  std::unique_ptr<Video> video;  // viewers only
  std::unique_ptr<App> app;
};

// Everything the rows share, started once.
class Rig {
 public:
  static Rig& get() {
    static Rig rig;
    return rig;
  }

  std::string error;  // why the rig could not start; empty when it runs
  std::string display_id;
  Sidecar host;
  Sidecar viewers[kViewers];
  pid_t x_server() const { return x_.pid(); }

 private:
  Rig() {
    dir_ = fsys::temp_directory_path() / ("varko-bench-sidecars-" + std::to_string(::getpid()));
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
    error = start();
  }
  ~Rig() {
    // The apps go first: each sidecar ends when its app leaves.
    for (auto& v : viewers) {
      v.app.reset();
      v.video.reset();
    }
    host.app.reset();
    for (auto& v : viewers) v.program.reset();
    host.program.reset();
    service_.reset();
    picture_.reset();
    std::error_code ec;
    fsys::remove_all(dir_, ec);
  }

  std::string start() {
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    picture_ = std::make_unique<Program>(std::vector<std::string>{VARKO_PICTURE_PROGRAM}, dir_ / "muestra.log");
    const fsys::path info_file = dir_ / "servicio.json";
    service_ = std::make_unique<Program>(std::vector<std::string>{VARKO_SERVICE_PROGRAM, "--info", info_file.string()},
                                         dir_ / "servicio.log");
    const auto give_up = Clock::now() + kStep;
    std::optional<varko::json::Value> info;
    while (!info && Clock::now() < give_up) {
      if (auto bytes = varko::fs::read_file(info_file, 1 << 20)) {
        if (auto parsed = varko::json::parse(varko::as_text(*bytes))) info = std::move(*parsed);
      }
      if (!info) std::this_thread::sleep_for(20ms);
    }
    if (!info) return "the stand-in service wrote no information";
    auto member = [&](const char* key) {
      const varko::json::Value* v = info->find(key);
      return v != nullptr && v->is(varko::json::Value::Kind::String) ? v->as_string() : std::string();
    };
    ::setenv("SSL_CERT_FILE", member("ca_file").c_str(), 1);
    ::setenv("VK_TLS_PINS", member("pins").c_str(), 1);
    ::setenv("VK_ICE_ADDRESSES", "127.0.0.1", 1);
    ::setenv("VK_X11_CAPTURE_HELPER", VARKO_CAPTURE_HELPER, 1);
    const std::vector<std::string> common{VARKO_SESSION_BIN, "--api",   member("api"), "--signal",
                                          member("signal"),  "--root",  member("root"), "--sig",
                                          member("sig")};

    auto launch = [&](Sidecar& s, const std::string& name, bool viewer) -> std::string {
      const fsys::path d = dir_ / name;
      fsys::create_directories(d);
      std::vector<std::string> args = common;
      for (const std::string& a : {std::string("--data"), (d / "datos").string(), std::string("--socket"),
                                   (d / "c.sock").string(), std::string("--files-dir"), (d / "recibidos").string()}) {
        args.push_back(a);
      }
      if (viewer) {
        args.push_back("--video-socket");
        args.push_back((d / "v.sock").string());
      }
      // Viewers have no screen to share, as in the main job.
      const std::vector<std::string> env{"HOME=" + d.string(), viewer ? "DISPLAY=" : "DISPLAY=" + x_.display()};
      s.program = std::make_unique<Program>(std::move(args), d / "log", env);
      const auto until = Clock::now() + kStep;
      if (viewer) {
        // The video socket first: records made before it is connected are lost.
        auto video = client::Link::dial(d / "v.sock", until);
        if (!video) return name + ": " + video.error();
        s.video = std::make_unique<Video>(std::move(*video));
      }
      auto control = client::Link::dial(d / "c.sock", until);
      if (!control) return name + ": " + control.error();
      s.app = std::make_unique<App>(std::move(*control));
      s.app->send(client::login_line("ana@example.test", "clave-ana"));
      auto online = s.app->wait([](const client::Event& e) {
        return e.name == "state" && !e.member("session") && e.text("state") == "online";
      });
      return online ? std::string() : name + " did not sign in";
    };
    if (auto e = launch(host, "anfitrion", false); !e.empty()) return e;
    auto ready = host.app->wait([](const client::Event& e) { return e.name == "device" && e.flag("ready") == true; });
    if (!ready) return "the host did not become ready for sessions";
    display_id = ready->text("display_id").value_or("");
    for (int i = 0; i < kViewers; ++i) {
      if (auto e = launch(viewers[i], "visor" + std::to_string(i), true); !e.empty()) return e;
    }
    return {};
  }

  fsys::path dir_;
  varko::input::testing::Xvfb x_;
  std::unique_ptr<Program> picture_;
  std::unique_ptr<Program> service_;
};

struct Window {
  double host_cores = 0;       // the host's program and its capture helpers
  double viewer_cores = 0;     // one viewer program, the mean of those watching
  double x_cores = 0;          // the X server the host captures
  double frames = 0;           // per viewer, the mean
  double fps = 0;              // per viewer, the mean
  double fps_min = 0;          // the slowest viewer
};

double g_one_viewer_cores = 0;  // the host's CPU of the one-viewer row

// Opens `n` sessions at once, one per viewer, which the host's user accepts;
// measures a window once every viewer shows video; closes them and waits for
// the host to have ended each (its capture helpers gone).
std::optional<std::string> watch(benchmark::State& state, Rig& rig, int n, Window& w) {
  static int round = 0;
  ++round;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back("b" + std::to_string(round) + "-" + std::to_string(i));
    rig.viewers[i].video->watch(ids.back());
    rig.viewers[i].app->send(client::connect_line(ids.back(), rig.display_id));
  }
  for (int i = 0; i < n; ++i) {
    auto asking = rig.host.app->wait(
        [](const client::Event& e) { return e.name == "inbound" && e.text("phase") == "asking"; });
    if (!asking) return "the host was not asked for session " + std::to_string(i);
    rig.host.app->send(
        client::Line("respond").text("session", asking->text("session").value_or("")).text("mode", "control").done());
  }
  for (int i = 0; i < n; ++i) {
    const std::string& id = ids[static_cast<std::size_t>(i)];
    auto active = rig.viewers[i].app->wait([&](const client::Event& e) {
      const std::string s = e.text("state").value_or("");
      return e.name == "state" && e.text("session") == id && (s.starts_with("activa") || s.starts_with("cerrada"));
    });
    if (!active || !active->text("state")->starts_with("activa")) return "session " + id + " did not become active";
  }
  const auto give_up = Clock::now() + kStep;
  for (int i = 0; i < n; ++i) {
    while (rig.viewers[i].video->frames() == 0) {
      if (Clock::now() > give_up) return "no video at viewer " + std::to_string(i);
      std::this_thread::sleep_for(10ms);
    }
  }
  std::this_thread::sleep_for(kWarmUp);

  const pid_t host = rig.host.program->pid();
  std::vector<std::uint64_t> frames0(static_cast<std::size_t>(n));
  std::vector<double> viewer0(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    frames0[static_cast<std::size_t>(i)] = rig.viewers[i].video->frames();
    viewer0[static_cast<std::size_t>(i)] = varko::bench::tree_cpu_seconds(rig.viewers[i].program->pid());
  }
  const std::size_t helpers = varko::bench::process_tree(host).size() - 1;
  const double host0 = varko::bench::tree_cpu_seconds(host);
  const double x0 = varko::bench::cpu_seconds(rig.x_server());
  const auto t0 = Clock::now();
  for (auto _ : state) std::this_thread::sleep_for(kWindow);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  w.host_cores = (varko::bench::tree_cpu_seconds(host) - host0) / secs;
  w.x_cores = (varko::bench::cpu_seconds(rig.x_server()) - x0) / secs;
  if (varko::bench::process_tree(host).size() - 1 != helpers) return "a capture helper came or went while measuring";
  w.fps_min = 1e9;
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const double got = static_cast<double>(rig.viewers[i].video->frames() - frames0[k]);
    w.frames += got / n;
    w.fps += got / secs / n;
    w.fps_min = std::min(w.fps_min, got / secs);
    w.viewer_cores += (varko::bench::tree_cpu_seconds(rig.viewers[i].program->pid()) - viewer0[k]) / secs / n;
  }
  if (helpers != static_cast<std::size_t>(n)) {
    return "the host runs " + std::to_string(helpers) + " capture helpers for " + std::to_string(n) + " sessions";
  }

  for (int i = 0; i < n; ++i) rig.viewers[i].app->send(client::close_line(ids[static_cast<std::size_t>(i)]));
  for (int i = 0; i < n; ++i) {
    auto closed = rig.host.app->wait(
        [](const client::Event& e) { return e.name == "inbound" && e.text("phase") == "closed"; });
    if (!closed) return "the host did not end session " + std::to_string(i);
  }
  while (varko::bench::process_tree(host).size() > 1) {
    if (Clock::now() > give_up + kStep) return "the host's capture helpers did not end";
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

void BM_OneHostViewers(benchmark::State& state) {
  Rig& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  Window w;
  if (auto failed = watch(state, rig, n, w)) {
    state.SkipWithError(failed->c_str());
    return;
  }
  state.counters["viewers"] = n;
  state.counters["frames_per_viewer"] = w.frames;
  state.counters["fps_per_viewer"] = w.fps;
  state.counters["fps_slowest_viewer"] = w.fps_min;
  state.counters["host_cpu_cores"] = w.host_cores;
  state.counters["viewer_cpu_cores"] = w.viewer_cores;
  state.counters["host_vs_one_viewer_program"] = w.viewer_cores > 0 ? w.host_cores / w.viewer_cores : 0;
  state.counters["x_server_cpu_cores"] = w.x_cores;
  if (n == 1) g_one_viewer_cores = w.host_cores;
  if (n > 1 && g_one_viewer_cores > 0) {
    state.counters["host_cpu_cores_one_viewer"] = g_one_viewer_cores;
    state.counters["host_cpu_vs_one_viewer"] = w.host_cores / g_one_viewer_cores;
  }
}
// One viewer first: the four viewers' row compares with it. About 10 s each.
BENCHMARK(BM_OneHostViewers)->Arg(1)->Arg(kViewers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
