#include "varko/link/hub.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include "varko/core/platform.hpp"
#include "varko/link/frame.hpp"

namespace varko::link {

// A stream's frames on their way to the engine: bounded, never waited on by
// the reader. The end of the stream comes after the frames already queued.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}

  bool try_push(core::EncodedFrame frame) {
    {
      std::lock_guard lock(mu_);
      if (frames_.size() >= capacity_ || end_) return false;
      frames_.push_back(std::move(frame));
    }
    cv_.notify_one();
    return true;
  }

  void finish(std::optional<std::string> error) {
    {
      std::lock_guard lock(mu_);
      if (end_) return;
      end_ = std::move(error);
    }
    cv_.notify_one();
  }

  struct Timeout {};
  using End = std::optional<std::string>;
  using Item = std::variant<core::EncodedFrame, End, Timeout>;

  Item pop_for(Duration real) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, real, [&] { return !frames_.empty() || end_; });
    if (!frames_.empty()) {
      auto f = std::move(frames_.front());
      frames_.pop_front();
      return f;
    }
    if (end_) return *end_;
    return Timeout{};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t capacity_;
  std::deque<core::EncodedFrame> frames_;
  std::optional<End> end_;
};

namespace {

struct ClipCell {
  std::mutex mu;
  std::optional<std::string> text;
};

}  // namespace

struct Hub::PlatSlot {
  enum class Status : std::uint8_t { Pending, Opened, Failed };
  Status status = Status::Pending;
  std::vector<peer::Monitor> monitors;
  bool sas = false;
  std::string error;
  std::uint64_t opened_on = 0;  // the link whose helper opened it; 0: none
  std::shared_ptr<ClipCell> clip;
};

struct Hub::VideoSlot {
  enum class Status : std::uint8_t { Pending, Started, Failed };
  std::shared_ptr<FrameQueue> queue;
  Status status = Status::Pending;
  std::string error;
  peer::Monitor monitor;
  bool skipping = false;  // frames are dropped up to the next key frame
};

// The write side of one helper's link.
struct Hub::Link {
  std::uint64_t id = 0;
  std::deque<std::string> outbox;
  std::size_t queued = 0;  // bytes in the outbox
  bool closing = false;
  ByteWriter* writer = nullptr;  // owned by the link's writer thread
  std::condition_variable wake;
  std::thread thread;
};

struct Hub::State {
  std::optional<Instant> down_since;
  std::map<std::uint32_t, PlatSlot> platforms;
  std::map<std::uint32_t, VideoSlot> streams;
  std::shared_ptr<Link> link;  // present while a helper is attached
  std::uint64_t links = 0;
  std::uint32_t next_id = 1;
};

namespace {
constexpr const char* kNoInput = "no hay sesión gráfica en la que inyectar";
constexpr const char* kNoClipboard = "no hay sesión gráfica con portapapeles";
}  // namespace

class Hub::PlatHandle {
 public:
  PlatHandle(std::shared_ptr<Hub> hub, std::uint32_t id) : hub_(std::move(hub)), id_(id) {}
  ~PlatHandle() {
    std::lock_guard lock(hub_->mu_);
    hub_->state_->platforms.erase(id_);
    hub_->send(*hub_->state_, cmd::Close{id_});
  }
  PlatHandle(const PlatHandle&) = delete;
  PlatHandle& operator=(const PlatHandle&) = delete;
  Hub& hub() const { return *hub_; }
  std::uint32_t id() const { return id_; }

 private:
  std::shared_ptr<Hub> hub_;
  std::uint32_t id_;
};

class Hub::RemoteInput final : public peer::InputSink {
 public:
  RemoteInput(std::shared_ptr<PlatHandle> h, bool sas) : h_(std::move(h)), sas_(sas) {}

