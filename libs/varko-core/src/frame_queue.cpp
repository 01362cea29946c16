#include "varko/core/frame_queue.hpp"

#include <boost/asio/this_coro.hpp>

namespace varko::core {

void detail::FrameQueueCore::close() {
  std::lock_guard lock(mu);
  closed = true;
  room.notify_all();
  readers.notify_all();
}

FrameSender::~FrameSender() {
  if (core_) core_->close();
}

bool FrameSender::send_blocking(EncodedFrame& frame) {
  std::unique_lock lock(core_->mu);
  core_->room.wait(lock, [&] { return core_->closed || core_->items.size() < core_->capacity; });
  if (core_->closed) return false;
  core_->items.push_back(std::move(frame));
  core_->readers.notify_all();
  return true;
}

FrameReceiver::~FrameReceiver() {
  if (core_) core_->close();
}

rt::Task<std::optional<EncodedFrame>> FrameReceiver::receive() {
  auto core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->mu);
      if (!core->items.empty()) {
        std::optional<EncodedFrame> f(std::move(core->items.front()));
        core->items.pop_front();
        core->room.notify_one();
        co_return f;
      }
      if (core->closed) co_return std::nullopt;
    }
    co_await core->readers.async_wait(co_await boost::asio::this_coro::executor, core->mu,
                                      [c = core.get()] { return c->closed || !c->items.empty(); });
  }
}

std::pair<FrameSender, FrameReceiver> frame_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::FrameQueueCore>(capacity);
  return {FrameSender(core), FrameReceiver(core)};
}

}  // namespace varko::core
