// An unattended session's time from the viewer's connect to its first frame
// of video, with the access password, on this machine: hosted by the agent
// (varkod run, whose helper child captures the screen) and, in the same run
// beside it, by a varko-session host signed in with the same password set.
// The stand-in service, a private X server showing the test picture and one
// viewer varko-session are shared; each iteration opens a session, answers
// the password prompt, waits for the first video record, closes it and waits
// for the host to have ended it. The agent's row gives agent ÷ sidecar.
//
// Then the agent's drop box: the time from the rename of request.json into
// the data folder of a `varkod run` (its own stand-in service, no screen) to
// the request's id in status.json, for ask_permissions and set_password,
// each request renamed at a random moment of the control task's 300 ms
// cycle. The reference is a reader that looks at the folder every 300 ms and
// answers at once: a wait spread evenly over the cycle, p50 150 ms and p99
// 297 ms. Printed: p50/p99 of each and agent ÷ that reader (lower is better;
// above 1 by the time the request itself takes).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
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

constexpr auto kStep = 40s;
const std::string kPassword = "contraseña-de-prueba";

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

// The viewer's video socket: the moment the watched session's first record
// arrived.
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
    first_.reset();
  }
  std::optional<Clock::time_point> first_frame(Clock::time_point give_up) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, give_up, [&] { return first_.has_value(); });
    return first_;
  }

 private:
  void read_loop() {
    client::RecordReader records;
    std::vector<std::uint8_t> bytes;
    while (link_.read_some(bytes)) {
      records.feed(bytes);
      while (auto r = records.next()) {
        std::lock_guard lock(mu_);
        if (r->session == session_ && !first_) {
          first_ = Clock::now();
          cv_.notify_all();
        }
      }
    }
  }
  client::Link link_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string session_;
  std::optional<Clock::time_point> first_;
  std::thread reader_;
};

class Rig {
 public:
  static Rig& get() {
    static Rig rig;
    return rig;
  }
  std::string error;
  std::string sidecar_id;  // the display IDs of the two hosts
  std::string agent_id;
  std::unique_ptr<App> viewer;
  std::unique_ptr<Video> video;
  std::unique_ptr<App> host;

 private:
  Rig() {
    dir_ = fsys::temp_directory_path() / ("varko-bench-agent-" + std::to_string(::getpid()));
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
    error = start();
  }
  ~Rig() {
    viewer.reset();
    video.reset();
    host.reset();
    programs_.clear();
    std::error_code ec;
    fsys::remove_all(dir_, ec);
  }