  Result<void, peer::SinkError> inject(const peer::InputMsg& msg) override {
    Hub& hub = h_->hub();
    if (std::holds_alternative<peer::Sas>(msg) && hub.options_.sas) {
      hub.log("sas pedida por el visor");
      (*hub.options_.sas)();
      return {};
    }
    std::lock_guard lock(hub.mu_);
    auto& s = *hub.state_;
    auto slot = s.platforms.find(h_->id());
    // Only a platform the current helper has opened takes input.
    if (!s.link || slot == s.platforms.end() || slot->second.opened_on != s.link->id) {
      return err(peer::SinkError{kNoInput});
    }
    if (!hub.send(s, cmd::Input{h_->id(), msg})) return err(peer::SinkError{kNoInput});
    return {};
  }

  void release_all() noexcept override {
    Hub& hub = h_->hub();
    std::lock_guard lock(hub.mu_);
    hub.send(*hub.state_, cmd::Release{h_->id()});
  }

  bool sas_supported() override { return sas_; }

 private:
  std::shared_ptr<PlatHandle> h_;
  bool sas_;
};

class Hub::RemoteClipboard final : public peer::ClipboardSink {
 public:
  RemoteClipboard(std::shared_ptr<PlatHandle> h, std::shared_ptr<ClipCell> clip)
      : h_(std::move(h)), clip_(std::move(clip)) {}

  Result<void, peer::SinkError> set_text(std::string_view text) override {
    Hub& hub = h_->hub();
    std::lock_guard lock(hub.mu_);
    auto& s = *hub.state_;
    auto slot = s.platforms.find(h_->id());
    if (!s.link || slot == s.platforms.end() || slot->second.opened_on != s.link->id) {
      return err(peer::SinkError{kNoClipboard});
    }
    if (!hub.send(s, cmd::ClipSet{h_->id(), std::string(text)})) return err(peer::SinkError{kNoClipboard});
    std::lock_guard cell(clip_->mu);
    clip_->text = std::string(text);
    return {};
  }

  Result<std::optional<std::string>, peer::SinkError> get_text() override {
    std::lock_guard cell(clip_->mu);
    return clip_->text;
  }

 private:
  std::shared_ptr<PlatHandle> h_;
  std::shared_ptr<ClipCell> clip_;
};

namespace {

class RemoteScreen final : public peer::Screen {
 public:
  RemoteScreen(std::shared_ptr<void> handle, std::vector<peer::Monitor> monitors)
      : handle_(std::move(handle)), monitors_(std::move(monitors)) {}
  std::vector<peer::Monitor> monitors() override { return monitors_; }

 private:
  std::shared_ptr<void> handle_;
  std::vector<peer::Monitor> monitors_;
};

}  // namespace

class Hub::RemoteVideo final : public core::VideoSource {
 public:
  RemoteVideo(std::shared_ptr<Hub> hub, std::uint32_t id, std::shared_ptr<FrameQueue> queue)
      : hub_(std::move(hub)), id_(id), queue_(std::move(queue)) {
    auto weak = std::weak_ptr<Hub>(hub_);
    key_ = std::make_shared<const std::function<void()>>([weak, id] {
      if (auto h = weak.lock()) {
        std::lock_guard lock(h->mu_);
        h->send(*h->state_, cmd::VideoKey{id});
      }
    });
  }

  ~RemoteVideo() override {
    std::lock_guard lock(hub_->mu_);
    hub_->state_->streams.erase(id_);
    hub_->send(*hub_->state_, cmd::VideoStop{id_});
  }

  core::NextFrame next_frame() override {
    const Clock& clock = *hub_->options_.clock;
    const Duration limit = hub_->options_.timings.frame_limit;
    const Instant since = clock.now();
    for (;;) {
      const Duration left = since + limit - clock.now();
      if (left <= Duration::zero()) return core::VideoError::source("no hay sesión gráfica de la que capturar");
      auto item = queue_->pop_for(clock.real(std::min<Duration>(left, std::chrono::seconds(1))));
      if (auto* f = std::get_if<core::EncodedFrame>(&item)) return std::move(*f);
      if (auto* end = std::get_if<FrameQueue::End>(&item)) {
        if (*end) return core::VideoError::source(**end);
        return core::EndOfStream{};
      }
    }
  }

