// varko-captura-x11: captures the primary monitor of the X11 display at
// 1920x1080 and 30 frames per second, encodes it to H.264 and writes each
// access unit as a capture unit record on standard output. A "k" on standard
// input asks for a key frame. No arguments, no files; it runs until killed.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoder.hpp"
#include "grabber.hpp"
#include "log.hpp"
#include "varko/capture/child.hpp"
#include "varko/capture/record.hpp"

namespace captura {

void log_line(const std::string& text) {
  const std::string line = "varko-captura-x11: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

void fail(const std::string& text) {
  log_line(text);
  ::_exit(1);
}

namespace {

std::uint64_t now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

// Counters since start; written by the capture loop only.
struct Counters {
  std::int64_t frames = 0, keys = 0, bytes = 0;
};

// A key-frame request handed from the standard input thread to the loop.
struct KeyRequests {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
};

// One record: the header, then the unit with long start codes, written from
// one buffer that every record reuses.
void write_record(std::span<const std::uint8_t> unit, bool key, std::uint64_t pts, Counters& c) {
  static std::vector<std::uint8_t> buf;
  buf.assign(varko::capture::record::kHeaderSize, 0);
  varko::capture::record::append_long_start_codes(unit, buf);
  const auto length = static_cast<std::uint32_t>(buf.size() - varko::capture::record::kHeaderSize);
  const auto header = varko::capture::record::encode({length, key, pts});
  std::copy(header.begin(), header.end(), buf.begin());
  if (!varko::capture::write_all(1, buf.data(), buf.size())) {
    fail(std::string("salida cerrada: ") + std::strerror(errno));
  }
  ++c.frames;
  if (key) ++c.keys;
  c.bytes += static_cast<std::int64_t>(length);
}

// Reads standard input in chunks; a chunk with a "k" is one request. The
// end of the input ends only this thread.
void read_requests(KeyRequests& req) {
  std::uint8_t buf[256];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (varko::capture::record::asks_key(std::span(buf, static_cast<std::size_t>(n)))) {
      std::lock_guard lock(req.mu);
      req.pending = true;
      req.cv.notify_one();
    }
  }
}

}  // namespace
}  // namespace captura

int main() {
  using namespace captura;
  // A failed write to a closed output ends the program through its own
  // failure line, not through a signal.
  ::signal(SIGPIPE, SIG_IGN);

  Counters counters;
  Grabber grabber;
  Encoder encoder(grabber.width(), grabber.height(),
                  [&](std::span<const std::uint8_t> unit, bool key, std::uint64_t pts) {
                    write_record(unit, key, pts, counters);
                  });
  log_line("capturando " + std::to_string(kAncho) + "x" + std::to_string(kAlto) + "@" + std::to_string(kFps) +
           " codificador=" + encoder.name());

  KeyRequests requests;
  // The thread is never joined: it ends with the process, blocked on a read.
  std::thread(read_requests, std::ref(requests)).detach();

  constexpr std::uint64_t kInterval = 1'000'000 / kFps;
  bool have_last = false;
  bool force_next = true;  // the first frame is a key frame
  std::uint64_t last_pts = 0;
  std::uint64_t next = now_us();
  std::uint64_t next_stats = next + 1'000'000;
  for (;;) {
    bool key_request = false;
    {
      std::unique_lock lock(requests.mu);
      const auto deadline = std::chrono::steady_clock::time_point(std::chrono::microseconds(next));
      requests.cv.wait_until(lock, deadline, [&] { return requests.pending; });
      key_request = std::exchange(requests.pending, false);
    }
    if (key_request) {
      // The last frame again, at once, as a key frame 1 ms later; without a
      // frame yet, the first one is a key frame anyway.
      if (have_last) {
        last_pts += 1000;
        encoder.encode(last_pts, true);
        force_next = false;
      } else {
        force_next = true;
      }
      continue;
    }
    const std::uint64_t now = now_us();
    if (now < next) continue;

    const Image img = grabber.grab();
    const std::uint64_t pts = now_us();
    if (!have_last || pts > last_pts) {
      encoder.convert(img);
      encoder.encode(pts, force_next);
      force_next = false;
      have_last = true;
      last_pts = pts;
    }
    // Paced by the monotonic clock; when encoding falls behind, the missed
    // slots are dropped rather than queued.
    const std::uint64_t after = now_us();
    next += kInterval;
    if (after >= next) next += ((after - next) / kInterval + 1) * kInterval;
    if (after >= next_stats) {
      log_line("fotogramas=" + std::to_string(counters.frames) + " claves=" + std::to_string(counters.keys) +
               " bytes=" + std::to_string(counters.bytes));
      next_stats = after + 1'000'000;
    }
  }
}
