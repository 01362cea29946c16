// The download store: the host's real file store. Each received file is
// written to a partial file in the download folder (".varko-<32 hex>.part",
// 0600), hashed while it is written, checked against the announced size and
// SHA-256, marked as received from elsewhere, and moved under a free final
// name ("name", else "name (1)" … "name (999)"). Every stored file is
// announced on an optional channel.
//
// Every call does blocking disk work: in a session the store runs on the
// store thread of the BackgroundStore, never on a runtime thread. One thread
// at a time uses a store; the notice channel may be read from anywhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "varko/base/error.hpp"
#include "varko/base/result.hpp"
#include "varko/core/fs_guard.hpp"
#include "varko/peer/sinks.hpp"
#include "varko/rt/queue.hpp"

namespace varko::core {

struct DiskStoreConfig {
  std::filesystem::path dir;        // the download folder
  std::uint64_t size_limit = 0;     // the largest offered size taken, bytes
  std::uint64_t free_reserve = 0;   // bytes that must stay free on the volume
};

struct DiskStoreError {
  enum class Kind : std::uint8_t {
    PrepareDir,       // "no se pudo preparar la carpeta de destino: {}"
    NotADirectory,    // "la carpeta de destino no es una carpeta"
    UnsafeDir,        // "la carpeta de destino no es segura: {}"
    NoSpace,          // "no hay espacio libre suficiente en el volumen de destino"
    CreateTemp,       // "no se pudo crear el archivo temporal: {}"
    NoRandom,         // "no hay generador de números aleatorios"
    UnknownTransfer,  // "transferencia desconocida"
    OutOfOrder,       // "escritura fuera de orden"
    TooMuchData,      // "más datos que el tamaño ofrecido"
    WriteIo,          // "escritura: {}"
    Persist,          // "no se pudo dejar el archivo en su destino: {}"
    NoFreeName,       // "no quedó un nombre libre en la carpeta de destino"
    ReceiveOnly,      // "este almacén sólo recibe archivos"
  };
  Kind kind = Kind::WriteIo;
  std::error_code code{};  // PrepareDir, CreateTemp, WriteIo, Persist
  DirError dir{};          // UnsafeDir

  friend bool operator==(const DiskStoreError&, const DiskStoreError&) = default;
};

std::string text(const DiskStoreError& e);
VARKO_ERROR_STREAM(DiskStoreError)

// One stored file: its final path and size.
struct SavedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  friend bool operator==(const SavedFile&, const SavedFile&) = default;
};

using FreeSpaceFn = std::function<Result<std::uint64_t, std::error_code>(const std::filesystem::path&)>;

class DiskFileStore final : public peer::FileStore {
 public:
  // Touches nothing on disk.
  explicit DiskFileStore(DiskStoreConfig config);
  DiskFileStore(const DiskFileStore&) = delete;
  DiskFileStore& operator=(const DiskFileStore&) = delete;
  DiskFileStore(DiskFileStore&&) noexcept;
  DiskFileStore& operator=(DiskFileStore&&) = delete;
  // Closes and deletes the partial files of the receptions still running.
  ~DiskFileStore() override;

  // Every stored file is sent here (a closed channel is ignored).
  DiskFileStore& with_notify(rt::Sender<SavedFile> notify);
  // The volume's free space comes from `fn` instead of the system.
  DiskFileStore& with_free_space(FreeSpaceFn fn);

  // The store's own forms, with its own errors.
  Result<peer::ReceiveStart, DiskStoreError> begin(const peer::Offer& offer);
  Result<void, DiskStoreError> write_chunk(const peer::Tid& tid, std::uint64_t off, peer::ByteView data);
  Result<bool, DiskStoreError> finish_file(const peer::Tid& tid, const peer::Sha256& sha256);

  // FileStore: errors become SinkError with the error's text.
  Result<peer::ReceiveStart, peer::SinkError> begin_receive(const peer::Offer& offer) override;
  Result<peer::Deferred<peer::ReceiveStart>, peer::SinkError> begin_receive_deferred(const peer::Offer& offer) override;
  Result<void, peer::SinkError> write(const peer::Tid& tid, std::uint64_t off, peer::ByteView data) override;
  Result<bool, peer::SinkError> finish(const peer::Tid& tid, const peer::Sha256& sha256) override;
  Result<peer::Deferred<bool>, peer::SinkError> finish_deferred(const peer::Tid& tid,
                                                                const peer::Sha256& sha256) override;
  void abort(const peer::Tid& tid) noexcept override;
  Result<peer::Bytes, peer::SinkError> read(const peer::Tid& tid, std::uint64_t off, std::size_t max) override;
  Result<peer::Sha256, peer::SinkError> sha256(const peer::Tid& tid) override;

  // Receptions now running.
  std::size_t receiving() const noexcept { return incoming_.size(); }

 private:
  struct Incoming;
  void drop_all() noexcept;

  DiskStoreConfig config_;
  std::optional<rt::Sender<SavedFile>> notify_;
  FreeSpaceFn free_space_;
  std::map<peer::Tid, std::unique_ptr<Incoming>> incoming_;
};

// Deletes the partial files a store of an earlier process left behind
// (regular files named ".varko-….part"; links and folders stay). A missing
// folder gives 0. Run before any store uses the folder.
Result<std::size_t, std::error_code> clean_stale_partials(const std::filesystem::path& dir);

// The user's download folder + "/varko" (see base::places::download_dir);
// nothing without an absolute HOME.
std::optional<std::filesystem::path> default_download_dir();

// 32 lowercase hexadecimal digits.
std::string hex_lower(const std::array<std::uint8_t, 16>& bytes);

// Deletes the file; a missing file is no error, any other failure is logged.
void remove_quiet(const std::filesystem::path& path) noexcept;

}  // namespace varko::core
