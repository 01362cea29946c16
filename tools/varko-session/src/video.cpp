#include "varko/sidecar/video.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

#include "varko/rt/wait_queue.hpp"
#include "varko/sidecar/sps.hpp"

namespace varko::sidecar {

std::string_view VideoRecord::session() const {
  if (bytes.size() < 14 || bytes.size() < 14u + bytes[13]) return {};
  return {reinterpret_cast<const char*>(bytes.data() + 14), bytes[13]};
}

namespace detail {
struct VideoQueueCore {
  explicit VideoQueueCore(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<VideoRecord> records;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;
  rt::WaitQueue readers;

  void close() {
    std::deque<VideoRecord> dropped;
    std::lock_guard lock(mu);
    closed = true;
    dropped.swap(records);
    readers.notify_all();
  }
};
}  // namespace detail

VideoQueue video_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::VideoQueueCore>(capacity);
  return VideoQueue{VideoSender(core), VideoReceiver(core)};
}

VideoSender::VideoSender(std::shared_ptr<detail::VideoQueueCore> core) : core_(std::move(core)) {}

VideoSender::VideoSender(const VideoSender& other) : core_(other.core_) {
  if (!core_) return;
  std::lock_guard lock(core_->mu);
  ++core_->senders;
}

VideoSender::~VideoSender() {
  if (!core_) return;
  bool last = false;
  {
    std::lock_guard lock(core_->mu);
    last = --core_->senders == 0;
  }
  if (last) {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    core_->readers.notify_all();
  }
}

bool VideoSender::try_send(VideoRecord record) {
  if (!core_) return false;
  std::deque<VideoRecord> superseded;  // released outside the lock
  std::lock_guard lock(core_->mu);
  if (core_->closed) return false;
  if (record.key()) {
    const std::string_view session = record.session();
    for (auto it = core_->records.begin(); it != core_->records.end();) {
      if (it->session() == session) {
        superseded.push_back(std::move(*it));
        it = core_->records.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (core_->records.size() >= core_->capacity) return false;
  core_->records.push_back(std::move(record));
  core_->readers.notify_all();
  return true;
}

bool VideoSender::closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

VideoReceiver::VideoReceiver(std::shared_ptr<detail::VideoQueueCore> core) : core_(std::move(core)) {}

VideoReceiver::~VideoReceiver() {
  if (core_) core_->close();
}

rt::Task<std::optional<VideoRecord>> VideoReceiver::receive() {
  auto core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->mu);
      if (!core->records.empty()) {
        std::optional<VideoRecord> r(std::move(core->records.front()));
        core->records.pop_front();
        co_return r;
      }
      if (core->closed) co_return std::nullopt;
    }
    co_await core->readers.until(core->mu, [c = core.get()] { return c->closed || !c->records.empty(); });
  }
}

void VideoReceiver::close() { core_->close(); }

std::vector<std::uint8_t> encode_record(std::string_view session, bool key, std::uint64_t pts_us,
                                        std::span<const std::uint8_t> access_unit) {
  std::vector<std::uint8_t> out;
  out.reserve(14 + session.size() + access_unit.size());
  auto le = [&out](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(access_unit.size(), 4);
  out.push_back(key ? 1 : 0);
  le(pts_us, 8);
  out.push_back(static_cast<std::uint8_t>(session.size()));
  out.insert(out.end(), session.begin(), session.end());
  out.insert(out.end(), access_unit.begin(), access_unit.end());
  return out;
}

SessionSink::SessionSink(std::string session, std::shared_ptr<std::atomic<std::uint64_t>> frame_count,
                         std::shared_ptr<stats::Counters> counters, std::optional<VideoSender> video)
    : session_(std::move(session)),
      frame_count_(std::move(frame_count)),
      counters_(std::move(counters)),
      video_(std::move(video)) {}

void SessionSink::on_frame(std::uint32_t monitor, std::uint64_t frame, std::uint64_t pts_us, bool key,
                           std::vector<std::uint8_t> data) {
  frame_count_->fetch_add(1, std::memory_order_relaxed);
  counters_->frames.fetch_add(1, std::memory_order_relaxed);
  counters_->bytes.fetch_add(data.size(), std::memory_order_relaxed);
  const std::uint32_t before = counters_->monitor.exchange(monitor, std::memory_order_relaxed);
  if (before != monitor) counters_->size.store(0, std::memory_order_relaxed);
  if (key) {
    if (auto size = sps::frame_resolution(data)) {
      counters_->size.store((std::uint64_t{size->width} << 32) | size->height, std::memory_order_relaxed);
    }
  }
  if (!video_) return;
  if (dropping_ && !key) {
    ++dropped_;
    spdlog::debug("fotograma descartado: la app no lee el vídeo a tiempo session={} frame={}", session_, frame);
    return;
  }
  if (video_->closed()) return;
  if (video_->try_send(VideoRecord{encode_record(session_, key, pts_us, data)})) {
    if (dropping_) spdlog::info("vídeo hacia la app reanudado en un fotograma clave session={}", session_);
    dropping_ = false;
    ++queued_;
    return;
  }
  if (video_->closed()) return;
  if (!dropping_) {
    spdlog::warn("la app no lee el vídeo a tiempo: se descartan fotogramas hasta el próximo clave session={}",
                 session_);
  }
  dropping_ = true;
  ++dropped_;
}

void SessionSink::on_keyframe_needed(std::uint32_t) {}

rt::Task<void> servir_video(Escucha listener, VideoReceiver records, std::shared_ptr<VideoServerStats> stats) {
  using namespace asio::experimental::awaitable_operators;
  if (!stats) stats = std::make_shared<VideoServerStats>();
  struct Shared {
    std::mutex mu;
    FlujoPtr active;
    std::uint64_t generation = 0;  // of `active`: counts the connections taken
    bool stopping = false;
  };
  auto shared = std::make_shared<Shared>();

  // Two loops side by side; whichever ends first ends the other by closing
  // what it waits on (the queue or the listener), also when the task is
  // cancelled.
  auto accept_loop = [](Escucha& l, VideoReceiver& rx, std::shared_ptr<Shared> s,
                        std::shared_ptr<VideoServerStats> st) -> rt::Task<void> {
    for (;;) {
      auto conn = co_await l.aceptar();
      if (!conn) {
        bool stopping = false;
        {
          std::lock_guard lock(s->mu);
          stopping = s->stopping;
        }
        if (!stopping) spdlog::warn("plano de vídeo err={}", conn.error().message());
        rx.close();
        co_return;
      }
      spdlog::info("app conectada al plano de vídeo");
      // What waits in the connection's send buffer is what an app that
      // stopped reading gets of that time once it reads again.
      (*conn)->limit_send_buffer(kVideoSendBuffer);
      FlujoPtr old;
      {
        std::lock_guard lock(s->mu);
        old = std::exchange(s->active, *conn);
        ++s->generation;
      }
      if (old) old->close();
      st->connections.fetch_add(1);
    }
  };
  auto write_loop = [](Escucha& l, VideoReceiver& rx, std::shared_ptr<Shared> s,
                       std::shared_ptr<VideoServerStats> st) -> rt::Task<void> {
    auto stop = [&] {
      {
        std::lock_guard lock(s->mu);
        s->stopping = true;
      }
      rx.close();
      l.close();
    };
    // The sessions whose video the connection of `generation` has from a
    // key frame on: a connection starts each session at a key frame.
    std::set<std::string, std::less<>> started;
    std::uint64_t generation = 0;
    try {
      for (;;) {
        auto record = co_await rx.receive();
        if (!record) break;
        st->taken.fetch_add(1);
        FlujoPtr conn;
        {
          std::lock_guard lock(s->mu);
          conn = s->active;
          if (s->generation != generation) started.clear();
          generation = s->generation;
        }
        if (!conn) continue;  // nobody to show it to
        if (!started.contains(record->session())) {
          if (!record->key()) continue;
          started.emplace(record->session());
        }
        auto written = co_await conn->write_all(record->bytes);
        if (written) {
          st->written.fetch_add(1);
          continue;
        }
        {
          std::lock_guard lock(s->mu);
          if (s->active == conn) s->active.reset();
        }
        conn->close();
        started.clear();
      }
    } catch (...) {
      stop();
      throw;
    }
    stop();
  };

  // The task runs on a strand (its task group's), so both loops do too.
  auto accepting = accept_loop(listener, records, shared, stats);
  auto writing = write_loop(listener, records, shared, stats);
  auto finish = [&shared] {
    FlujoPtr last;
    {
      std::lock_guard lock(shared->mu);
      last = std::move(shared->active);
    }
    if (last) last->close();
  };
  try {
    co_await (std::move(accepting) && std::move(writing));
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace varko::sidecar
