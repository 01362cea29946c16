#include "varko/link/serve.hpp"

#include <pthread.h>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "varko/link/frame.hpp"
#include "varko/link/msg.hpp"

namespace varko::link {
namespace {

using Clock = std::chrono::steady_clock;

// A stop flag that sleeping threads wake on.
class Stop {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return stop_;
  }
  // True when stopped before `deadline`.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return stop_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

struct Open {
  peer::Platform platform;
  std::optional<std::string> last_clip;
};

struct Platforms {
  std::mutex mu;
  std::map<std::uint32_t, Open> open;
};

// What the serve loop and one video thread share.
struct StreamCtl {
  Stop stop;
  std::mutex key_mu;
  std::optional<core::KeyframeRequester> key;
  std::atomic<bool> done{false};
};

// Ends of video threads, for the bounded join at the end.
struct Ends {
  std::mutex mu;
  std::condition_variable cv;
  void note() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

struct Pump {
  std::shared_ptr<core::HostFactory> factory;
  std::uint32_t id;
  peer::Monitor mon;
  bool resume;
  std::shared_ptr<HelperOut> out;
  std::shared_ptr<StreamCtl> ctl;
  ServeTimings t;

  void log(const std::string& line) const { (void)out->emit(evt::Log{line}); }

  void run() {
    std::optional<Clock::time_point> failing_since;
    for (;;) {
      if (ctl->stop.is_set()) return;
      auto source = factory->video(mon);
      if (!source) {
        const std::string why = text(source.error());
        if (!resume) {
          (void)out->emit(evt::VideoEnded{id, why});
          return;
        }
        if (!failing_since) failing_since = Clock::now();
        if (Clock::now() - *failing_since >= t.reopen_limit) {
          (void)out->emit(evt::VideoEnded{id, why});
          return;
        }
        log(fmt::format("vídeo: la fuente no abre ({}); se reintenta", why));
        if (ctl->stop.wait_until(Clock::now() + t.reopen_delay)) return;
        continue;
      }
      failing_since.reset();
      {
        std::lock_guard lock(ctl->key_mu);
        ctl->key = (*source)->keyframe_requester();
      }
      if (!resume && !out->emit(evt::VideoStarted{id})) return;
      resume = true;
      const auto interval = (*source)->frame_interval();
      auto deadline = Clock::now();
      for (;;) {
        if (ctl->stop.is_set()) return;
        auto next = (*source)->next_frame();
        if (std::holds_alternative<core::EndOfStream>(next)) {
          (void)out->emit(evt::VideoEnded{id, std::nullopt});
          return;
        }
        if (const auto* e = std::get_if<core::VideoError>(&next)) {
          log(fmt::format("vídeo: la fuente falló ({}); se vuelve a abrir", text(*e)));
          {
            std::lock_guard lock(ctl->key_mu);
            ctl->key.reset();
          }
          source->reset();
          if (ctl->stop.wait_until(Clock::now() + t.reopen_delay)) return;
          failing_since = Clock::now();
          break;
        }
        if (ctl->stop.is_set()) return;
        auto w = out->write_video(id, std::get<core::EncodedFrame>(next));
        if (!w) {
          // A frame the link cannot carry ends the stream with a reason; a
          // broken pipe ends it without one (nobody would read it).
          if (w.error().kind == IoError::Kind::InvalidInput) (void)out->emit(evt::VideoEnded{id, text(w.error())});
          return;
        }
        // Paced by the source's interval. A source that is behind (or has
        // none) goes on at once: a timed wait whose time has passed still
        // costs the thread a trip through the scheduler per frame.
        const auto now = Clock::now();
        deadline = std::max(deadline + std::chrono::duration_cast<Clock::duration>(interval), now);
        if (deadline > now ? ctl->stop.wait_until(deadline) : ctl->stop.is_set()) return;
      }
    }
  }
};

class Server {
 public:
  Server(std::shared_ptr<core::HostFactory> factory, std::shared_ptr<HelperOut> out, ServeTimings t)
      : factory_(std::move(factory)), out_(std::move(out)), t_(t) {}

