#include "backend.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "varko/capture/record.hpp"
#include "varko/capture/screen_capture.hpp"

namespace varko::capture {

std::string locate_helper() {
  if (const char* v = std::getenv(kHelperVariable); v != nullptr && *v != '\0') return v;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    const auto beside = exe.parent_path() / kHelperName;
    if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
  }
  return kHelperName;
}

namespace backend {

bool FrameQueue::push(core::EncodedFrame frame) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return consumer_gone_ || items_.size() < kCapacity; });
  if (consumer_gone_) return false;
  items_.push_back(std::move(frame));
  cv_.notify_all();
  return true;
}

std::optional<core::EncodedFrame> FrameQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || producer_done_; });
  if (items_.empty()) return std::nullopt;
  auto f = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return f;
}

void FrameQueue::producer_done() {
  std::lock_guard lock(mu_);
  producer_done_ = true;
  cv_.notify_all();
}

void FrameQueue::consumer_gone() {
  std::lock_guard lock(mu_);
  consumer_gone_ = true;
  items_.clear();
  cv_.notify_all();
}

namespace {

// Reads records until the helper's output ends or goes wrong. A record whose
// length cannot be accepted means the stream is broken: the reader ends as
// if the helper had died, so that the helper is started again and video
// resumes with its first key frame, instead of the video ending.
void read_records(Fd out, std::shared_ptr<FrameQueue> queue) {
  for (;;) {
    std::array<std::uint8_t, record::kHeaderSize> h{};
    if (!read_exact(out.get(), h.data(), h.size())) break;
    const auto header = record::decode(h);
    if (!record::length_ok(header.length)) {
      spdlog::warn("unidad de captura inválida: {} bytes", header.length);
      break;
    }
    core::EncodedFrame frame;
    frame.data.resize(header.length);
    if (!read_exact(out.get(), frame.data.data(), frame.data.size())) break;
    frame.key = header.key;
    frame.pts_us = header.pts_us;
    if (!queue->push(std::move(frame))) break;
  }
  queue->producer_done();
}

}  // namespace

Lanzado& Lanzado::operator=(Lanzado&& o) noexcept {
  if (this != &o) {
    stop();
    child = std::move(o.child);
    input = std::move(o.input);
    queue = std::move(o.queue);
    reader = std::move(o.reader);
  }
  return *this;
}

Lanzado::~Lanzado() { stop(); }

void Lanzado::stop() noexcept {
  if (queue) queue->consumer_gone();
  child.kill_and_wait();
  if (reader.joinable()) reader.join();
  input.reset();
  queue.reset();
}

Result<Lanzado, std::string> lanzar(const std::string& path) {
  auto child = Child::spawn(path);
  if (!child) return err(std::move(child).error());
  Lanzado l;
  l.child = std::move(*child);
  l.input = l.child.take_stdin();
  Fd out = l.child.take_stdout();
  if (!out) {
    l.child.kill_and_wait();
    return err(std::string("el ayudante no dio su salida"));
  }
  l.queue = std::make_shared<FrameQueue>();
  try {
    l.reader = std::thread([out = std::move(out), q = l.queue]() mutable {
      // Thread names are limited to 15 bytes; "varko-captura-x11" does not fit.
      pthread_setname_np(pthread_self(), "varko-captura");
      read_records(std::move(out), std::move(q));
    });
  } catch (const std::system_error& e) {
    l.child.kill_and_wait();
    return err(std::string("no se pudo crear el hilo lector: ") + e.what());
  }
  return l;
}

Conducto::Conducto(std::string path, Lanzado first, std::chrono::milliseconds pause)
    : path_(std::move(path)), current_(std::move(first)), slot_(std::make_shared<StdinSlot>()), pause_(pause) {
  slot_->fd = std::move(current_.input);
}

Conducto::~Conducto() {
  current_.stop();
  std::lock_guard lock(slot_->mu);
  slot_->fd.reset();
}

Result<std::unique_ptr<Conducto>, std::string> Conducto::arrancar(std::chrono::milliseconds pause) {
  std::string path = locate_helper();
  auto first = lanzar(path);
  if (!first) return err(std::move(first).error());
  return std::unique_ptr<Conducto>(new Conducto(std::move(path), std::move(*first), pause));
}

core::NextFrame Conducto::siguiente() {
  for (;;) {
    if (auto f = current_.queue ? current_.queue->pop() : std::nullopt) {
      relaunches_ = 0;
      return std::move(*f);
    }
    // The reader has ended: the helper exited, closed its output or wrote a
    // broken record.
    current_.child.kill_and_wait();
    if (relaunches_ >= kMaxRelaunches) return core::EndOfStream{};
    ++relaunches_;
    spdlog::warn("el ayudante de captura terminó; se relanza intento={}", relaunches_);
    std::this_thread::sleep_for(pause_);
    auto next = lanzar(path_);
    if (!next) return core::VideoError::source(std::move(next).error());
    {
      std::lock_guard lock(slot_->mu);
      slot_->fd = std::move(next->input);
    }
    current_ = std::move(*next);
  }
}

void Conducto::pedir_clave(StdinSlot& slot) noexcept {
  std::lock_guard lock(slot.mu);
  if (!slot.fd) return;
  if (!write_all(slot.fd.get(), &record::kKeyRequest, 1)) slot.fd.reset();
}

}  // namespace backend

ScreenCapture::ScreenCapture(std::unique_ptr<backend::Conducto> c, std::chrono::microseconds interval)
    : conducto_(std::move(c)), interval_(interval) {}

ScreenCapture::~ScreenCapture() = default;

Result<std::unique_ptr<ScreenCapture>, core::VideoError> ScreenCapture::open(const CaptureConfig& config) {
  return open(config, kRelaunchPause);
}

Result<std::unique_ptr<ScreenCapture>, core::VideoError> ScreenCapture::open(const CaptureConfig& config,
                                                                             std::chrono::milliseconds pause) {
  auto c = backend::Conducto::arrancar(pause);
  if (!c) return err(core::VideoError::source(std::move(c).error()));
  const std::chrono::microseconds interval(1'000'000 / (config.fps == 0 ? 1 : config.fps));
  return std::unique_ptr<ScreenCapture>(new ScreenCapture(std::move(*c), interval));
}

core::NextFrame ScreenCapture::next_frame() { return conducto_->siguiente(); }

std::optional<core::KeyframeRequester> ScreenCapture::keyframe_requester() const {
  auto slot = conducto_->slot();
  return std::make_shared<const std::function<void()>>([slot] { backend::Conducto::pedir_clave(*slot); });
}

}  // namespace varko::capture
