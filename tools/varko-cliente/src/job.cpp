#include "varko/client/job.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "varko/base/files.hpp"
#include "varko/client/decoder.hpp"
#include "varko/client/figures.hpp"
#include "varko/client/lines.hpp"
#include "varko/client/link.hpp"
#include "varko/client/records.hpp"

extern char** environ;

namespace varko::client {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kSession = "principal";

// The monotonic clock in microseconds: the clock of the capture's pts.
std::uint64_t mono_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

std::chrono::microseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t);
}

StepFailure fail(std::string step, std::string why) { return StepFailure{std::move(step), std::move(why)}; }

// A child process with an optional pipe to its standard input or from its
// standard output, killed when the object goes.
class Child {
 public:
  static Result<Child, std::string> spawn(std::vector<std::string> args, const std::string& display, bool feed_input) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return err(std::string("pipe: ") + std::strerror(errno));
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("DISPLAY=")) env_text.emplace_back(*e);
    }
    env_text.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (feed_input) {
      posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], 0);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    Child c;
    if (feed_input) {
      ::close(pipe_fds[0]);
      c.fd_ = pipe_fds[1];
    } else {
      ::close(pipe_fds[1]);
      c.fd_ = pipe_fds[0];
    }
    if (rc != 0) return err(args[0] + ": " + std::strerror(rc));
    c.pid_ = pid;
    return c;
  }
  Child() = default;
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), fd_(std::exchange(o.fd_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, -1);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Child() { stop(); }

  void write_and_close(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    close_pipe();
  }

  // Its whole output and whether it ended well, within the limit.
  std::optional<std::string> output(std::chrono::milliseconds limit) {
    std::string out;
    const auto until = Clock::now() + limit;
    while (fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    close_pipe();
    int status = 0;
    while (Clock::now() < until) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::optional(out) : std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  void stop() {
    close_pipe();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  void close_pipe() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
};

std::optional<std::string> read_small(const std::filesystem::path& p) {
  auto bytes = fs::read_file(p, 1 << 20);
  if (!bytes) return std::nullopt;
  return std::string(as_text(*bytes));
}

// "clave=valor" lines of the test picture's echo file.
std::optional<std::string> echo_value(const std::string& text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

class Job {
 public:
  explicit Job(const JobOptions& o) : o_(o) {}

  Result<JobFigures, StepFailure> run() {
    VARKO_TRY_VOID(connect_links());
    if (o_.target) {
      // Only the viewer, to a host someone else runs: its video is measured.
      display_id_ = *o_.target;
      VARKO_TRY_VOID(sign_in_viewer());
      VARKO_TRY_VOID(open_session());
      VARKO_TRY_VOID(measure_video());
      VARKO_TRY_VOID(close_all());
      return figures_;
    }
    VARKO_TRY_VOID(sign_in_host());
    VARKO_TRY_VOID(sign_in_viewer());
    VARKO_TRY_VOID(open_session());
    VARKO_TRY_VOID(measure_video());
    VARKO_TRY_VOID(type_text());
    VARKO_TRY_VOID(move_pointer());
    VARKO_TRY_VOID(clipboard_both_ways());
    VARKO_TRY_VOID(send_file());
    VARKO_TRY_VOID(close_all());
    return figures_;
  }

 private:
  using Step = Result<void, StepFailure>;

  // ---- waiting ----

  // Reads both control sockets and the video socket until `done` holds, a
  // sidecar reports an error, a socket ends or the limit passes.
  template <class Pred>
  Step wait(const std::string& step, std::chrono::milliseconds limit, Pred done) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (failure_) return err(fail(step, *failure_));
      if (done()) return {};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return err(fail(step, "no terminó en " + std::to_string(limit.count() / 1000) + " s"));
      pump(std::min<long>(left, 100));
    }
  }

  void pump(long timeout_ms) {
    std::array<pollfd, 3> p{};
    std::array<Link*, 3> links{&host_, &viewer_, &video_};
    for (std::size_t i = 0; i < links.size(); ++i) p[i] = pollfd{links[i]->open() ? links[i]->fd() : -1, POLLIN, 0};
    if (::poll(p.data(), p.size(), static_cast<int>(timeout_ms)) <= 0) return;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < links.size(); ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const bool alive = links[i]->read_some(bytes);
      if (!alive) {
        links[i]->close();
        if (!closing_) failure_ = i == 0 ? "el sidecar anfitrión cerró su conexión"
                                 : i == 1 ? "el sidecar visor cerró su conexión"
                                          : "el sidecar visor cerró el socket de vídeo";
        continue;
      }
      if (i == 2) {
        on_video(bytes);
      } else {
        for (auto& line : links[i]->lines(bytes)) on_line(i == 0, line);
      }
    }
  }

  void on_line(bool host, const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto e = parse_event(line);
    if (!e) {
      failure_ = (host ? "anfitrión: " : "visor: ") + e.error();
      return;
    }
    const std::string& name = e->name;
    if (name == "error") {
      std::string why = e->text("message").value_or("error sin texto");
      if (auto code = e->text("code")) why += " (" + *code + ")";
      failure_ = (host ? "anfitrión: " : "visor: ") + why;
    } else if (name == "state" && !e->member("session")) {
      (host ? host_online_ : viewer_online_) = e->text("state") == "online";
    } else if (host && name == "device") {
      const json::Value* access = e->member("access");
      const json::Value* active = access ? access->find("active") : nullptr;
      host_ready_ = e->flag("ready").value_or(false) && active && active->is(json::Value::Kind::Bool) &&
                    active->as_bool();
      if (auto id = e->text("display_id")) display_id_ = *id;
      host_reason_ = e->text("reason").value_or("");
    } else if (host && name == "access") {
      access_ok_ = e->flag("ok");
      if (access_ok_ == false) {
        failure_ = "anfitrión: " + e->text("message").value_or("contraseña de acceso rechazada") + " (" +
                   e->text("code").value_or("") + ")";
      }
    } else if (!host && name == "state" && e->text("session") == kSession) {
      state_ = e->text("state").value_or("");
      if (auto active = parse_active(state_)) active_ = std::move(*active);
    } else if (!host && name == "clipboard" && e->text("session") == kSession) {
      clipboard_.push_back(e->text("text").value_or(""));
    } else if (!host && name == "stats" && e->text("session") == kSession) {
      if (auto path = e->text("path")) stats_path_ = *path;
    } else if (!host && name == "file" && e->text("session") == kSession) {
      const std::string state = e->text("state").value_or("");
      if (state == "done") file_done_ = Clock::now();
      if (state == "failed") {
        failure_ = "envío fallido: " + e->text("message").value_or("") + " (" + e->text("code").value_or("") + ")";
      }
    }
  }

  void on_video(std::span<const std::uint8_t> bytes) {
    records_.feed(bytes);
    while (auto r = records_.next()) {
      const std::uint64_t now = mono_us();
      if (r->session != kSession) continue;
      ++frames_;
      if (measuring_) {
        ++window_frames_;
        if (auto l = frame_latency_us(r->pts_us, now)) latencies_.push_back(*l);
      }
      auto decoded = decoder_->decode(r->unit);
      if (!decoded) {
        // A picture that cannot be decoded is an error only before the
        // first one (the stream may start after a loss).
        if (decoder_->pictures() == 0 && r->key) failure_ = "vídeo: " + decoded.error();
        continue;
      }
      if (!*decoded) continue;
      if (!first_picture_) {
        figures_.first_frame = since(connect_sent_);
        first_picture_ = save_picture("primer-fotograma.png");
      }
      if (typed_mark_us_ && !typed_picture_ && r->pts_us >= *typed_mark_us_) {
        typed_picture_ = save_picture("tras-escribir.png");
      }
    }
    if (records_.broken()) failure_ = "el socket de vídeo trae registros mal formados";
  }

  std::optional<std::filesystem::path> save_picture(const std::string& name) {
    auto picture = decoder_->picture();
    if (!picture) {
      failure_ = "vídeo: " + picture.error();
      return std::nullopt;
    }
    width_ = picture->width;
    height_ = picture->height;
    auto png = encode_png(*picture);
    if (!png) {
      failure_ = "imagen: " + png.error();
      return std::nullopt;
    }
    const auto path = std::filesystem::absolute(o_.out_dir / name);
    if (auto w = fs::replace_file(path, *png, 0644); !w) {
      failure_ = "no se pudo escribir " + path.string() + ": " + fs::text(w.error());
      return std::nullopt;
    }
    return path;
  }

  bool send(Link& link, const std::string& line, const char* who) {
    if (link.send(line)) return true;
    failure_ = std::string("no se pudo escribir al sidecar ") + who;
    return false;
  }

  // ---- steps ----

  Step connect_links() {
    const std::string step = "conexión con los sidecars";
    const auto until = Clock::now() + o_.step_limit;
    if (!o_.target) {
      auto host = Link::dial(o_.host_control, until);
      if (!host) return err(fail(step, "anfitrión: " + host.error()));
      host_ = std::move(*host);
    }
    // The video socket first: records made before it is connected are lost.
    auto video = Link::dial(o_.viewer_video, until);
    if (!video) return err(fail(step, "vídeo del visor: " + video.error()));
    video_ = std::move(*video);
    auto viewer = Link::dial(o_.viewer_control, until);
    if (!viewer) return err(fail(step, "visor: " + viewer.error()));
    viewer_ = std::move(*viewer);
    decoder_.emplace();
    return {};
  }

  Step sign_in_host() {
    send(host_, login_line(o_.email, o_.account_password), "anfitrión");
    VARKO_TRY_VOID(wait("login del anfitrión", o_.step_limit, [&] { return host_online_; }));
    send(host_, access_password_line(o_.access_password), "anfitrión");
    VARKO_TRY_VOID(wait("contraseña de acceso del anfitrión", o_.step_limit, [&] { return access_ok_.has_value(); }));
    auto ready = wait("anfitrión listo", o_.step_limit, [&] { return host_ready_ && !display_id_.empty(); });
    if (!ready && !host_reason_.empty()) ready.error().why += " (motivo: " + host_reason_ + ")";
    return ready;
  }

  Step sign_in_viewer() {
    send(viewer_, login_line(o_.email, o_.account_password), "visor");
    return wait("login del visor", o_.step_limit, [&] { return viewer_online_; });
  }

  Step open_session() {
    connect_sent_ = Clock::now();
    send(viewer_, connect_line(kSession, display_id_), "visor");
    VARKO_TRY_VOID(wait("connect", o_.step_limit, [&] {
      return state_.starts_with("contraseña") || state_.starts_with("activa") || state_.starts_with("cerrada");
    }));
    if (!state_.starts_with("contraseña")) {
      return err(fail("contraseña", "el anfitrión no pidió la contraseña de acceso; estado: " + state_));
    }
    send(viewer_, password_line(kSession, o_.access_password), "visor");
    VARKO_TRY_VOID(wait("contraseña", o_.step_limit, [&] {
      return active_.has_value() || state_.starts_with("cerrada") || state_.starts_with("contraseña resultado=");
    }));
    if (!active_) return err(fail("contraseña", "la sesión no quedó activa; estado: " + state_));
    figures_.connect = since(connect_sent_);
    return wait("primer fotograma", o_.step_limit, [&] { return first_picture_.has_value(); });
  }

  Step measure_video() {
    measuring_ = true;
    const auto start = Clock::now();
    auto ended = wait("vídeo", o_.video + 1s, [&] { return Clock::now() - start >= o_.video; });
    measuring_ = false;
    VARKO_TRY_VOID(std::move(ended));
    figures_.fps = per_second(window_frames_, since(start));
    figures_.latency_p50_us = percentile(latencies_, 50);
    figures_.latency_p99_us = percentile(latencies_, 99);
    if (window_frames_ == 0) return err(fail("vídeo", "no llegó ningún fotograma mientras se medía"));
    return {};
  }

  Step type_text() {
    const std::string step = "escritura";
    const std::uint64_t sent_at = mono_us();
    send(viewer_, type_text_line(kSession, o_.text), "visor");
    std::uint64_t seen_at = sent_at + 1'000'000;
    if (o_.echo_file) {
      VARKO_TRY_VOID(wait(step, o_.step_limit, [&] {
        auto echo = read_small(*o_.echo_file);
        return echo && echo_value(*echo, "texto").value_or("").find(o_.text) != std::string::npos;
      }));
      seen_at = mono_us();
    }
    // A picture captured after the host's screen showed the text.
    typed_mark_us_ = seen_at + 200'000;
    return wait(step, o_.step_limit, [&] { return typed_picture_.has_value(); });
  }

  Step move_pointer() {
    const std::uint32_t monitor = active_->monitors.empty() ? 0 : active_->monitors.front();
    const std::uint16_t x = 49152, y = 16384;  // three quarters across, a quarter down
    send(viewer_, pointer_line(kSession, monitor, x, y), "visor");
    if (!o_.echo_file || width_ == 0) return {};
    // The host's screen may be sent scaled: the picture program names its
    // own size; without it, the video's.
    std::uint32_t screen_w = width_, screen_h = height_;
    if (auto echo = read_small(*o_.echo_file)) {
      unsigned w = 0, h = 0;
      if (std::sscanf(echo_value(*echo, "pantalla").value_or("").c_str(), "%ux%u", &w, &h) == 2 && w > 0 && h > 0) {
        screen_w = w;
        screen_h = h;
      }
    }
    const long want_x = static_cast<long>(std::uint64_t{x} * (screen_w - 1) / 65535);
    const long want_y = static_cast<long>(std::uint64_t{y} * (screen_h - 1) / 65535);
    std::string last;
    auto moved = wait("puntero", o_.step_limit, [&] {
      auto echo = read_small(*o_.echo_file);
      if (!echo) return false;
      last = echo_value(*echo, "puntero").value_or("");
      long px = 0, py = 0;
      if (std::sscanf(last.c_str(), "%ld,%ld", &px, &py) != 2) return false;
      return std::labs(px - want_x) <= 4 && std::labs(py - want_y) <= 4;
    });
    if (!moved) moved.error().why += fmt::format(" (esperado {},{}; visto {})", want_x, want_y, last);
    return moved;
  }

  Step clipboard_both_ways() {
    const std::string to_viewer = "desde el anfitrión " + std::to_string(mono_us());
    const std::string to_host = "desde el visor " + std::to_string(mono_us());
    if (o_.host_display) {
      const std::string step = "portapapeles del anfitrión al visor";
      auto owner = Child::spawn({"xclip", "-quiet", "-selection", "clipboard", "-i"}, *o_.host_display, true);
      if (!owner) return err(fail(step, owner.error()));
      owner->write_and_close(to_viewer);
      VARKO_TRY_VOID(wait(step, o_.step_limit, [&] {
        return std::find(clipboard_.begin(), clipboard_.end(), to_viewer) != clipboard_.end();
      }));
      clipboard_owner_ = std::move(*owner);
    }
    const std::string step = "portapapeles del visor al anfitrión";
    send(viewer_, clipboard_line(kSession, to_host), "visor");
    if (!o_.host_display) return {};
    std::string seen;
    auto arrived = wait(step, o_.step_limit, [&] {
      auto reader = Child::spawn({"xclip", "-selection", "clipboard", "-o"}, *o_.host_display, false);
      if (!reader) return false;
      seen = reader->output(2s).value_or("");
      return seen == to_host;
    });
    clipboard_owner_.stop();
    if (!arrived) arrived.error().why += " (el anfitrión tiene «" + seen.substr(0, 80) + "»)";
    return arrived;
  }

  Step send_file() {
    const std::string step = "archivo";
    const auto path = std::filesystem::absolute(o_.out_dir / fmt::format("envio-{}MB.bin", o_.file_mb));
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::mt19937_64 random(std::random_device{}());
      std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
      for (std::uint64_t i = 0; i < o_.file_mb && out; ++i) {
        for (auto& w : block) w = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
      if (!out.flush()) return err(fail(step, "no se pudo escribir " + path.string()));
    }
    figures_.file_bytes = o_.file_mb << 20;
    const auto start = Clock::now();
    send(viewer_, send_file_line(kSession, "envio-1", path.string()), "visor");
    VARKO_TRY_VOID(wait(step, o_.step_limit + std::chrono::seconds(o_.file_mb / 4), [&] { return file_done_.has_value(); }));
    figures_.file_mb_s =
        mb_per_second(figures_.file_bytes, std::chrono::duration_cast<std::chrono::microseconds>(*file_done_ - start));
    if (o_.received_dir) {
      const auto landed = *o_.received_dir / path.filename();
      std::error_code ec;
      if (std::filesystem::file_size(landed, ec) != figures_.file_bytes || ec) {
        return err(fail(step, "el archivo no llegó entero a " + landed.string()));
      }
      std::ifstream a(path, std::ios::binary), b(landed, std::ios::binary);
      std::vector<char> x(1 << 20), y(1 << 20);
      while (a && b) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin())) {
          return err(fail(step, "el archivo recibido difiere del enviado: " + landed.string()));
        }
      }
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {};
  }

  Step close_all() {
    figures_.frames = frames_;
    figures_.path = active_ ? active_->path : "";
    if (stats_path_ == "direct" || figures_.path == "Direct") {
      figures_.path = "directa";
    } else if (stats_path_ == "relay" || figures_.path == "Relay") {
      figures_.path = "relé";
    } else {
      figures_.path = "desconocida";
    }
    figures_.first_picture = first_picture_.value_or("");
    figures_.typed_picture = typed_picture_.value_or("");
    send(viewer_, close_line(kSession), "visor");
    VARKO_TRY_VOID(wait("cierre", o_.step_limit, [&] { return state_.starts_with("cerrada"); }));
    // The app goes: each sidecar ends when its control connection ends.
    closing_ = true;
    viewer_.finish_writing();
    if (host_.open()) host_.finish_writing();
    return wait("salida de los sidecars", o_.step_limit, [&] { return !viewer_.open() && !host_.open(); });
  }

  const JobOptions& o_;
  Link host_, viewer_, video_;
  RecordReader records_;
  std::optional<Decoder> decoder_;
  std::optional<std::string> failure_;
  bool closing_ = false;

  bool host_online_ = false;
  bool viewer_online_ = false;
  bool host_ready_ = false;
  std::string host_reason_;
  std::string display_id_;
  std::optional<bool> access_ok_;
  std::string state_;
  std::optional<ActiveState> active_;
  std::string stats_path_;
  std::vector<std::string> clipboard_;
  std::optional<Clock::time_point> file_done_;
  Child clipboard_owner_;

  Clock::time_point connect_sent_;
  std::uint64_t frames_ = 0;
  bool measuring_ = false;
  std::uint64_t window_frames_ = 0;
  std::vector<std::uint64_t> latencies_;
  std::uint32_t width_ = 0, height_ = 0;
  std::optional<std::filesystem::path> first_picture_;
  std::optional<std::uint64_t> typed_mark_us_;
  std::optional<std::filesystem::path> typed_picture_;
  JobFigures figures_;
};

}  // namespace