  Result<void, IoError> start_watcher() {
    try {
      watcher_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "varko-portapap");
        watch();
      });
    } catch (const std::system_error& e) {
      return err(IoError::other(e.what()));
    }
    return {};
  }

  Result<void, IoError> handle(Cmd c) {
    reap();
    return std::visit([&](auto& m) { return on(m); }, c);
  }

  ServeEnd finish(Result<void, IoError> result) {
    watcher_stop_.set();
    for (auto& [id, ctl] : streams_) ctl->stop.set();
    for (auto& r : threads_) r.ctl->stop.set();
    {
      std::map<std::uint32_t, Open> dropped;
      std::lock_guard lock(platforms_.mu);
      dropped.swap(platforms_.open);
    }
    if (watcher_.joinable()) watcher_.join();
    // Video threads end at their next look at the stop flag; one stuck in
    // its source or on the pipe is waited for up to the bound.
    const auto deadline = Clock::now() + t_.join_bound;
    {
      std::unique_lock lock(ends_->mu);
      ends_->cv.wait_until(lock, deadline, [&] {
        for (auto& r : threads_) {
          if (!r.ctl->done) return false;
        }
        return true;
      });
    }
    std::size_t left = 0;
    for (auto& r : threads_) {
      if (r.ctl->done) {
        r.thread.join();
      } else {
        r.thread.detach();
        ++left;
      }
    }
    threads_.clear();
    return ServeEnd{std::move(result), left};
  }

 private:
  struct Running {
    std::shared_ptr<StreamCtl> ctl;
    std::thread thread;
  };

  // Joins the video threads that have ended.
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ctl->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Result<void, IoError> posted(const Evt& e) {
    VARKO_TRY_VOID(out_->post(e));
    if (auto f = out_->failed()) return err(std::move(*f));
    return {};
  }

  Result<void, IoError> on(cmd::Open& c) {
    auto p = factory_->platform();
    if (!p) return posted(evt::OpenFailed{c.id, p.error()});
    auto monitors = p->screen->monitors();
    const bool sas = p->input->sas_supported();
    std::optional<Open> old;
    {
      std::lock_guard lock(platforms_.mu);
      if (auto it = platforms_.open.find(c.id); it != platforms_.open.end()) old = std::move(it->second);
      platforms_.open[c.id] = Open{std::move(*p), std::nullopt};
    }
    old.reset();  // released before the new one is announced
    return posted(evt::Opened{c.id, std::move(monitors), sas});
  }

  Result<void, IoError> on(cmd::Close& c) {
    std::optional<Open> old;
    {
      std::lock_guard lock(platforms_.mu);
      if (auto it = platforms_.open.find(c.id); it != platforms_.open.end()) {
        old = std::move(it->second);
        platforms_.open.erase(it);
      }
    }
    return {};
  }

  Result<void, IoError> on(cmd::Input& c) {
    std::lock_guard lock(platforms_.mu);
    if (auto it = platforms_.open.find(c.id); it != platforms_.open.end()) (void)it->second.platform.input->inject(c.ev);
    return {};
  }

  Result<void, IoError> on(cmd::Release& c) {
    std::lock_guard lock(platforms_.mu);
    if (auto it = platforms_.open.find(c.id); it != platforms_.open.end()) it->second.platform.input->release_all();
    return {};
  }

  Result<void, IoError> on(cmd::ClipSet& c) {
    std::lock_guard lock(platforms_.mu);
    if (auto it = platforms_.open.find(c.id); it != platforms_.open.end()) {
      if (it->second.platform.clipboard->set_text(c.text)) it->second.last_clip = std::move(c.text);
    }
    return {};
  }

