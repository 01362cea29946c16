// GCC 12 pairs Asio's coroutine frame allocation (its recycling allocator)
// with the frame's operator delete when it inlines both, and reports a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "varko/sidecar/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include <boost/asio/signal_set.hpp>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "varko/rt/task_group.hpp"
#include "varko/sidecar/host_settings.hpp"
#include "varko/sidecar/line_reader.hpp"
#include "varko/sidecar/sidecar.hpp"
#include "varko/sidecar/video.hpp"

namespace varko::sidecar {

bool blank_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto b = static_cast<unsigned char>(line[i]);
    std::uint32_t cp = 0;
    std::size_t n = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else {
      n = 4;
      cp = b & 0x07;
    }
    if (i + n > line.size()) return false;
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    const bool white = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (!white) return false;
    i += n;
  }
  return true;
}

namespace {

// A socket file this program bound, removed at a normal end unless another
// program has put its own at the path meanwhile.
class SocketFile {
 public:
  explicit SocketFile(std::filesystem::path path) : path_(std::move(path)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) id_ = {st.st_dev, st.st_ino};
  }
  void remove() const {
    struct stat st {};
    if (!id_ || ::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    if (std::pair{st.st_dev, st.st_ino} == *id_) ::unlink(path_.c_str());
  }

 private:
  std::filesystem::path path_;
  std::optional<std::pair<dev_t, ino_t>> id_;
};

struct Tick {};
struct Stop {};
using LoopInput = std::variant<LineResult, Internal, Tick, Stop>;

rt::Task<void> write_events(FlujoPtr out, rt::Receiver<Event> events) {
  for (;;) {
    auto e = co_await events.receive();
    if (!e) co_return;
    auto line = encode_event(*e);
    if (!line) {
      spdlog::error("evento no serializable err={}", text(line.error()));
      continue;
    }
    line->push_back('\n');
    auto written = co_await out->write_all(as_bytes(std::string_view(*line)));
    if (!written) co_return;
  }
}

}  // namespace

