#include "varko/sidecar/host_files.hpp"

#include <pthread.h>

#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace varko::sidecar {

namespace {

namespace asio = boost::asio;
using Work = asio::executor_work_guard<asio::io_context::executor_type>;

asio::awaitable<void> log_saved(rt::Receiver<core::SavedFile> rx, host::LogFn log, Work& work) {
  for (;;) {
    auto next = rx.receive();
    auto saved = co_await std::move(next);
    if (!saved) break;
    if (log && *log) (*log)(fmt::format("archivo recibido bytes={}", saved->size));
  }
  work.reset();
}

}  // namespace

Result<std::unique_ptr<SavedFileLog>, std::string> SavedFileLog::start(host::LogFn log) {
  auto [tx, rx] = rt::unbounded<core::SavedFile>();
  std::unique_ptr<SavedFileLog> self(new SavedFileLog(std::move(tx)));
  try {
    // The queue's waits complete on the executor of the one who waits: here
    // a small loop of the thread's own, which runs until the queue closes.
    self->thread_ = std::thread([rx = std::move(rx), log = std::move(log)]() mutable {
      asio::io_context io(1);
      Work work = asio::make_work_guard(io);
      asio::co_spawn(io, log_saved(std::move(rx), std::move(log), work), asio::detached);
      io.run();
    });
  } catch (const std::system_error& e) {
    return err(fmt::format("hilo de archivos recibidos: {}", e.what()));
  }
  // Named from here, so that it bears its name as soon as it exists.
  ::pthread_setname_np(self->thread_.native_handle(), "varko-recibidos");
  return self;
}

SavedFileLog::~SavedFileLog() {
  tx_.close();
  if (thread_.joinable()) thread_.join();
}

Result<std::optional<HostFiles>, std::string> host_files(std::optional<std::filesystem::path> dir, host::LogFn log) {
  if (!dir) dir = core::default_download_dir();
  if (!dir) return std::optional<HostFiles>{};
  auto saved = SavedFileLog::start(std::move(log));
  if (!saved) return err(std::move(saved).error());
  return std::optional<HostFiles>(HostFiles{core::DiskStoreConfig{*dir, kReceiveLimit, kFreeReserve}, std::move(*saved)});
}

}  // namespace varko::sidecar
