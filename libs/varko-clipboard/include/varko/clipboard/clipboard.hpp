// The host's clipboard sink on the system clipboard. Linux replacement of the
// system pasteboard: the X11 CLIPBOARD selection, served and read by one
// worker thread ("varko-portapap") with an X connection and an invisible
// window of its own. Reads are answered at once from a cache the worker
// refreshes; writes are handed to the worker: set_text returns at once,
// write_text reports the worker's outcome when it comes, so the session never
// waits on the X server or on another program. Texts served to another
// program in pieces are shared, at most four transfers at a time, and a
// program that stops taking pieces for 2 s is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/peer/sinks.hpp"

namespace varko::clipboard {

// The largest text written or read; larger texts are refused.
inline constexpr std::size_t kMaxText = 16u * 1024 * 1024;

struct ClipboardError {
  enum class Kind : std::uint8_t {
    Unavailable,  // "portapapeles del sistema no disponible: {}"
    NoThread,     // "no se pudo crear el hilo del portapapeles"
    Timeout,      // "el portapapeles del sistema no respondió a tiempo"
    ThreadGone,   // "el hilo del portapapeles terminó"
    Refused,      // "el portapapeles del sistema rechazó la operación: {}"
  };
  Kind kind = Kind::Unavailable;
  std::string detail;
  friend bool operator==(const ClipboardError&, const ClipboardError&) = default;
};
std::string text(const ClipboardError& e);
VARKO_ERROR_STREAM(ClipboardError)

class SystemClipboard final : public peer::ClipboardSink {
 public:
  // Opens DISPLAY and starts the worker, which reads the clipboard once.
  static Result<std::unique_ptr<SystemClipboard>, ClipboardError> open();
  ~SystemClipboard() override;

  // The text of the last completed read (nothing before the first one, empty
  // when the clipboard holds no text); asks the worker for a fresh read.
  Result<std::optional<std::string>, peer::SinkError> get_text() override;
  // Takes the CLIPBOARD selection with this text. The cache has it at once;
  // the worker's outcome is only logged.
  Result<void, peer::SinkError> set_text(std::string_view text) override;
  // The same, with the worker's outcome: `done` runs on the worker's thread
  // (or at once when the text is too long or the worker has ended), with
  // Refused when another program keeps the clipboard and ThreadGone when the
  // worker ended first. The caller bounds its wait (a hung X server keeps
  // the worker from answering).
  void write_text(std::string text, std::function<void(Result<void, peer::SinkError>)> done) override;

  // Texts being served in pieces to other programs right now.
  std::size_t transfers() const;

  struct Worker;

 private:
  explicit SystemClipboard(std::shared_ptr<Worker> w);
  void request_read();
  std::shared_ptr<Worker> worker_;
};

}  // namespace varko::clipboard