Result<JobFigures, StepFailure> run_job(const JobOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.out_dir, ec);
  if (ec) return err(fail("carpeta de salida", options.out_dir.string() + ": " + ec.message()));
  Job job(options);
  return job.run();
}

std::string describe(const JobFigures& f) {
  auto ms = [](std::chrono::microseconds d) { return millis(static_cast<std::uint64_t>(d.count())); };
  std::string out;
  out += "tiempo de conexión:         " + ms(f.connect) + "\n";
  out += "primer fotograma:           " + ms(f.first_frame) + "\n";
  out += fmt::format("fotogramas por segundo:     {:.1f} ({} recibidos en total)\n", f.fps, f.frames);
  out += "latencia de fotograma p50:  " + (f.latency_p50_us ? millis(*f.latency_p50_us) : "sin medir") + "\n";
  out += "latencia de fotograma p99:  " + (f.latency_p99_us ? millis(*f.latency_p99_us) : "sin medir") + "\n";
  out += fmt::format("archivo:                    {:.1f} MB/s ({} MiB)\n", f.file_mb_s, f.file_bytes >> 20);
  out += "ruta:                       " + f.path + "\n";
  out += "imagen del primer fotograma: " + f.first_picture.string() + "\n";
  out += "imagen tras escribir:        " + f.typed_picture.string() + "\n";
  return out;
}

}  // namespace varko::client
