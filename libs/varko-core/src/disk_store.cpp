#include "varko/core/disk_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sha256.hpp"
#include "varko/base/files.hpp"
#include "varko/base/places.hpp"
#include "varko/base/random.hpp"
#include "varko/core/file_name.hpp"

namespace varko::core {
namespace {

using Kind = DiskStoreError::Kind;

constexpr std::string_view kPartialPrefix = ".varko-";
constexpr std::string_view kPartialSuffix = ".part";
constexpr int kMaxCollision = 999;

std::error_code last_error() { return {errno, std::generic_category()}; }

DiskStoreError failure(Kind kind, std::error_code code = {}) { return DiskStoreError{kind, code, {}}; }

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Valid UTF-8, as names of our own partial files are.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

enum class Placed { Done, Taken, Unsupported, Failed };

// Moves the finished partial file to `target` only if nothing is there. The
// move is one step (rename without replacing) or, where the file system
// lacks that, a hard link followed by removing the partial name: a crash at
// any point leaves either the partial file (which the next start removes) or
// the complete file under its final name, never an empty or partial file
// under a final name.
Placed place(const std::filesystem::path& partial, const std::filesystem::path& target, std::error_code& code) {
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return Placed::Done;
  code = last_error();
  if (code == std::errc::file_exists) return Placed::Taken;
  if (code != std::errc::invalid_argument && code != std::errc::function_not_supported &&
      code != std::errc::operation_not_supported) {
    return Placed::Failed;
  }
  if (::link(partial.c_str(), target.c_str()) != 0) {
    code = last_error();
    return code == std::errc::file_exists ? Placed::Taken : Placed::Failed;
  }
  remove_quiet(partial);
  return Placed::Done;
}

}  // namespace

std::string text(const DiskStoreError& e) {
  switch (e.kind) {
    case Kind::PrepareDir:
      return fmt::format("no se pudo preparar la carpeta de destino: {}", system_text(e.code));
    case Kind::NotADirectory:
      return "la carpeta de destino no es una carpeta";
    case Kind::UnsafeDir:
      return fmt::format("la carpeta de destino no es segura: {}", text(e.dir));
    case Kind::NoSpace:
      return "no hay espacio libre suficiente en el volumen de destino";
    case Kind::CreateTemp:
      return fmt::format("no se pudo crear el archivo temporal: {}", system_text(e.code));
    case Kind::NoRandom:
      return "no hay generador de números aleatorios";
    case Kind::UnknownTransfer:
      return "transferencia desconocida";
    case Kind::OutOfOrder:
      return "escritura fuera de orden";
    case Kind::TooMuchData:
      return "más datos que el tamaño ofrecido";
    case Kind::WriteIo:
      return fmt::format("escritura: {}", system_text(e.code));
    case Kind::Persist:
      return fmt::format("no se pudo dejar el archivo en su destino: {}", system_text(e.code));
    case Kind::NoFreeName:
      return "no quedó un nombre libre en la carpeta de destino";
    case Kind::ReceiveOnly:
      return "este almacén sólo recibe archivos";
  }
  return {};
}

struct DiskFileStore::Incoming {
  std::filesystem::path partial_path;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  int fd = -1;
  Sha256Hasher hasher;