  std::chrono::microseconds frame_interval() const override { return std::chrono::milliseconds(1); }
  std::optional<core::KeyframeRequester> keyframe_requester() const override { return key_; }

 private:
  std::shared_ptr<Hub> hub_;
  std::uint32_t id_;
  std::shared_ptr<FrameQueue> queue_;
  core::KeyframeRequester key_;
};

std::shared_ptr<Hub> Hub::create(LogFn log, HubOptions options) {
  return std::shared_ptr<Hub>(new Hub(std::move(log), std::move(options)));
}

Hub::Hub(LogFn log, HubOptions options)
    : log_(std::move(log)), options_(std::move(options)), state_(std::make_unique<State>()) {
  state_->down_since = options_.clock->now();
}

Hub::~Hub() = default;

void Hub::log(const std::string& line) const {
  if (log_ && *log_) (*log_)(line);
}

void Hub::set_next_id(std::uint32_t id) {
  std::lock_guard lock(mu_);
  state_->next_id = id;
}

std::uint32_t Hub::take_id(State& s) {
  const std::uint32_t id = s.next_id;
  s.next_id = s.next_id == UINT32_MAX ? 1 : s.next_id + 1;
  return id;
}

bool Hub::send(State& s, const Cmd& c) {
  if (!s.link || s.link->closing) return false;
  std::string json = encode(c);
  if (s.link->queued + json.size() > options_.timings.outbox_bytes) {
    log("ayudante escritura_fallida=cola de órdenes llena");
    take_down(s);
    return false;
  }
  s.link->queued += json.size();
  s.link->outbox.push_back(std::move(json));
  s.link->wake.notify_one();
  return true;
}

void Hub::take_down(State& s) {
  if (s.link) {
    s.link->closing = true;
    // Wakes a write blocked on a helper that does not read; the writer
    // thread then closes the pipe.
    if (s.link->writer) s.link->writer->abort();
    s.link->wake.notify_all();
    s.link.reset();
  }
  if (!s.down_since) s.down_since = options_.clock->now();
  changed_.notify_all();
}

void Hub::write_loop(std::shared_ptr<Link> link, std::unique_ptr<ByteWriter> writer) {
  std::deque<std::string> batch;
  bool failed = false;
  while (!failed) {
    {
      std::unique_lock lock(mu_);
      link->wake.wait(lock, [&] { return link->closing || !link->outbox.empty(); });
      if (link->closing) break;
      // Everything queued at once: one hold of the state mutex per batch,
      // not per command, so that a burst does not wait on it.
      batch.swap(link->outbox);
      link->queued = 0;
    }
    for (auto& json : batch) {
      const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
      if (auto w = write_frame(*writer, kJson, {}, body); !w) {
        std::lock_guard lock(mu_);
        if (!link->closing) {
          log("ayudante escritura_fallida=" + text(w.error()));
          take_down(*state_);
        }
        failed = true;
        break;
      }
    }
    batch.clear();
  }
  std::lock_guard lock(mu_);
  link->writer = nullptr;
  // The writer goes with the thread: that closes the helper's standard input.
}

