// Two in-memory stream ends, for tests of what runs over a file stream: what
// one end writes the other reads, with back-pressure (a few writes in flight),
// a graceful finish and an abrupt reset.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "varko/core/file_stream.hpp"
#include "varko/rt/queue.hpp"

namespace varko::core::testing {

struct PipeState {
  std::atomic<bool> reset{false};
  std::atomic<bool> finished{false};
};

class PipeWriter final : public StreamWriter {
 public:
  PipeWriter(rt::Sender<Bytes> tx, std::shared_ptr<PipeState> state) : tx_(std::move(tx)), state_(std::move(state)) {}
  rt::Task<Result<void, std::string>> write(ByteView data) override {
    Result<void, std::string> out = err(std::string("stream cerrado"));
    if (!state_->reset && !state_->finished) {
      Bytes copy(data.begin(), data.end());
      auto op = tx_.send(std::move(copy));
      const bool sent = co_await std::move(op);
      if (sent) out = Result<void, std::string>{};
    }
    co_return out;
  }
  rt::Task<Result<void, std::string>> finish() override {
    state_->finished = true;
    tx_.close();
    co_return Result<void, std::string>{};
  }
  void reset(std::uint64_t) override {
    state_->reset = true;
    tx_.close();
  }

 private:
  rt::Sender<Bytes> tx_;
  std::shared_ptr<PipeState> state_;
};

class PipeReader final : public StreamReader {
 public:
  PipeReader(rt::Receiver<Bytes> rx, std::shared_ptr<PipeState> state) : rx_(std::move(rx)), state_(std::move(state)) {}
  rt::Task<Result<std::size_t, std::string>> read(std::span<std::uint8_t> out) override {
    if (at_ == pending_.size()) {
      auto next = co_await rx_.receive();
      if (!next) {
        if (state_->reset) co_return err(std::string("stream reiniciado"));
        co_return std::size_t{0};
      }
      pending_ = std::move(*next);
      at_ = 0;
    }
    const std::size_t n = std::min(out.size(), pending_.size() - at_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    co_return n;
  }

 private:
  rt::Receiver<Bytes> rx_;
  std::shared_ptr<PipeState> state_;
  Bytes pending_;
  std::size_t at_ = 0;
};

// One direction of a stream.
struct Pipe {
  std::unique_ptr<PipeWriter> writer;
  std::unique_ptr<PipeReader> reader;
  std::shared_ptr<PipeState> state;
};

inline Pipe pipe(std::size_t in_flight = 4) {
  auto [tx, rx] = rt::bounded<Bytes>(in_flight);
  auto state = std::make_shared<PipeState>();
  return Pipe{std::make_unique<PipeWriter>(std::move(tx), state), std::make_unique<PipeReader>(std::move(rx), state),
              state};
}

// Both ends of one bidirectional stream: the opener's and the acceptor's.
struct StreamPair {
  OpenedStream opener;
  OpenedStream acceptor;
  std::shared_ptr<PipeState> opener_to_acceptor;
  std::shared_ptr<PipeState> acceptor_to_opener;
};

inline StreamPair stream_pair() {
  auto there = pipe();
  auto back = pipe();
  return StreamPair{OpenedStream{std::move(there.writer), std::move(back.reader)},
                    OpenedStream{std::move(back.writer), std::move(there.reader)}, there.state, back.state};
}

}  // namespace varko::core::testing