  Incoming() = default;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming() { close_file(); }
  void close_file() noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

DiskFileStore::DiskFileStore(DiskStoreConfig config) : config_(std::move(config)), free_space_(core::free_space) {}

DiskFileStore::DiskFileStore(DiskFileStore&&) noexcept = default;

DiskFileStore::~DiskFileStore() { drop_all(); }

void DiskFileStore::drop_all() noexcept {
  for (auto& [tid, in] : incoming_) {
    in->close_file();
    remove_quiet(in->partial_path);
  }
  incoming_.clear();
}

DiskFileStore& DiskFileStore::with_notify(rt::Sender<SavedFile> notify) {
  notify_.emplace(std::move(notify));
  return *this;
}

DiskFileStore& DiskFileStore::with_free_space(FreeSpaceFn fn) {
  free_space_ = std::move(fn);
  return *this;
}

Result<peer::ReceiveStart, DiskStoreError> DiskFileStore::begin(const peer::Offer& offer) {
  auto name = sanitize_file_name(offer.name);
  if (!name) return peer::ReceiveStart::refused();
  if (offer.size > config_.size_limit) return peer::ReceiveStart::refused();
  if (incoming_.contains(offer.tid)) return peer::ReceiveStart::refused();

  const auto& dir = config_.dir;
  if (auto made = create_private_dir(dir); !made) return err(failure(Kind::PrepareDir, made.error()));
  if (auto safe = check_private_dir(dir); !safe) {
    spdlog::warn("carpeta de destino rechazada err={}", safe.error());
    switch (safe.error().kind) {
      case DirError::Kind::Inspect:
        return err(failure(Kind::PrepareDir, safe.error().code));
      case DirError::Kind::NotDir:
        return err(failure(Kind::NotADirectory));
      default:
        return err(DiskStoreError{Kind::UnsafeDir, {}, safe.error()});
    }
  }

  if (auto free = free_space_(dir); !free) {
    spdlog::debug("no se pudo consultar el espacio libre err={}", system_text(free.error()));
  } else {
    std::uint64_t need = offer.size;
    for (const auto& [tid, in] : incoming_) need = add_sat(need, in->size - in->written);
    need = add_sat(need, config_.free_reserve);
    if (need > *free) {
      spdlog::warn("oferta de archivo rechazada: sin espacio libre free={} need={}", *free, need);
      return err(failure(Kind::NoSpace));
    }
  }

  std::array<std::uint8_t, 16> random{};
  if (!random_bytes(random)) return err(failure(Kind::NoRandom));
  auto in = std::make_unique<Incoming>();
  in->partial_path = dir / (std::string(kPartialPrefix) + hex_lower(random) + std::string(kPartialSuffix));
  in->fd = ::open(in->partial_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (in->fd < 0) return err(failure(Kind::CreateTemp, last_error()));
  in->name = std::move(*name);
  in->size = offer.size;
  incoming_.emplace(offer.tid, std::move(in));
  return peer::ReceiveStart::accept_from(0);
}

Result<void, DiskStoreError> DiskFileStore::write_chunk(const peer::Tid& tid, std::uint64_t off, peer::ByteView data) {
  auto it = incoming_.find(tid);
  if (it == incoming_.end()) return err(failure(Kind::UnknownTransfer));
  Incoming& in = *it->second;
  if (off != in.written) return err(failure(Kind::OutOfOrder));
  if (in.size - in.written < data.size()) return err(failure(Kind::TooMuchData));
  if (!write_all(in.fd, data.data(), data.size())) return err(failure(Kind::WriteIo, last_error()));
  in.hasher.update(data);
  in.written += data.size();
  return {};
}

Result<bool, DiskStoreError> DiskFileStore::finish_file(const peer::Tid& tid, const peer::Sha256& sha256) {
  auto node = incoming_.extract(tid);
  if (node.empty()) return err(failure(Kind::UnknownTransfer));
  Incoming& in = *node.mapped();
  const auto digest = in.hasher.finish();
  if (in.written != in.size || digest != sha256) {
    in.close_file();
    remove_quiet(in.partial_path);
    return false;
  }
  if (::fsync(in.fd) != 0) {
    const auto code = last_error();
    in.close_file();
    remove_quiet(in.partial_path);
    return err(failure(Kind::WriteIo, code));
  }
  in.close_file();

  const auto [stem, ext] = split_extension(in.name);
  for (int i = 0; i <= kMaxCollision; ++i) {
    const std::string candidate =
        i == 0 ? in.name : fmt::format("{} ({}){}", stem, i, ext);
    const auto target = config_.dir / candidate;
    std::error_code code;
    switch (place(in.partial_path, target, code)) {
      case Placed::Done:
        fs::sync_dir(target);
        if (notify_) (void)notify_->try_send(SavedFile{target, in.size});
        return true;
      case Placed::Taken:
        continue;
      case Placed::Unsupported:
      case Placed::Failed:
        remove_quiet(in.partial_path);
        return err(failure(Kind::Persist, code));
    }
  }
  remove_quiet(in.partial_path);
  return err(failure(Kind::NoFreeName));
}

namespace {
peer::SinkError sink(const DiskStoreError& e) { return peer::SinkError{text(e)}; }
}  // namespace

Result<peer::ReceiveStart, peer::SinkError> DiskFileStore::begin_receive(const peer::Offer& offer) {
  auto r = begin(offer);
  if (!r) return err(sink(r.error()));
  return *r;
}

Result<peer::Deferred<peer::ReceiveStart>, peer::SinkError> DiskFileStore::begin_receive_deferred(
    const peer::Offer& offer) {
  auto r = begin_receive(offer);
  if (!r) return err(std::move(r).error());
  return peer::Deferred<peer::ReceiveStart>::now(*r);
}

Result<void, peer::SinkError> DiskFileStore::write(const peer::Tid& tid, std::uint64_t off, peer::ByteView data) {
  auto r = write_chunk(tid, off, data);
  if (!r) return err(sink(r.error()));
  return {};
}

Result<bool, peer::SinkError> DiskFileStore::finish(const peer::Tid& tid, const peer::Sha256& sha256) {
  auto r = finish_file(tid, sha256);
  if (!r) return err(sink(r.error()));
  return *r;
}

Result<peer::Deferred<bool>, peer::SinkError> DiskFileStore::finish_deferred(const peer::Tid& tid,
                                                                            const peer::Sha256& sha256) {
  auto r = finish(tid, sha256);
  if (!r) return err(std::move(r).error());
  return peer::Deferred<bool>::now(*r);
}

void DiskFileStore::abort(const peer::Tid& tid) noexcept {
  auto node = incoming_.extract(tid);
  if (node.empty()) return;
  node.mapped()->close_file();
  remove_quiet(node.mapped()->partial_path);
}

Result<peer::Bytes, peer::SinkError> DiskFileStore::read(const peer::Tid&, std::uint64_t, std::size_t) {
  return err(sink(failure(Kind::ReceiveOnly)));
}

Result<peer::Sha256, peer::SinkError> DiskFileStore::sha256(const peer::Tid&) {
  return err(sink(failure(Kind::ReceiveOnly)));
}

Result<std::size_t, std::error_code> clean_stale_partials(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    const auto code = last_error();
    if (code == std::errc::no_such_file_or_directory) return std::size_t{0};
    return err(code);
  }
  std::size_t removed = 0;
  std::error_code failed;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) failed = last_error();
      break;
    }
    const std::string_view name(e->d_name);
    if (name.size() < kPartialPrefix.size() || !is_utf8(name) || !name.starts_with(kPartialPrefix) ||
        !name.ends_with(kPartialSuffix)) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failed = last_error();
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  if (failed) return err(failed);
  return removed;
}

std::optional<std::filesystem::path> default_download_dir() {
  return base::places::download_dir(base::places::Env::current());
}

std::string hex_lower(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

void remove_quiet(const std::filesystem::path& path) noexcept {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  try {
    spdlog::warn("no se pudo borrar un temporal de transferencia err={}", system_text(last_error()));
  } catch (...) {
  }
}

}  // namespace varko::core
