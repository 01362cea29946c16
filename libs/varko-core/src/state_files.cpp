#include "varko/core/state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "sha256.hpp"
#include "varko/base/files.hpp"
#include "varko/base/json_write.hpp"
#include "varko/core/password_guard.hpp"

namespace varko::core {
namespace {

// Each of these files is a few hundred bytes at most.
constexpr std::uint64_t kMaxStateFile = 64 * 1024;
constexpr std::string_view kMarkerContext = "varko-enrolment-marker";  // 22 bytes
static_assert(kMarkerContext.size() == 22);

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

json::ReadOptions reader() {
  json::ReadOptions o;
  o.open_records = true;       // unknown keys are skipped
  o.records_as_arrays = true;  // the same values as an array are accepted
  return o;
}

template <class T>
std::optional<T> read_record(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path, kMaxStateFile);
  if (!bytes) return std::nullopt;
  auto record = json::read<T>(as_text(*bytes), reader());
  wipe(bytes->data(), bytes->size());
  if (!record) return std::nullopt;
  return std::move(*record);
}

template <class T>
Result<void, CoreError> write_record(const std::filesystem::path& path, const T& record) {
  std::string text = json::to_text(record);
  auto r = enroll::write_private(path, as_bytes(text));
  wipe(text.data(), text.size());
  return r;
}

struct StoredSession {
  std::string dev_id;
  SecretBytes refresh_token;
  static constexpr auto fields() {
    return std::tuple{field("dev_id", &StoredSession::dev_id), field("refresh_token", &StoredSession::refresh_token)};
  }
};

}  // namespace

Result<void, CoreError> prepare_state_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return err(CoreError::of_io("la carpeta de estado no tiene nombre"));
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // Created by us: private whatever the umask left.
      if (::chmod(partial.c_str(), 0700) != 0) return err(CoreError::of_io(errno_text(errno)));
    } else if (errno != EEXIST) {
      return err(CoreError::of_io(errno_text(errno)));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(CoreError::of_io(errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return err(CoreError::of_io(errno_text(ENOTDIR)));
  if (st.st_uid != ::geteuid()) {
    return err(CoreError::of_io("la carpeta de estado " + dir.string() + " pertenece a otro usuario"));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return err(CoreError::of_io("la carpeta de estado " + dir.string() + " admite escritura de otros usuarios"));
  }
  return {};
}

bool StoredEnrollment::covers(std::string_view id, std::string_view token) const {
  return dev_id == id && marker == enroll::marker(id, token);
}

namespace enroll {

std::string marker(std::string_view dev_id, std::string_view token) {
  static constexpr std::uint8_t zero[1] = {0};
  Sha256Hasher h;
  h.update(as_bytes(kMarkerContext));
  h.update(zero);
  h.update(as_bytes(dev_id));
  h.update(zero);
  h.update(as_bytes(token));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (auto b : h.finish()) {
    out += hex[b >> 4];
    out += hex[b & 0x0f];
  }
  return out;
}

std::optional<StoredEnrollment> load(const std::filesystem::path& state_dir, std::string_view dev_id) {
  auto r = read_record<StoredEnrollment>(state_dir / kEnrollmentFile);
  if (!r || r->dev_id != dev_id) return std::nullopt;
  return r;
}

Result<void, CoreError> save(const std::filesystem::path& state_dir, std::string_view token, std::string dev_id,
                             std::string org, bool unattended) {
  StoredEnrollment rec{std::move(dev_id), std::move(org), unattended, {}};
  rec.marker = marker(rec.dev_id, token);
  return write_record(state_dir / kEnrollmentFile, rec);
}

Result<void, CoreError> save_paired(const std::filesystem::path& state_dir, std::string dev_id, std::string org) {
  return write_record(state_dir / kEnrollmentFile,
                      StoredEnrollment{std::move(dev_id), std::move(org), true, "pairing"});
}

void forget(const std::filesystem::path& state_dir) {
  if (::unlink((state_dir / kEnrollmentFile).c_str()) != 0 && errno != ENOENT) {
    spdlog::warn("no se pudo borrar el enrolamiento guardado err={}", errno_text(errno));
  }
}

}  // namespace enroll

namespace user_session {

std::optional<SecretBytes> load(const std::filesystem::path& state_dir, std::string_view dev_id) {
  auto r = read_record<StoredSession>(state_dir / kSessionFile);
  if (!r || r->dev_id != dev_id || r->refresh_token.empty()) return std::nullopt;
  return std::move(r->refresh_token);
}

Result<void, CoreError> save(const std::filesystem::path& state_dir, std::string_view dev_id,
                             const SecretBytes& refresh_token) {
  return write_record(state_dir / kSessionFile, StoredSession{std::string(dev_id), refresh_token.clone()});
}

void clear(const std::filesystem::path& state_dir) { ::unlink((state_dir / kSessionFile).c_str()); }

}  // namespace user_session

void remember(bool persist, const std::filesystem::path& state_dir, std::string_view dev_id,
              const api::identity::Session& session) {
  if (!persist || !session.refresh_token || session.refresh_token->empty()) return;
  auto r = user_session::save(state_dir, dev_id, *session.refresh_token);
  if (!r) spdlog::warn("no se pudo guardar la sesión del usuario err={}", text(r.error()));
}

std::optional<CachedIdentity> load_identity(const std::filesystem::path& state_dir) {
  return read_record<CachedIdentity>(state_dir / kIdentityFile);
}

Result<void, CoreError> save_identity(const std::filesystem::path& state_dir, const CachedIdentity& identity) {
  return write_record(state_dir / kIdentityFile, identity);
}

json::Value fingerprint(const std::optional<json::Value>& override_value, std::string_view dev_id) {
  if (override_value) return *override_value;
  auto v = json::Value::object();
  v.insert("mid", json::Value::string(std::string(dev_id)));
  v.insert("vm", json::Value::boolean(false));
  return v;
}

}  // namespace varko::core