Result<void, IoError> Hub::attach(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer) {
  FrameReader frames(*reader);
  auto first = frames.next();
  if (!first) return err(std::move(first).error());
  if (std::holds_alternative<LinkEnd>(*first)) return err(IoError::eof());
  const auto hello_expected = IoError::invalid_data("se esperaba hello");
  const auto* f = std::get_if<Frame>(&*first);
  if (f == nullptr || f->kind != kJson) return err(hello_expected);
  auto e = decode_evt(f->payload);
  if (!e || !std::holds_alternative<evt::Hello>(*e)) return err(hello_expected);
  if (const auto v = std::get<evt::Hello>(*e).v; v != kVersion) {
    return err(IoError::invalid_data(fmt::format("ayudante de otra versión ({}, se esperaba {})", v, kVersion)));
  }

  auto link = std::make_shared<Link>();
  {
    std::lock_guard lock(mu_);
    auto& s = *state_;
    if (s.link) take_down(s);
    link->id = ++s.links;
    link->writer = writer.get();
    try {
      link->thread = std::thread([this, link, w = std::move(writer)]() mutable {
        pthread_setname_np(pthread_self(), "varko-ordenes");
        write_loop(std::move(link), std::move(w));
      });
    } catch (const std::system_error& ex) {
      return err(IoError::other(ex.what()));
    }
    s.link = link;
    s.down_since.reset();
    for (auto& [id, slot] : s.platforms) {
      slot.status = PlatSlot::Status::Pending;
      slot.opened_on = 0;
      send(s, cmd::Open{id});
    }
    for (auto& [id, slot] : s.streams) {
      const bool started = slot.status == VideoSlot::Status::Started;
      if (!started) slot.status = VideoSlot::Status::Pending;
      slot.skipping = false;
      send(s, cmd::VideoStart{id, slot.monitor, started});
    }
    changed_.notify_all();
  }

  auto result = read_loop(frames);

  {
    std::lock_guard lock(mu_);
    if (state_->link == link) take_down(*state_);
    link->closing = true;
    link->wake.notify_all();
  }
  link->thread.join();
  return result;
}

void Hub::detach() {
  std::lock_guard lock(mu_);
  take_down(*state_);
}

bool Hub::connected() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(state_->link);
}

Result<void, IoError> Hub::read_loop(FrameReader& frames) {
  for (;;) {
    auto got = frames.next();
    if (!got) return err(std::move(got).error());
    if (std::holds_alternative<LinkEnd>(*got)) return {};
    if (auto* v = std::get_if<VideoFrame>(&*got)) {
      std::lock_guard lock(mu_);
      on_video(*state_, v->stream, std::move(v->frame));
      continue;
    }
    auto& f = std::get<Frame>(*got);
    if (f.kind != kJson) return err(IoError::invalid_data("tipo desconocido"));
    auto e = decode_evt(f.payload);
    if (!e) return err(IoError::invalid_data(text(e.error())));
    std::lock_guard lock(mu_);
    on_event(*state_, std::move(*e));
    changed_.notify_all();
  }
}

void Hub::on_video(State& s, std::uint32_t stream, core::EncodedFrame frame) {
  auto it = s.streams.find(stream);
  if (it == s.streams.end()) return;
  auto& slot = it->second;
  if (slot.skipping && !frame.key) return;
  const bool key = frame.key;
  if (slot.queue->try_push(std::move(frame))) {
    if (key) slot.skipping = false;
    return;
  }
  // The engine is behind: rather than stop reading the pipe (and with it
  // every other stream and answer), drop up to a key frame and ask for one.
  if (!slot.skipping || key) send(s, cmd::VideoKey{stream});
  slot.skipping = true;
}

void Hub::on_event(State& s, Evt e) {
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, evt::Opened>) {
          auto it = s.platforms.find(m.id);
          if (it == s.platforms.end()) return;
          it->second.status = PlatSlot::Status::Opened;
          it->second.monitors = std::move(m.monitors);
          it->second.sas = m.sas;
          it->second.opened_on = s.link ? s.link->id : 0;
        } else if constexpr (std::is_same_v<T, evt::OpenFailed>) {
          log("ayudante: plataforma no abierta: " + m.error);
          auto it = s.platforms.find(m.id);
          if (it == s.platforms.end()) return;
          it->second.status = PlatSlot::Status::Failed;
          it->second.error = std::move(m.error);
        } else if constexpr (std::is_same_v<T, evt::Clip>) {
          auto it = s.platforms.find(m.id);
          if (it == s.platforms.end()) return;
          std::lock_guard cell(it->second.clip->mu);
          it->second.clip->text = std::move(m.text);
        } else if constexpr (std::is_same_v<T, evt::VideoStarted>) {
          auto it = s.streams.find(m.id);
          if (it != s.streams.end()) it->second.status = VideoSlot::Status::Started;
        } else if constexpr (std::is_same_v<T, evt::VideoEnded>) {
          log("ayudante: vídeo terminado: " + m.error.value_or("fin de la fuente"));
          auto it = s.streams.find(m.id);
          if (it == s.streams.end()) return;
          if (it->second.status == VideoSlot::Status::Pending) {
            it->second.status = VideoSlot::Status::Failed;
            it->second.error = m.error.value_or("la fuente terminó sin imagen");
          }
          it->second.queue->finish(std::move(m.error));
        } else if constexpr (std::is_same_v<T, evt::Log>) {
          log("ayudante: " + m.line);
        }
      },
      e);
}

