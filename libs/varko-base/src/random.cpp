#include "varko/base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

namespace varko {
namespace {

std::mutex g_source_mutex;
RandomSource g_source;  // empty: the system source

bool system_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool random_bytes(std::span<std::uint8_t> out) noexcept {
  {
    std::lock_guard lock(g_source_mutex);
    if (g_source) {
      try {
        return g_source(out);
      } catch (...) {
        return false;
      }
    }
  }
  return system_random(out);
}

void set_random_source_for_testing(RandomSource source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

}  // namespace varko
