// The download folder of the sessions this machine hosts: which folder, with
// which limits, and the log of every file saved into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "varko/base/result.hpp"
#include "varko/core/disk_store.hpp"
#include "varko/host/factory.hpp"
#include "varko/rt/queue.hpp"

namespace varko::sidecar {

inline constexpr std::uint64_t kReceiveLimit = std::uint64_t{4} << 30;  // the largest file taken
inline constexpr std::uint64_t kFreeReserve = std::uint64_t{64} << 20;  // left free on the volume

// A thread of its own ("varko-recibidos") that passes "archivo recibido
// bytes=<size>" to the host log for every file the stores save (never the
// path). It ends when every sender is gone, or when this goes: then it logs
// what was already sent and stops.
class SavedFileLog {
 public:
  static Result<std::unique_ptr<SavedFileLog>, std::string> start(host::LogFn log);
  SavedFileLog(const SavedFileLog&) = delete;
  SavedFileLog& operator=(const SavedFileLog&) = delete;
  ~SavedFileLog();

  rt::Sender<core::SavedFile> sender() const { return tx_; }

 private:
  explicit SavedFileLog(rt::Sender<core::SavedFile> tx) : tx_(std::move(tx)) {}
  rt::Sender<core::SavedFile> tx_;
  std::thread thread_;
};

struct HostFiles {
  core::DiskStoreConfig store;  // folder, 4 GiB, 64 MiB
  std::unique_ptr<SavedFileLog> saved;
};

// `dir` (--files-dir) or else the default download folder; nothing when
// there is neither (no home folder): the sidecar then hosts without a store.
// An error only when the log's thread cannot be started.
Result<std::optional<HostFiles>, std::string> host_files(std::optional<std::filesystem::path> dir, host::LogFn log);

}  // namespace varko::sidecar
