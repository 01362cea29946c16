#include "varko/core/clip_writer.hpp"

#include <mutex>
#include <optional>

#include <spdlog/spdlog.h>

#include "varko/rt/runtime.hpp"
#include "varko/rt/wait_queue.hpp"

namespace varko::core {
namespace {

// What the session's sink and the writing task share.
struct Shared {
  explicit Shared(std::unique_ptr<peer::ClipboardSink> s) : inner(std::move(s)) {}
  std::shared_ptr<peer::ClipboardSink> inner;
  std::mutex mu;                    // over the fields below
  std::optional<std::string> next;  // the newest text not written yet
  bool closed = false;              // the session's sink is gone
  rt::WaitQueue wake;
};

// One write's outcome, filled by the sink on any thread.
struct Reply {
  std::mutex mu;
  std::optional<Result<void, peer::SinkError>> result;
  rt::WaitQueue came;
};

class HandOff final : public peer::ClipboardSink {
 public:
  explicit HandOff(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~HandOff() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->wake.notify_all();
  }
  Result<void, peer::SinkError> set_text(std::string_view text) override {
    std::lock_guard lock(s_->mu);
    s_->next = std::string(text);
    s_->wake.notify_all();
    return {};
  }
  Result<std::optional<std::string>, peer::SinkError> get_text() override { return s_->inner->get_text(); }

 private:
  std::shared_ptr<Shared> s_;
};

rt::Task<void> write_texts(std::shared_ptr<Shared> s, rt::ClockHandle clock, std::string sid) {
  for (;;) {
    std::string text;
    {
      auto* raw = s.get();
      co_await raw->wake.until(raw->mu, [raw] { return raw->next.has_value() || raw->closed; });
      std::lock_guard lock(raw->mu);
      if (!raw->next) co_return;  // closed, nothing left to write
      text = std::move(*raw->next);
      raw->next.reset();
    }
    auto reply = std::make_shared<Reply>();
    s->inner->write_text(std::move(text), [reply](Result<void, peer::SinkError> r) {
      std::lock_guard lock(reply->mu);
      reply->result = std::move(r);
      reply->came.notify_all();
    });
    auto wait = [](std::shared_ptr<Reply> rep) -> rt::Task<void> {
      auto* raw = rep.get();
      co_await raw->came.until(raw->mu, [raw] { return raw->result.has_value(); });
    };
    if (!co_await rt::with_timeout(*clock, kClipWriteLimit, wait(reply))) {
      spdlog::warn("portapapeles sid={} err={}", sid,
                   peer::SinkError{"el portapapeles del sistema no respondió a tiempo"});
      co_await wait(reply);  // the next write waits for this one
      continue;
    }
    std::lock_guard lock(reply->mu);
    if (!*reply->result) spdlog::warn("portapapeles sid={} err={}", sid, reply->result->error());
  }
}

}  // namespace

std::unique_ptr<peer::ClipboardSink> clip_writer(std::unique_ptr<peer::ClipboardSink> inner, rt::TaskGroup& tasks,
                                                 rt::ClockHandle clock, std::string sid) {
  auto shared = std::make_shared<Shared>(std::move(inner));
  tasks.spawn(write_texts(shared, std::move(clock), std::move(sid)));
  return std::make_unique<HandOff>(std::move(shared));
}

}  // namespace varko::core
