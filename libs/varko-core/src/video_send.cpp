#include "varko/core/video_send.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "varko/peer/fragment.hpp"

namespace varko::core {
namespace {

struct PumpCount {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t live = 0;
};

PumpCount& pumps() {
  static PumpCount p;
  return p;
}

// Per-second figures of one sender, written only when debug logging is on.
class VideoDiag {
 public:
  void frame(transport::Session& session, bool key, std::size_t len, std::uint32_t& dgrams, std::uint32_t& failed) {
    if (!spdlog::should_log(spdlog::level::debug)) return;
    const auto now = std::chrono::steady_clock::now();
    if (!since_) since_ = now;
    if (now - *since_ < std::chrono::seconds(1)) {
      ++frames_;
      keys_ += key ? 1 : 0;
      bytes_ += len;
      return;
    }
    const auto stats = session.stats();
    spdlog::debug(
        "vídeo enviado fotogramas={} claves={} kbytes={} dgrams={} fallidos={} cola_libre={} cwnd={} perdidos={} "
        "congestion={} rtt_ms={}",
        frames_, keys_, bytes_ / 1024, dgrams, failed, stats.datagram_send_free, stats.cwnd, stats.lost_packets,
        stats.congestion_events, std::chrono::duration_cast<std::chrono::milliseconds>(stats.rtt).count());
    since_ = now;
    dgrams = failed = 0;
    frames_ = 1;
    keys_ = key ? 1 : 0;
    bytes_ = len;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> since_;
  std::uint64_t bytes_ = 0;
  std::uint32_t frames_ = 0;
  std::uint32_t keys_ = 0;
};

rt::Task<void> send_video(FrameReceiver frames, transport::SessionHandle session, SessionLeaseHandle lease,
                          FrameCounter frame_ids, std::uint32_t mon, rt::ClockHandle clock,
                          std::shared_ptr<PumpOutcome> outcome, SourceEnded on_end) {
  VideoDiag diag;
  std::uint32_t dgrams = 0;
  std::uint32_t failed = 0;
  bool warned = false;
  // Kept across frames, so that cutting a frame reuses the last one's memory.
  peer::VideoFragments parts;
  for (;;) {
    auto frame = co_await frames.receive();
    if (!frame) {
      // The pump is gone: by itself when it left its outcome.
      std::optional<SourceEnd> end;
      {
        std::lock_guard lock(outcome->mu);
        end = std::move(outcome->end);
      }
      if (end && on_end) on_end(std::move(*end));
      co_return;
    }
    if (!lease->may_continue()) co_return;
    diag.frame(*session, frame->key, frame->data.size(), dgrams, failed);
    const auto max = session->max_datagram_payload();
    if (!max) {
      if (!warned) spdlog::warn("datagramas aún no disponibles: se omiten fotogramas hasta que lo estén");
      warned = true;
      continue;
    }
    const peer::FrameMeta meta{frame_ids->fetch_add(1), frame->pts_us, mon, frame->key};
    if (auto cut = peer::fragment_video_into(parts, meta, frame->data, *max); !cut) {
      spdlog::warn("fotograma no enviado err={}", cut.error());
      continue;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0 && i % kDatagramsPerBurst == 0) co_await clock->sleep_for(std::chrono::milliseconds(1));
      auto sent = session->send_datagram(transport::DatagramChannel::Video, parts[i]);
      if (sent) {
        ++dgrams;
        continue;
      }
      const auto kind = sent.error().kind;
      if (kind == transport::TransportError::Kind::Closed || kind == transport::TransportError::Kind::Connection) {
        co_return;
      }
      ++failed;
      spdlog::debug("datagrama de vídeo err={}", sent.error());
    }
  }
}

}  // namespace

bool KeyGate::admit(rt::Instant now) {
  if (last_ && now - *last_ < kMinGap) return false;
  last_ = now;
  return true;
}

void pump_source(std::unique_ptr<VideoSource> source, FrameSender out, std::shared_ptr<PumpOutcome> outcome) {
  const auto interval = source->frame_interval();
  auto deadline = std::chrono::steady_clock::now();
  std::optional<SourceEnd> end;
  for (;;) {
    auto next = source->next_frame();
    if (auto* e = std::get_if<VideoError>(&next)) {
      spdlog::warn("fuente de vídeo err={}", *e);
      end = SourceEnd{*e};
      break;
    }
    if (std::holds_alternative<EndOfStream>(next)) {
      end = SourceEnd{};
      break;
    }
    if (!out.send_blocking(std::get<EncodedFrame>(next))) break;
    deadline += interval;
    const auto now = std::chrono::steady_clock::now();
    if (deadline > now) {
      std::this_thread::sleep_until(deadline);
    } else {
      deadline = now;
    }
  }
  // Why, then the queue end, so that the sender drains, learns why and ends;
  // then the source.
  if (outcome && end) {
    std::lock_guard lock(outcome->mu);
    outcome->end = std::move(end);
  }
  { FrameSender done = std::move(out); }
  source.reset();
}

std::size_t live_video_pumps() {
  std::lock_guard lock(pumps().mu);
  return pumps().live;
}

bool wait_video_pumps_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(pumps().mu);
  return pumps().idle.wait_for(lock, limit, [] { return pumps().live == 0; });
}

Result<RunningVideo, CoreError> start_video(rt::Executor ex, HostFactory& factory, const peer::Monitor& monitor,
                                            transport::SessionHandle session, SessionLeaseHandle lease,
                                            FrameCounter frame_ids, rt::ClockHandle clock, SourceEnded on_end) {
  const std::uint32_t mon = monitor.id;
  auto source = factory.video(monitor);
  if (!source) return err(CoreError::of_video(std::move(source).error()));
  RunningVideo run;
  run.mon = mon;
  run.requester = (*source)->keyframe_requester();
  auto [tx, rx] = frame_queue(kFrameQueueCapacity);
  auto outcome = std::make_shared<PumpOutcome>();
  {
    std::lock_guard lock(pumps().mu);
    ++pumps().live;
  }
  try {
    std::thread([src = std::move(*source), tx = std::move(tx), outcome]() mutable {
      pump_source(std::move(src), std::move(tx), std::move(outcome));
      std::lock_guard lock(pumps().mu);
      if (--pumps().live == 0) pumps().idle.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(pumps().mu);
    if (--pumps().live == 0) pumps().idle.notify_all();
    return err(CoreError::of_video(VideoError::source(std::string("no se pudo crear el hilo de vídeo: ") + e.what())));
  }
  run.sender = std::make_unique<rt::TaskGroup>(ex);
  run.sender->spawn(send_video(std::move(rx), std::move(session), std::move(lease), std::move(frame_ids), mon,
                               std::move(clock), std::move(outcome), std::move(on_end)));
  return run;
}

}  // namespace varko::core
