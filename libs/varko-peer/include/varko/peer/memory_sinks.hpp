// Sinks that need no machine: a fixed monitor list, an input sink that
// records what it is given, a clipboard text kept in memory and a file store
// that keeps received files in memory. They let a host session run without a
// desktop (tests, a headless host). Each keeps its state in a shared object
// that its creator can hold on to after the sink has been moved into a
// Platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varko/peer/sinks.hpp"

namespace varko::peer {

// One monitor of 1920 x 1080 at 100 %, id 1, primary.
Monitor single_monitor();

class FixedScreen final : public Screen {
 public:
  using List = std::shared_ptr<std::vector<Monitor>>;
  explicit FixedScreen(std::vector<Monitor> monitors)
      : list_(std::make_shared<std::vector<Monitor>>(std::move(monitors))) {}
  // The list it answers with; changing it changes later answers.
  const List& list() const noexcept { return list_; }
  std::vector<Monitor> monitors() override { return *list_; }

 private:
  List list_;
};

class RecordingInput final : public InputSink {
 public:
  // The fields are read directly where the sink is used on the reader's own
  // thread; a reader on another thread (a test beside a running session)
  // uses the locked calls.
  struct Log {
    std::vector<InputMsg> injected;
    std::size_t releases = 0;
    std::optional<SinkError> fail_next;  // the next inject fails with it

    std::size_t injected_count() const {
      std::lock_guard lock(mu);
      return injected.size();
    }
    // Waits until at least `n` messages were injected, at most `limit`;
    // whether they were. Blocks: not for a runtime thread.
    bool wait_injected(std::size_t n, std::chrono::steady_clock::duration limit) const {
      std::unique_lock lock(mu);
      return changed.wait_for(lock, limit, [&] { return injected.size() >= n; });
    }

    mutable std::mutex mu;
    mutable std::condition_variable changed;
  };
  explicit RecordingInput(bool sas = false) : log_(std::make_shared<Log>()), sas_(sas) {}
  const std::shared_ptr<Log>& log() const noexcept { return log_; }

  Result<void, SinkError> inject(const InputMsg& msg) override;
  void release_all() noexcept override {
    std::lock_guard lock(log_->mu);
    ++log_->releases;
    log_->changed.notify_all();
  }
  bool sas_supported() override { return sas_; }

 private:
  std::shared_ptr<Log> log_;
  bool sas_;
};

// A clipboard text in memory, shared with whoever holds its state (the
// "user" of the host in a test).
class MemoryClipboard final : public ClipboardSink {
 public:
  class State {
   public:
    void set(std::optional<std::string> text) {
      std::lock_guard lock(mu_);
      text_ = std::move(text);
      changed_.notify_all();
    }
    std::optional<std::string> get() const {
      std::lock_guard lock(mu_);
      return text_;
    }
    // Waits until the text is `want` (set by the session or by set()), at
    // most `limit`; whether it is. Blocks: not for a runtime thread.
    bool wait_for_text(std::string_view want, std::chrono::steady_clock::duration limit) const {
      std::unique_lock lock(mu_);
      return changed_.wait_for(lock, limit, [&] { return text_ == want; });
    }

   private:
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::optional<std::string> text_;
  };

  MemoryClipboard() : state_(std::make_shared<State>()) {}
  const std::shared_ptr<State>& state() const noexcept { return state_; }

  Result<void, SinkError> set_text(std::string_view text) override {
    state_->set(std::string(text));
    return {};
  }
  Result<std::optional<std::string>, SinkError> get_text() override { return state_->get(); }

 private:
  std::shared_ptr<State> state_;
};

// Keeps received files in memory. Offers are accepted from offset 0 unless
// `refuse` is set; with `defer` set the deferred operations answer Pending
// and the caller completes them with the plain forms.
class MemoryFileStore final : public FileStore {
 public:
  struct Received {
    std::string name;
    Bytes data;
  };
  struct State {
    bool refuse = false;
    bool defer = false;
    bool fail_writes = false;
    std::vector<Received> received;  // files whose digest matched, in order of completion
    std::vector<Tid> aborted;        // every abort, known tid or not
    struct Partial {
      std::string name;
      std::uint64_t size = 0;
      Bytes data;
    };
    std::map<Tid, Partial> partial;
  };

  MemoryFileStore() : state_(std::make_shared<State>()) {}
  const std::shared_ptr<State>& state() const noexcept { return state_; }

  Result<ReceiveStart, SinkError> begin_receive(const Offer& offer) override;
  Result<Deferred<ReceiveStart>, SinkError> begin_receive_deferred(const Offer& offer) override;
  Result<void, SinkError> write(const Tid& tid, std::uint64_t off, ByteView data) override;
  Result<bool, SinkError> finish(const Tid& tid, const Sha256& sha256) override;
  Result<Deferred<bool>, SinkError> finish_deferred(const Tid& tid, const Sha256& sha256) override;
  void abort(const Tid& tid) noexcept override;
  Result<Bytes, SinkError> read(const Tid& tid, std::uint64_t off, std::size_t max) override;
  Result<Sha256, SinkError> sha256(const Tid& tid) override;

 private:
  std::shared_ptr<State> state_;
};

// The SHA-256 of some bytes (for stores and tests that check a digest).
Sha256 sha256_of(ByteView data);

}  // namespace varko::peer
