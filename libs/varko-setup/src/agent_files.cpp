#include "varko/setup/agent_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "varko/base/files.hpp"
#include "varko/base/json.hpp"
#include "varko/base/json_write.hpp"

namespace varko::setup {
namespace {

// Far above any status or configuration the agent or a deployment writes.
constexpr std::uint64_t kMaxFile = 1024 * 1024;

template <class T>
std::optional<T> decode(std::string_view text) {
  json::ReadOptions options;
  options.open_records = true;
  auto r = json::read<T>(text, options);
  if (!r) return std::nullopt;
  return std::move(*r);
}

template <class T>
std::optional<T> read_whole(const std::filesystem::path& file) {
  auto bytes = fs::read_file(file, kMaxFile);
  if (!bytes) return std::nullopt;
  return decode<T>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

std::optional<Status> decodeStatus(std::string_view json) { return decode<Status>(json); }
std::optional<Config> decodeConfig(std::string_view json) { return decode<Config>(json); }

std::optional<Status> readStatus(const std::filesystem::path& dataDir) {
  return read_whole<Status>(dataDir / "status.json");
}

std::optional<Config> readConfig(const std::filesystem::path& file) { return read_whole<Config>(file); }

FileStamp stampOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {};
  FileStamp s;
  s.exists = true;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

std::optional<std::uint64_t> nextRequestId(std::uint64_t wallMillis, std::optional<std::uint64_t> lastOwn,
                                           std::optional<std::uint64_t> lastAnswered) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t id = wallMillis | 1;
  for (auto past : {lastOwn, lastAnswered}) {
    if (!past || id > *past) continue;
    if (*past >= kMax - 1) return std::nullopt;
    id = (*past + 1) | 1;
  }
  return id;
}

bool writeRequest(const std::filesystem::path& dataDir, const Request& request) {
  SecretText text = json::to_secret_text(request);
  ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const auto tmp = dataDir / "request.tmp";
  bool written = static_cast<bool>(fs::replace_file(tmp, bytes, 0600)) &&
                 std::rename(tmp.c_str(), (dataDir / "request.json").c_str()) == 0;
  // A short text lives inside the object, which the allocator never sees.
  wipe(text.data(), text.size());
  if (written) {
    fs::sync_dir(dataDir / "request.json");
  } else {
    std::remove(tmp.c_str());  // it may hold a password
  }
  return written;
}

}  // namespace varko::setup
