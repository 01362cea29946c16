#include "varko/sidecar/video.hpp"

#include <cstring>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

#include "varko/sidecar/sps.hpp"

namespace varko::sidecar {

rt::Channel<VideoRecord> video_queue(std::size_t capacity) { return rt::bounded<VideoRecord>(capacity); }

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
      FlujoPtr old;
      {
        std::lock_guard lock(s->mu);
        old = std::exchange(s->active, *conn);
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
    try {
      for (;;) {
        auto record = co_await rx.receive();
        if (!record) break;
        st->taken.fetch_add(1);
        FlujoPtr conn;
        {
          std::lock_guard lock(s->mu);
          conn = s->active;
        }
        if (!conn) continue;  // nobody to show it to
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
