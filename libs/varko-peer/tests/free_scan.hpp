// For tests that a secret leaves no copy behind: every C++ allocation of the
// test program goes through malloc, and every deallocation (plain, sized,
// aligned, array) looks at the block before it is freed. Include it in one
// file of a test binary only: it replaces the global allocation functions.
// ThreadSanitizer's runtime defines them itself: there, nothing is replaced
// and VARKO_FREE_SCAN is 0 (the tests skip).
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARKO_FREE_SCAN 0
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(VARKO_FREE_SCAN)
#define VARKO_FREE_SCAN 0
#endif
#ifndef VARKO_FREE_SCAN
#define VARKO_FREE_SCAN 1
#endif

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

[[maybe_unused]] const void* g_watch = nullptr;
[[maybe_unused]] std::size_t g_watch_len = 0;
[[maybe_unused]] int g_seen = 0;
[[maybe_unused]] bool g_all_zero = false;

// Scan mode: every block released is searched for a known text. Blocks may
// be released on any thread (a test with a runtime), hence the atomics; a
// new text is set while the scan is idle or off.
class ScanText {
 public:
  ScanText& operator=(std::string_view s) {
    size_ = 0;
    data_ = s.data();
    size_ = s.size();
    return *this;
  }
  std::string_view get() const {
    const std::size_t n = size_.load();
    return n == 0 ? std::string_view() : std::string_view(data_.load(), n);
  }

 private:
  std::atomic<const char*> data_{nullptr};
  std::atomic<std::size_t> size_{0};
};
[[maybe_unused]] ScanText g_scan;
[[maybe_unused]] std::atomic<int> g_scan_leaked{0};
[[maybe_unused]] std::atomic<int> g_scan_zeroed{0};

#if VARKO_FREE_SCAN
void inspect(void* p) {
  if (p == nullptr) return;
  const std::size_t len = malloc_usable_size(p);
  const std::string_view scan = g_scan.get();
  if (!scan.empty() && len >= scan.size()) {
    const auto* b = static_cast<const unsigned char*>(p);
    if (::memmem(b, len, scan.data(), scan.size()) != nullptr) ++g_scan_leaked;
    bool zero = true;
    for (std::size_t i = 0; i < scan.size(); ++i) zero = zero && b[i] == 0;
    if (zero) ++g_scan_zeroed;
  }
  if (p != g_watch) return;
  const auto* b = static_cast<const unsigned char*>(p);
  g_all_zero = true;
  for (std::size_t i = 0; i < g_watch_len; ++i) g_all_zero = g_all_zero && b[i] == 0;
  ++g_seen;
  g_watch = nullptr;
}

void* allocate(std::size_t n, std::size_t align = alignof(std::max_align_t)) {
  n = n == 0 ? 1 : n;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}
void release(void* p) noexcept {
  inspect(p);
  std::free(p);
}

#endif  // VARKO_FREE_SCAN
}  // namespace

#if VARKO_FREE_SCAN
// Every allocation of this test program goes through malloc so that the
// matching deallocation, whichever form it takes, can look at it first.
void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
#endif  // VARKO_FREE_SCAN
