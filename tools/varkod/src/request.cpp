// request.json: its strict reading and its safe taking.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "varko/agent/control.hpp"
#include "varko/base/json.hpp"
#include "varko/base/wiping.hpp"

namespace varko::agent {
namespace {

// A member that is a string or null; false for another type.
bool text_or_null(const json::Value* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is(json::Value::Kind::Null)) return true;
  if (!v->is(json::Value::Kind::String)) return false;
  out = v->as_string();
  return true;
}

std::atomic<std::uint64_t> claims{0};

std::int64_t wall_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Set while the program loads, before main(): later than its start.
const std::int64_t loaded_ns = wall_ns();

}  // namespace

std::optional<Request> parse_request(std::string& text) {
  auto tree = json::parse(text);
  wipe(text.data(), text.size());
  if (!tree) return std::nullopt;
  struct Wipe {
    json::Value& v;
    ~Wipe() { v.wipe(); }
  } wiped{*tree};
  if (!tree->is(json::Value::Kind::Object)) return std::nullopt;
  Request r;
  if (const auto* id = tree->find("id")) {
    auto n = id->is(json::Value::Kind::Number) ? id->as_u64() : std::nullopt;
    if (!n) return std::nullopt;
    r.id = *n;
  }
  const auto* op = tree->find("op");
  if (op == nullptr || !op->is(json::Value::Kind::String)) return std::nullopt;
  r.op = op->as_string();
  if (!text_or_null(tree->find("org"), r.org) || !text_or_null(tree->find("session"), r.session)) return std::nullopt;
  const auto* pw = tree->find("password");
  if (pw != nullptr && !pw->is(json::Value::Kind::Null)) {
    if (!pw->is(json::Value::Kind::String)) return std::nullopt;
    r.password.emplace(pw->as_string());
  }
  return r;
}

std::optional<Taken> take_request(const std::filesystem::path& data) {
  const auto path = data / "request.json";
  const auto claimed =
      data / (".request-" + std::to_string(::getpid()) + "-" + std::to_string(claims.fetch_add(1)) + ".tomada");
  // A folder is no request (and could not be removed once claimed).
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0 || S_ISDIR(entry.st_mode)) return std::nullopt;
  if (::rename(path.c_str(), claimed.c_str()) != 0) return std::nullopt;
  struct Remove {
    const std::filesystem::path& p;
    ~Remove() { ::unlink(p.c_str()); }
  } removed{claimed};
  // Not following a link, not waiting on a FIFO.
  const int fd = ::open(claimed.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closed{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRequest) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  auto request = parse_request(text);
  if (!request) return std::nullopt;
  return Taken{std::move(*request), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::int64_t process_start_ns() {
  // The 22nd field of /proc/self/stat: the start in clock ticks after boot
  // (the fields after the command name begin with the 3rd). Boot time is in
  // whole seconds, so the start found is at most a second early: a request
  // written just before this process counts as new, never one written after
  // it as old.
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return loaded_ns;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return loaded_ns;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  std::ifstream boot("/proc/stat");
  std::string word;
  long long btime = 0;
  while (boot >> word) {
    if (word == "btime") {
      boot >> btime;
      break;
    }
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (btime <= 0 || hz <= 0 || ticks == 0) return loaded_ns;
  const long long start = btime * 1'000'000'000LL + static_cast<long long>(ticks) * (1'000'000'000LL / hz);
  return start < loaded_ns ? start : loaded_ns;
}

}  // namespace varko::agent