  Result<void, IoError> on(cmd::VideoStart& c) {
    if (auto it = streams_.find(c.id); it != streams_.end()) it->second->stop.set();
    auto ctl = std::make_shared<StreamCtl>();
    streams_[c.id] = ctl;
    Pump pump{factory_, c.id, c.mon, c.resume, out_, ctl, t_};
    try {
      std::thread th([pump = std::move(pump), ends = ends_]() mutable {
        pthread_setname_np(pthread_self(), "varko-video");
        pump.run();
        auto mine = std::move(pump.ctl);
        pump = Pump{};
        mine->done = true;
        ends->note();
      });
      threads_.push_back(Running{ctl, std::move(th)});
    } catch (const std::system_error& e) {
      return err(IoError::other(e.what()));
    }
    return {};
  }

  Result<void, IoError> on(cmd::VideoStop& c) {
    if (auto it = streams_.find(c.id); it != streams_.end()) {
      it->second->stop.set();
      streams_.erase(it);
    }
    return {};
  }

  Result<void, IoError> on(cmd::VideoKey& c) {
    auto it = streams_.find(c.id);
    if (it == streams_.end()) return {};
    std::optional<core::KeyframeRequester> key;
    {
      std::lock_guard lock(it->second->key_mu);
      key = it->second->key;
    }
    if (key && *key) (**key)();
    return {};
  }

  void watch() {
    for (;;) {
      if (watcher_stop_.wait_until(Clock::now() + t_.clip_period)) return;
      std::vector<std::pair<std::uint32_t, std::string>> noted;
      {
        std::lock_guard lock(platforms_.mu);
        for (auto& [id, open] : platforms_.open) {
          auto got = open.platform.clipboard->get_text();
          if (!got || !*got) continue;
          // The X clipboard hands over raw bytes; the link carries UTF-8.
          std::string text = valid_utf8(**got);
          if (open.last_clip && *open.last_clip == text) continue;
          open.last_clip = text;
          noted.emplace_back(id, std::move(text));
        }
      }
      for (auto& [id, text] : noted) {
        const std::size_t size = text.size();
        auto posted = out_->post(evt::Clip{id, std::move(text)});
        if (posted) continue;
        if (posted.error().kind != IoError::Kind::InvalidInput) return;
        (void)out_->post(
            evt::Log{fmt::format("portapapeles: texto de {} bytes, demasiado grande para el enlace; no se envía", size)});
      }
    }
  }

  std::shared_ptr<core::HostFactory> factory_;
  std::shared_ptr<HelperOut> out_;
  ServeTimings t_;
  Platforms platforms_;
  Stop watcher_stop_;
  std::thread watcher_;
  std::map<std::uint32_t, std::shared_ptr<StreamCtl>> streams_;
  std::list<Running> threads_;
  std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
};

}  // namespace

ServeEnd serve(std::shared_ptr<core::HostFactory> factory, ByteReader& in, std::shared_ptr<HelperOut> out,
               ServeTimings timings) {
  if (auto hello = out->emit(evt::Hello{kVersion}); !hello) return ServeEnd{err(std::move(hello).error()), 0};
  Server server(std::move(factory), out, timings);
  if (auto w = server.start_watcher(); !w) return server.finish(err(std::move(w).error()));
  Result<void, IoError> result;
  for (;;) {
    auto got = read_msg(in);
    if (!got) {
      result = err(std::move(got).error());
      break;
    }
    if (std::holds_alternative<LinkEnd>(*got)) break;
    auto& f = std::get<Frame>(*got);
    if (f.kind != kJson) {
      result = err(IoError::invalid_data("tipo desconocido"));
      break;
    }
    auto c = decode_cmd(f.payload);
    if (!c) {
      result = err(IoError::invalid_data(text(c.error())));
      break;
    }
    if (auto h = server.handle(std::move(*c)); !h) {
      result = std::move(h);
      break;
    }
  }
  return server.finish(std::move(result));
}

}  // namespace varko::link
