#include "varko/sidecar/host_settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "varko/base/encoding.hpp"
#include "varko/base/files.hpp"
#include "varko/base/json.hpp"

namespace varko::sidecar {

namespace {

constexpr std::uint64_t kMaxHostFile = 64 * 1024;

using json::Value;

bool read_bool(const Value& v, bool& out) {
  if (!v.is(Value::Kind::Bool)) return false;
  out = v.as_bool();
  return true;
}

bool read_mode(const Value& v, AccessMode& out) {
  if (!v.is(Value::Kind::String)) return false;
  auto m = from_wire_name<AccessMode>(v.as_string());
  if (!m) return false;
  out = *m;
  return true;
}

}  // namespace

StoredHost parse_stored(std::string_view text) {
  // The strict reader refuses repeated keys, so a file with one counts as
  // defaults like any other malformed file.
  auto parsed = json::parse(text);
  if (!parsed) return {};
  const Value& v = *parsed;
  StoredHost out;
  if (v.is(Value::Kind::Array)) {
    if (v.size() != 3) return {};
    if (!read_bool(v.items()[0], out.allow) || !read_mode(v.items()[1], out.access_mode) ||
        !read_bool(v.items()[2], out.registered)) {
      return {};
    }
    return out;
  }
  if (!v.is(Value::Kind::Object)) return {};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string& key = v.names()[i];
    const Value& item = v.items()[i];
    bool ok = true;
    if (key == "allow") {
      ok = read_bool(item, out.allow);
    } else if (key == "access_mode") {
      ok = read_mode(item, out.access_mode);
    } else if (key == "registered") {
      ok = read_bool(item, out.registered);
    }
    if (!ok) return {};
  }
  return out;
}

StoredHost load_stored(const std::filesystem::path& folder) {
  auto bytes = fs::read_file(folder / kHostFile, kMaxHostFile);
  if (!bytes) return {};
  return parse_stored(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::string encode_stored(const StoredHost& value) {
  return fmt::format(R"({{"allow":{},"access_mode":"{}","registered":{}}})", value.allow,
                     wire_name(value.access_mode), value.registered);
}

Result<void, std::error_code> make_private_dirs(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  for (auto p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return err(std::make_error_code(std::errc::not_a_directory));
      break;
    }
    if (errno != ENOENT) return err(std::error_code(errno, std::generic_category()));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return err(std::error_code(errno, std::generic_category()));
    }
    // The creation mask may have taken bits away (or a looser folder of the
    // same name may have appeared meanwhile): the mode is set outright.
    if (::chmod(it->c_str(), 0700) != 0) return err(std::error_code(errno, std::generic_category()));
  }
  return {};
}

Result<void, std::string> save_stored(const std::filesystem::path& folder, const StoredHost& value) {
  if (auto made = make_private_dirs(folder); !made) return err(made.error().message());
  const std::string text = encode_stored(value);
  auto written = fs::replace_file(folder / kHostFile, as_bytes(std::string_view(text)), 0600);
  if (!written) return err(fs::text(written.error()));
  return {};
}

Result<void, std::string> update_stored(const std::filesystem::path& folder, bool registered) {
  StoredHost s = load_stored(folder);
  s.registered = registered;
  return save_stored(folder, s);
}

bool load_allow(const std::filesystem::path& folder) { return load_stored(folder).allow; }

bool access_password_fits(std::string_view password) {
  if (password.size() > 256) return false;
  std::size_t chars = 0;
  for (char c : password) {
    // Every byte that does not continue a sequence starts a character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  return chars >= 8;
}

}  // namespace varko::sidecar
