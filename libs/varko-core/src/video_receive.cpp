#include "varko/core/video_receive.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <spdlog/spdlog.h>

#include "varko/peer/msg_datagram.hpp"
#include "varko/peer/reassemble.hpp"

namespace varko::core {
namespace {

// State shared by the datagram reader and the 20 ms ticker of one session;
// the mutex makes the sink's calls one at a time.
struct VideoState {
  VideoState(std::unique_ptr<VideoSink> s, std::uint64_t loss_ms, KeyRequestFn k, rt::ClockHandle c)
      : reassembler(loss_ms), sink(std::move(s)), request_key(std::move(k)), clock(std::move(c)),
        start(clock->now()) {}

  std::mutex mu;
  peer::Reassembler reassembler;
  std::unique_ptr<VideoSink> sink;
  KeyRequestFn request_key;
  rt::ClockHandle clock;
  rt::Instant start;
  struct Pending {
    std::uint32_t mon = 0;
    rt::Instant sent;
  };
  std::optional<Pending> pending;
  std::atomic<bool> ended{false};

  std::uint64_t now_ms(rt::Instant now) const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  }

  // With the mutex held.
  void handle(std::vector<peer::ReassemblyEvent> events, rt::Instant now) {
    for (auto& ev : events) {
      if (auto* done = std::get_if<peer::reassemble::Complete>(&ev)) {
        if (pending && pending->mon == done->mon) pending.reset();
        sink->on_frame(done->mon, done->frame, done->pts_us, done->key, std::move(done->data));
      } else if (auto* need = std::get_if<peer::reassemble::KeyframeNeeded>(&ev)) {
        spdlog::debug("pérdida de vídeo: se pide fotograma clave mon={}", need->mon);
        pending = Pending{need->mon, now};
        request_key(need->mon);
        sink->on_keyframe_needed(need->mon);
      }
    }
    if (pending && now - pending->sent >= kKeyRequestRepeat) {
      pending->sent = now;
      request_key(pending->mon);
    }
  }
};

rt::Task<void> receive_datagrams(std::shared_ptr<VideoState> st, transport::SessionHandle session) {
  using K = transport::TransportError::Kind;
  for (;;) {
    auto d = co_await session->recv_datagram();
    if (!d) {
      // A datagram of an unknown kind, or an empty one, says nothing about
      // the connection: drop it and go on. Anything else means it is gone.
      if (d.error().kind == K::UnknownChannel || d.error().kind == K::Violation) continue;
      break;
    }
    if (d->channel != transport::DatagramChannel::Video) continue;
    // The fragment's data stays in the datagram until the reassembler copies it.
    peer::VideoView fragment;
    auto msg = peer::decode_video_view(d->payload(), fragment);
    std::lock_guard lock(st->mu);
    const auto now = st->clock->now();
    if (!msg) {
      spdlog::debug("datagrama de vídeo inválido err={}", msg.error());
      st->handle({}, now);
      continue;
    }
    if (!*msg) {
      st->handle({}, now);
      continue;
    }
    st->handle(st->reassembler.push(fragment, st->now_ms(now)), now);
  }
  st->ended = true;
}

rt::Task<void> tick(std::shared_ptr<VideoState> st) {
  auto next = st->clock->now();
  while (!st->ended) {
    next += kVideoTick;
    co_await st->clock->sleep_until(next);
    std::lock_guard lock(st->mu);
    const auto now = st->clock->now();
    st->handle(st->reassembler.poll(st->now_ms(now)), now);
  }
}

}  // namespace

void spawn_video(rt::TaskGroup& tasks, transport::SessionHandle session, std::unique_ptr<VideoSink> sink,
                 std::uint64_t loss_timeout_ms, KeyRequestFn request_key, rt::ClockHandle clock) {
  auto st = std::make_shared<VideoState>(std::move(sink), loss_timeout_ms, std::move(request_key), std::move(clock));
  tasks.spawn(receive_datagrams(st, std::move(session)));
  tasks.spawn(tick(std::move(st)));
}

}  // namespace varko::core
