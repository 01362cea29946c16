#include "varko/link/helper_out.hpp"

#include <pthread.h>

#include <cctype>
#include <cstdlib>
#include <exception>

#include "varko/link/frame.hpp"

namespace varko::link {

HelperOut::HelperOut(std::unique_ptr<ByteWriter> out) : out_(std::move(out)) {}

HelperOut::~HelperOut() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<void, IoError> HelperOut::write_json(std::string_view json) {
  const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  return write_frame(*out_, kJson, {}, body);
}

Result<void, IoError> HelperOut::emit(const Evt& e) {
  const std::string json = encode(e);
  std::lock_guard lock(write_mu_);
  return write_json(json);
}

Result<void, IoError> HelperOut::write_video(std::uint32_t stream, const core::EncodedFrame& frame) {
  std::lock_guard lock(write_mu_);
  return link::write_video(*out_, stream, frame);
}

bool HelperOut::emit_within(const Evt& e, std::chrono::milliseconds bound) {
  const std::string json = encode(e);
  std::unique_lock lock(write_mu_, std::defer_lock);
  if (!lock.try_lock_for(bound)) return false;
  return write_json(json).ok();
}

Result<void, IoError> HelperOut::post(const Evt& e) {
  std::string json = encode(e);
  if (json.size() > kMaxPayload) return err(IoError::invalid_input(kTooLarge));
  const bool log = std::holds_alternative<evt::Log>(e);
  {
    std::lock_guard lock(mu_);
    if (stop_) return err(IoError::other("enlace cerrado"));
    if (log && logs_ >= kMaxQueuedLogs) return {};
    if (log) ++logs_;
    queue_.emplace_back(std::move(json), log);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "varko-salida");
        run_outbox();
      });
    }
  }
  cv_.notify_one();
  return {};
}

std::optional<IoError> HelperOut::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void HelperOut::run_outbox() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty() || failed_) {
      queue_.clear();
      drained_.notify_all();
      if (stop_) return;
      continue;
    }
    auto [json, log] = std::move(queue_.front());
    queue_.pop_front();
    if (log) --logs_;
    busy_ = true;
    lock.unlock();
    Result<void, IoError> w;
    {
      std::lock_guard write(write_mu_);
      w = write_json(json);
    }
    lock.lock();
    busy_ = false;
    if (!w) failed_ = std::move(w).error();
    if (queue_.empty()) drained_.notify_all();
  }
}

bool HelperOut::drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  const bool done = drained_.wait_for(lock, bound, [&] { return queue_.empty() && !busy_; });
  // What could not be written in time is given up.
  stop_ = true;
  queue_.clear();
  lock.unlock();
  cv_.notify_all();
  if (!done) return false;  // stuck on a pipe nobody reads
  if (thread_.joinable()) thread_.join();
  return true;
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // The longest valid prefix of a sequence counts as one bad sequence.
    std::size_t k = 1;
    if (len > 0) {
      while (k < len && i + k < n) {
        const unsigned char b = p[i + k];
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++k;
      }
    }
    if (len > 0 && k == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

void log_lines(std::string_view bytes, const std::function<void(const std::string&)>& line) {
  const std::string text = valid_utf8(bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view l(text.data() + start, end - start);
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.remove_suffix(1);
    if (l.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) line(std::string(l));
    start = end + 1;
  }
}

LogFn helper_log(std::shared_ptr<HelperOut> out) {
  return std::make_shared<const std::function<void(const std::string&)>>(
      [out = std::move(out)](const std::string& line) { (void)out->post(evt::Log{line}); });
}

namespace {
std::shared_ptr<HelperOut>& panic_out() {
  static std::shared_ptr<HelperOut> out;
  return out;
}
}  // namespace

void install_panic_hook(std::shared_ptr<HelperOut> out) {
  panic_out() = std::move(out);
  std::set_terminate([] {
    std::string what = "terminación sin excepción";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
        what = "excepción desconocida";
      }
    }
    if (auto& panic = panic_out()) (void)panic->emit_within(evt::Log{"pánico: " + what}, std::chrono::milliseconds(200));
    std::abort();
  });
}

}  // namespace varko::link