rt::Task<Result<void, SessionError>> run(Config config, RunDeps deps) {
  const rt::Executor ex = co_await asio::this_coro::executor;

  // Listeners.
  std::optional<Escucha> control;
  std::optional<Escucha> video;
  std::vector<SocketFile> socket_files;
  if (config.tcp()) {
    VARKO_CO_TRY(auto c, Escucha::bind_tcp(ex, *config.token, deps.clock));
    control.emplace(std::move(c));
    if (config.tcp_video) {
      VARKO_CO_TRY(auto v, Escucha::bind_tcp(ex, *config.token, deps.clock));
      video.emplace(std::move(v));
    }
    const std::string line = listen_line(control->puerto(), video ? video->puerto() : std::nullopt) + "\n";
    if (!deps.write_listen || !deps.write_listen(line)) {
      co_return err(SessionError::io("no se pudo escribir la línea de escucha"));
    }
  } else {
    if (config.video_socket) {
      VARKO_CO_TRY(auto v, Escucha::bind(ex, *config.video_socket));
      video.emplace(std::move(v));
      socket_files.emplace_back(*config.video_socket);
    }
    VARKO_CO_TRY(auto c, Escucha::bind(ex, config.socket));
    control.emplace(std::move(c));
    socket_files.emplace_back(config.socket);
  }
  // The secret is not needed any more: each listener holds its own copy.
  config.token.reset();

  rt::TaskGroup background(ex);
  std::optional<VideoSender> video_tx;
  if (video) {
    auto [tx, rx] = video_queue();
    video_tx.emplace(std::move(tx));
    background.spawn(servir_video(std::move(*video), std::move(rx)));
    video.reset();
  }
  spdlog::info("a la espera de la app tcp={}", config.tcp());

  VARKO_CO_TRY(auto trust, trust_of(config));
  (void)trust;  // handed to the engine when it starts

  auto accepted = co_await control->aceptar();
  if (!accepted) co_return err(SessionError::io(accepted.error().message()));
  FlujoPtr app = std::move(*accepted);
  spdlog::info("app conectada");

  auto [events_tx, events_rx] = rt::unbounded<Event>();
  rt::TaskGroup writer(ex);
  writer.spawn(write_events(app, std::move(events_rx)));

  auto [loop_tx, loop_rx] = rt::unbounded<LoopInput>();
  auto read_allow = [dir = config.data] { return load_allow(dir); };
  const bool allow = co_await blocking_call(deps.blocking, std::move(read_allow));
  const ControlAccess first_control = co_await deps.platform->probe_control();

  SidecarDeps sd{ex,
                 deps.blocking,
                 config.data,
                 events_tx,
                 video_tx,
                 [tx = loop_tx](Internal m) mutable { (void)tx.try_send(LoopInput{std::move(m)}); },
                 deps.starter,
                 deps.platform,
                 deps.clock};
  video_tx.reset();
  auto sidecar = std::make_unique<Sidecar>(std::move(sd), allow, first_control);

  // The sources of the loop. The line reader waits for the loop to finish
  // with a line before it reads the next, so a flood of lines waits in the
  // socket, not in memory.
  rt::TaskGroup sources(ex);
  auto [credit_tx, credit_rx] = rt::bounded<bool>(1);
  sources.spawn([](FlujoPtr in, rt::Sender<LoopInput> out, rt::Receiver<bool> credit) -> rt::Task<void> {
    LineReader reader(std::move(in));
    for (;;) {
      LineResult r = co_await reader.next();
      const bool last = std::holds_alternative<LineEnd>(r) || std::holds_alternative<LineError>(r);
      if (!out.try_send(LoopInput{std::move(r)}) || last) co_return;
      if (!co_await credit.receive()) co_return;
    }
  }(app, loop_tx, std::move(credit_rx)));
  auto tick_pending = std::make_shared<std::atomic<bool>>(false);
  sources.spawn([](rt::Sender<LoopInput> out, rt::ClockHandle clock,
                   std::shared_ptr<std::atomic<bool>> pending) -> rt::Task<void> {
    for (;;) {
      if (!pending->exchange(true) && !out.try_send(LoopInput{Tick{}})) co_return;
      co_await clock->sleep_for(kControlProbeInterval);
    }
  }(loop_tx, deps.clock, tick_pending));
  if (deps.signals) {
    sources.spawn([](rt::Executor e, rt::Sender<LoopInput> out) -> rt::Task<void> {
      asio::signal_set signals(e);
      boost::system::error_code ec;
      signals.add(SIGINT, ec);
      if (ec) {
        (void)out.try_send(LoopInput{Stop{}});  // counts as SIGINT received
        co_return;
      }
      signals.add(SIGTERM, ec);
      co_await signals.async_wait(asio::use_awaitable);
      (void)out.try_send(LoopInput{Stop{}});
    }(ex, loop_tx));
  }
  loop_tx = rt::Sender<LoopInput>(nullptr);

  Result<void, SessionError> outcome;
  bool stop = false;
  while (!stop) {
    auto input = co_await loop_rx.receive();
    if (!input) break;
    if (auto* line = std::get_if<LineResult>(&*input)) {
      if (auto* text_line = std::get_if<std::string>(line)) {
        if (!blank_line(*text_line)) {
          auto command = proto::parse_command(*text_line);
          wipe(text_line->data(), text_line->size());
          if (!command) {
            sidecar->send(Event::coded(std::nullopt, codes::kBadCommand, codes::kBadCommandMessage));
          } else {
            auto done = co_await sidecar->dispatch(std::move(*command));
            if (!done) {
              spdlog::warn("orden fallida err={}", text(done.error().error));
              sidecar->send(done.error().error.to_event(std::move(done.error().session)));
            }
          }
        }
        (void)credit_tx.try_send(true);
      } else if (std::holds_alternative<LineTooLong>(*line)) {
        sidecar->send(Event::coded(std::nullopt, codes::kBadCommand, codes::kBadCommandMessage));
        (void)credit_tx.try_send(true);
      } else if (std::holds_alternative<LineEnd>(*line)) {
        stop = true;
      } else {
        outcome = err(SessionError::io(std::get<LineError>(*line).code.message()));
        break;
      }
    } else if (auto* message = std::get_if<Internal>(&*input)) {
      co_await sidecar->on_internal(std::move(*message));
    } else if (std::holds_alternative<Tick>(*input)) {
      tick_pending->store(false);
      co_await sidecar->refresh_control();
    } else {
      stop = true;
    }
  }

  sources.cancel();
  if (stop) {
    sidecar->shutdown();
    writer.cancel();
    spdlog::info("app desconectada, sidecar parando");
  }
  sidecar.reset();
  writer.cancel();
  background.cancel();
  app->close();
  control->close();
  if (stop) {
    for (const auto& f : socket_files) f.remove();
  }
  co_return outcome;
}

}  // namespace varko::sidecar