  std::string start() {
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    programs_.push_back(std::make_unique<Program>(std::vector<std::string>{VARKO_PICTURE_PROGRAM}, dir_ / "muestra.log"));
    const fsys::path info_file = dir_ / "servicio.json";
    programs_.push_back(std::make_unique<Program>(
        std::vector<std::string>{VARKO_SERVICE_PROGRAM, "--info", info_file.string()}, dir_ / "servicio.log"));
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
    const std::vector<std::string> service{"--api", member("api"), "--signal", member("signal"),
                                           "--root", member("root"), "--sig", member("sig")};

    auto sidecar = [&](const std::string& name, bool viewer_side, std::unique_ptr<App>& app,
                       std::unique_ptr<Video>* v) -> std::string {
      const fsys::path d = dir_ / name;
      fsys::create_directories(d);
      std::vector<std::string> args{VARKO_SESSION_BIN};
      args.insert(args.end(), service.begin(), service.end());
      for (const std::string& a : {std::string("--data"), (d / "datos").string(), std::string("--socket"),
                                   (d / "c.sock").string(), std::string("--files-dir"), (d / "recibidos").string()}) {
        args.push_back(a);
      }
      if (viewer_side) {
        args.push_back("--video-socket");
        args.push_back((d / "v.sock").string());
      }
      const std::vector<std::string> env{"HOME=" + d.string(), viewer_side ? "DISPLAY=" : "DISPLAY=" + x_.display()};
      programs_.push_back(std::make_unique<Program>(std::move(args), d / "log", env));
      const auto until = Clock::now() + kStep;
      if (v != nullptr) {
        auto link = client::Link::dial(d / "v.sock", until);
        if (!link) return name + ": " + link.error();
        *v = std::make_unique<Video>(std::move(*link));
      }
      auto control = client::Link::dial(d / "c.sock", until);
      if (!control) return name + ": " + control.error();
      app = std::make_unique<App>(std::move(*control));
      app->send(client::login_line("ana@example.test", "clave-ana"));
      auto online = app->wait([](const client::Event& e) {
        return e.name == "state" && !e.member("session") && e.text("state") == "online";
      });
      return online ? std::string() : name + " did not sign in";
    };
    if (auto e = sidecar("anfitrion", false, host, nullptr); !e.empty()) return e;
    auto ready = host->wait([](const client::Event& e) { return e.name == "device" && e.flag("ready") == true; });
    if (!ready) return "the host sidecar did not become ready";
    sidecar_id = ready->text("display_id").value_or("");
    host->send(client::access_password_line(kPassword));
    auto access = host->wait([](const client::Event& e) { return e.name == "access"; });
    if (!access || access->flag("ok") != true) return "the host sidecar did not take the access password";
    if (auto e = sidecar("visor", true, viewer, &video); !e.empty()) return e;

    // The agent, enrolled with unattended access on and the same password.
    const fsys::path a = dir_ / "agente";
    fsys::create_directories(a);
    std::vector<std::string> args{VARKOD_BIN, "run", "--data", (a / "datos").string(), "--public",
                                  (a / "publico.json").string()};
    args.insert(args.end(), service.begin(), service.end());
    programs_.push_back(std::make_unique<Program>(
        std::move(args), a / "log",
        std::vector<std::string>{"HOME=" + a.string(), "VK_UNATTENDED=" + kPassword,
                                 "VK_ENROLL_TOKEN=enrol-o1-desatendido"}));
    while (Clock::now() < give_up + kStep) {
      if (auto bytes = varko::fs::read_file(a / "publico.json", 1 << 20)) {
        auto parsed = varko::json::parse(varko::as_text(*bytes));
        const varko::json::Value* device = parsed ? parsed->find("device") : nullptr;
        const varko::json::Value* helper = parsed ? parsed->find("helper") : nullptr;
        const varko::json::Value* id = parsed ? parsed->find("display_id") : nullptr;
        if (device != nullptr && device->is(varko::json::Value::Kind::String) && device->as_string() == "online" &&
            helper != nullptr && helper->is(varko::json::Value::Kind::Bool) && helper->as_bool() && id != nullptr &&
            id->is(varko::json::Value::Kind::String)) {
          agent_id = id->as_string();
          return {};
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return "the agent did not go online with its helper";
  }

  fsys::path dir_;
  varko::input::testing::Xvfb x_;
  std::vector<std::unique_ptr<Program>> programs_;
};

// One session to `target`: seconds from the connect to the first frame.
std::optional<double> first_frame(Rig& rig, const std::string& target, std::string& why) {
  static int n = 0;
  const std::string id = "b" + std::to_string(++n);
  rig.video->watch(id);
  const auto t0 = Clock::now();
  rig.viewer->send(client::connect_line(id, target));
  auto prompt = rig.viewer->wait([&](const client::Event& e) {
    return e.name == "state" && e.text("session") == id && e.text("state") == "contraseña";
  });
  if (!prompt) {
    why = "no password prompt";
    return std::nullopt;
  }
  rig.viewer->send(client::password_line(id, kPassword));
  auto first = rig.video->first_frame(Clock::now() + kStep);
  if (!first) {
    why = "no video";
    return std::nullopt;
  }
  const double secs = std::chrono::duration<double>(*first - t0).count();
  rig.viewer->send(client::close_line(id));
  auto closed = rig.viewer->wait([&](const client::Event& e) {
    return e.name == "state" && e.text("session") == id && e.text("state").value_or("").starts_with("cerrada");
  });
  if (!closed) {
    why = "the session did not close";
    return std::nullopt;
  }
  return secs;
}

double g_sidecar_s = 0;  // the mean of the sidecar's row

void run_row(benchmark::State& state, bool agent) {
  Rig& rig = Rig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  double total = 0;
  int sessions = 0;
  for (auto _ : state) {
    std::string why;
    auto s = first_frame(rig, agent ? rig.agent_id : rig.sidecar_id, why);
    if (!s) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(*s);
    total += *s;
    ++sessions;
  }
  const double mean = sessions > 0 ? total / sessions : 0;
  state.counters["connect_to_first_frame_ms"] = mean * 1000;
  if (!agent) g_sidecar_s = mean;
  if (agent && g_sidecar_s > 0) {
    state.counters["varko_session_ms"] = g_sidecar_s * 1000;
    state.counters["agent_vs_varko_session"] = mean / g_sidecar_s;
  }
}

void BM_FirstFrameThroughVarkoSession(benchmark::State& state) { run_row(state, false); }
void BM_FirstFrameThroughTheAgent(benchmark::State& state) { run_row(state, true); }
// The reference first: the agent's row compares with it.
BENCHMARK(BM_FirstFrameThroughVarkoSession)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstFrameThroughTheAgent)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// A `varkod run` without a screen against a stand-in service of its own, for
// the request file.
class RequestRig {
 public:
  static RequestRig& get() {
    static RequestRig rig;
    return rig;
  }
  std::string error;
  fsys::path data;

  // Renames a request with this id into the data folder and returns the
  // seconds until status.json carries the id, or none after 20 s.
  std::optional<double> answer_time(std::uint64_t id, const std::string& op, const std::string& extra) {
    const fsys::path tmp = data / "request.tmp";
    {
      std::ofstream f(tmp);
      f << "{\"id\":" << id << ",\"op\":\"" << op << "\"" << extra << "}";
    }
    ::chmod(tmp.c_str(), 0600);
    drain_events();
    const auto t0 = Clock::now();
    if (::rename(tmp.c_str(), (data / "request.json").c_str()) != 0) return std::nullopt;
    const auto give_up = t0 + 20s;
    while (Clock::now() < give_up) {
      if (answered(id)) return std::chrono::duration<double>(Clock::now() - t0).count();
      // status.json is replaced by a rename: woken by that, or after 2 ms.
      pollfd p{watch_, POLLIN, 0};
      if (::poll(&p, 1, 2) > 0) drain_events();
    }
    return std::nullopt;
  }

 private:
  RequestRig() {
    dir_ = fsys::temp_directory_path() / ("varko-bench-peticion-" + std::to_string(::getpid()));
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
    data = dir_ / "datos";
    error = start();
  }
  ~RequestRig() {
    programs_.clear();
    if (watch_ >= 0) ::close(watch_);
    std::error_code ec;
    fsys::remove_all(dir_, ec);
  }

  std::string start() {
    const fsys::path info_file = dir_ / "servicio.json";
    programs_.push_back(std::make_unique<Program>(
        std::vector<std::string>{VARKO_SERVICE_PROGRAM, "--info", info_file.string()}, dir_ / "servicio.log"));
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
    fsys::create_directories(data);
    fsys::permissions(data, fsys::perms::owner_all);
    programs_.push_back(std::make_unique<Program>(
        std::vector<std::string>{VARKOD_BIN, "run", "--data", data.string(), "--synthetic", "--api", member("api"),
                                 "--signal", member("signal"), "--root", member("root"), "--sig", member("sig"),
                                 "--tls-pins", member("pins")},
        dir_ / "agente.log",
        std::vector<std::string>{"HOME=" + dir_.string(), "DISPLAY=", "SSL_CERT_FILE=" + member("ca_file"),
                                 "VK_ICE_ADDRESSES=127.0.0.1"}));
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || ::inotify_add_watch(watch_, data.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      return "no inotify watch on the data folder";
    }
    // The control task takes requests once the engine has started; a first
    // request answered says it runs.
    for (std::uint64_t id = 1; Clock::now() < give_up + kStep; ++id) {
      if (answer_time(id, "ask_permissions", "")) {
        next_id = id + 1;
        return {};
      }
    }
    return "the agent answered no request";
  }

  bool answered(std::uint64_t id) {
    auto bytes = varko::fs::read_file(data / "status.json", 1 << 20);
    if (!bytes) return false;
    auto parsed = varko::json::parse(varko::as_text(*bytes));
    const varko::json::Value* v = parsed ? parsed->find("request_id") : nullptr;
    return v != nullptr && v->is(varko::json::Value::Kind::Number) && v->as_u64() == id;
  }

  void drain_events() {
    alignas(inotify_event) char buf[4096];
    while (::read(watch_, buf, sizeof buf) > 0) {
    }
  }

  fsys::path dir_;
  std::vector<std::unique_ptr<Program>> programs_;
  int watch_ = -1;

 public:
  std::uint64_t next_id = 1;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void request_row(benchmark::State& state, const std::string& op, const std::string& extra) {
  RequestRig& rig = RequestRig::get();
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  // The moment of each rename within the cycle, the same in every run.
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> phase_ms(0, 299);
  std::vector<double> ms;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(rng)));
    auto t = rig.answer_time(rig.next_id++, op, extra);
    if (!t) {
      state.SkipWithError("no answer within 20 s");
      return;
    }
    state.SetIterationTime(*t);
    ms.push_back(*t * 1000);
  }
  // A reader that looks every 300 ms and answers at once.
  constexpr double kPollP50 = 150, kPollP99 = 297;
  const double p50 = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["p50_div_poll"] = p50 / kPollP50;
  state.counters["p99_div_poll"] = p99 / kPollP99;
  std::printf("%s: del renombre a request_id p50 %.0f ms p99 %.0f ms; lectura cada 300 ms p50 %.0f ms p99 %.0f ms; "
              "agente ÷ lectura p50 %.2f p99 %.2f\n",
              op.c_str(), p50, p99, kPollP50, kPollP99, p50 / kPollP50, p99 / kPollP99);
}

void BM_RequestAskPermissions(benchmark::State& state) { request_row(state, "ask_permissions", ""); }
void BM_RequestSetPassword(benchmark::State& state) {
  request_row(state, "set_password", ",\"password\":\"" + kPassword + "\"");
}
BENCHMARK(BM_RequestAskPermissions)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestSetPassword)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
