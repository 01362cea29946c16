#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "varko/agent/entry.hpp"
#include "varko/host/factory.hpp"
#include "varko/link/helper_out.hpp"
#include "varko/link/serve.hpp"

namespace varko::agent {
namespace {

// The structured logger's output in the helper: each record becomes one
// `log` event on the link.
class LinkSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LinkSink(link::LogFn log) : log_(std::move(log)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    link::log_lines(std::string_view(buf.data(), buf.size()), *log_);
  }
  void flush_() override {}

 private:
  link::LogFn log_;
};

}  // namespace

int helper_role(bool synthetic, bool system) {
  // Standard output carries only frames: the link gets its own descriptor
  // and fd 1 becomes standard error, so that a stray print cannot break it.
  const int link_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (link_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("varkod helper");
    return 1;
  }
  auto out = std::make_shared<link::HelperOut>(std::make_unique<link::FdWriter>(link::Fd(link_fd)));
  auto log = link::helper_log(out);
  link::install_panic_hook(out);

  auto sink = std::make_shared<LinkSink>(log);
  sink->set_pattern("[%n] [%l] %v");
  auto logger = std::make_shared<spdlog::logger>("varkod", sink);
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);

  host::FactoryConfig config;
  config.mode = synthetic ? host::VideoMode(host::Synthetic{}) : host::VideoMode(host::Screen{});
  config.log = log;
  config.system_clipboard = !synthetic;
  config.system = system;
  auto factory = std::make_shared<host::Factory>(std::move(config));

  // Its own descriptor for the commands, not passed on to the programs the
  // helper starts (the capture helper).
  link::FdReader in(link::Fd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)));
  auto end = link::serve(factory, in, out);
  const int code = end.result ? 0 : 1;
  if (!end.result) (*log)("ayudante: el enlace terminó con error: " + text(end.result.error()));
  const bool drained = out->drain(std::chrono::seconds(2));
  if (end.threads_left > 0 || !drained) {
    // A video thread (or the event writer) is still stuck in its source or
    // on the pipe: end without waiting for it.
    std::fflush(nullptr);
    ::_exit(code);
  }
  spdlog::shutdown();
  return code;
}

}  // namespace varko::agent