Result<peer::Platform, std::string> Hub::platform() {
  auto clip = std::make_shared<ClipCell>();
  std::shared_ptr<PlatHandle> handle;
  std::optional<PlatSlot> answer;
  {
    std::unique_lock lock(mu_);
    auto& s = *state_;
    const std::uint32_t id = take_id(s);
    PlatSlot slot;
    slot.clip = clip;
    s.platforms[id] = std::move(slot);
    handle = std::make_shared<PlatHandle>(shared_from_this(), id);
    send(s, cmd::Open{id});
    const Instant deadline = options_.clock->now() + options_.timings.platform_wait;
    for (;;) {
      auto it = s.platforms.find(id);
      if (it != s.platforms.end() && it->second.status != PlatSlot::Status::Pending) {
        answer = it->second;
        break;
      }
      const Duration left = deadline - options_.clock->now();
      if (left <= Duration::zero()) break;
      changed_.wait_for(lock, options_.clock->real(left));
    }
  }
  if (!answer) return err(std::string("el ayudante de la sesión gráfica no respondió"));
  if (answer->status == PlatSlot::Status::Failed) return err(std::move(answer->error));
  const bool sas = answer->sas || static_cast<bool>(options_.sas);
  return peer::Platform{std::make_unique<RemoteInput>(handle, sas), std::make_unique<RemoteClipboard>(handle, clip),
                        std::make_unique<RemoteScreen>(handle, std::move(answer->monitors)),
                        std::make_unique<core::NoFiles>()};
}

Result<std::unique_ptr<core::VideoSource>, core::VideoError> Hub::video(const peer::Monitor& monitor) {
  auto queue = std::make_shared<FrameQueue>(options_.timings.stream_queue);
  std::unique_ptr<RemoteVideo> source;
  std::optional<core::VideoError> failure;
  {
    std::unique_lock lock(mu_);
    auto& s = *state_;
    const std::uint32_t id = take_id(s);
    VideoSlot slot;
    slot.queue = queue;
    slot.monitor = monitor;
    s.streams[id] = std::move(slot);
    source = std::make_unique<RemoteVideo>(shared_from_this(), id, queue);
    send(s, cmd::VideoStart{id, monitor, false});
    const Instant deadline = options_.clock->now() + options_.timings.video_wait;
    for (;;) {
      auto it = s.streams.find(id);
      if (it != s.streams.end() && it->second.status == VideoSlot::Status::Started) break;
      if (it != s.streams.end() && it->second.status == VideoSlot::Status::Failed) {
        failure = core::VideoError::source(it->second.error);
        break;
      }
      const Duration left = deadline - options_.clock->now();
      if (left <= Duration::zero()) {
        failure = core::VideoError::source("el ayudante de la sesión gráfica no arrancó el vídeo");
        break;
      }
      changed_.wait_for(lock, options_.clock->real(left));
    }
  }
  if (failure) {
    source.reset();  // releases the stream
    return err(std::move(*failure));
  }
  return std::unique_ptr<core::VideoSource>(std::move(source));
}

}  // namespace varko::link
