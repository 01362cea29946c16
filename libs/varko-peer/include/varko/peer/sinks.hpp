// Everything a hosted session does to the host computer goes through four
// sinks, handed to the session as one Platform: the monitors that exist, input
// injection, clipboard text and the store for received files. The session
// calls them synchronously from its own task, one call at a time; an
// implementation may hand work to a thread of its own, but answers each call
// at once (the file store may answer Pending and report later).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/peer/msg.hpp"

namespace varko::peer {

// A failure of a sink, built from the platform's own error text.
struct SinkError {
  std::string text;
  friend bool operator==(const SinkError&, const SinkError&) = default;
};
std::string text(const SinkError& e);  // "plataforma: {}"
VARKO_ERROR_STREAM(SinkError)

// A store's answer to an offer: refused, or accepted from a byte offset (the
// bytes before it are already held, e.g. a resumed partial file).
struct ReceiveStart {
  enum class Kind : std::uint8_t { Refused, AcceptFrom };
  Kind kind = Kind::Refused;
  std::uint64_t offset = 0;

  static ReceiveStart refused() { return {}; }
  static ReceiveStart accept_from(std::uint64_t offset) { return {Kind::AcceptFrom, offset}; }
  friend bool operator==(const ReceiveStart&, const ReceiveStart&) = default;
};

// An answer now, or Pending: the store answers later through the engine.
template <class T>
class Deferred {
 public:
  static Deferred now(T value) { return Deferred(std::move(value)); }
  static Deferred pending() { return Deferred(); }
  bool is_pending() const noexcept { return !value_.has_value(); }
  const T& value() const { return *value_; }
  friend bool operator==(const Deferred&, const Deferred&) = default;

 private:
  Deferred() = default;
  explicit Deferred(T v) : value_(std::move(v)) {}
  std::optional<T> value_;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // The machine's displays, in any order.
  virtual std::vector<Monitor> monitors() = 0;
};

class InputSink {
 public:
  virtual ~InputSink() = default;
  // Performs one event the session has already allowed; keeps track of the
  // keys and buttons it holds down.
  virtual Result<void, SinkError> inject(const InputMsg& msg) = 0;
  // Releases every key and button held down by injected events. Never fails.
  virtual void release_all() noexcept = 0;
  // Whether the secure attention sequence can be performed; asked once.
  virtual bool sas_supported() = 0;
};

class ClipboardSink {
 public:
  virtual ~ClipboardSink() = default;
  virtual Result<void, SinkError> set_text(std::string_view text) = 0;
  // The same write for a caller that must not wait: `done` gets its outcome
  // once, possibly later and on another thread. A sink whose writes wait on
  // another program answers when that program has; the caller bounds the
  // wait. By default: set_text's answer, at once.
  virtual void write_text(std::string text, std::function<void(Result<void, SinkError>)> done) {
    done(set_text(text));
  }
  // The current text; nothing when the clipboard holds no text.
  virtual Result<std::optional<std::string>, SinkError> get_text() = 0;
};

// The receiving side of file transfer. The session passes chunks in order,
// each starting at the bytes received so far and ending within the offered
// size. `abort` must accept a tid it does not know (or no longer knows).
class FileStore {
 public:
  virtual ~FileStore() = default;
  virtual Result<ReceiveStart, SinkError> begin_receive(const Offer& offer) = 0;
  virtual Result<Deferred<ReceiveStart>, SinkError> begin_receive_deferred(const Offer& offer) = 0;
  virtual Result<void, SinkError> write(const Tid& tid, std::uint64_t off, ByteView data) = 0;
  // Whether the stored content has exactly this digest.
  virtual Result<bool, SinkError> finish(const Tid& tid, const Sha256& sha256) = 0;
  virtual Result<Deferred<bool>, SinkError> finish_deferred(const Tid& tid, const Sha256& sha256) = 0;
  virtual void abort(const Tid& tid) noexcept = 0;
  // Reading back a stored file, for a sending side. No store of this system
  // sends files; each answers with an error.
  virtual Result<Bytes, SinkError> read(const Tid& tid, std::uint64_t off, std::size_t max) = 0;
  virtual Result<Sha256, SinkError> sha256(const Tid& tid) = 0;
};

// The four sinks of one hosted session, owned by the session; all four are
// required.
struct Platform {
  std::unique_ptr<InputSink> input;
  std::unique_ptr<ClipboardSink> clipboard;
  std::unique_ptr<Screen> screen;
  std::unique_ptr<FileStore> files;
};

}  // namespace varko::peer
