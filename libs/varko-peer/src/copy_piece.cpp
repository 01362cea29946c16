#include "copy_piece.hpp"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VARKO_COPY_AVX2 1
#endif

namespace varko::peer::detail {

#ifdef VARKO_COPY_AVX2
namespace {

// 128 bytes per step, then 32, then the last 32 bytes again (overlapping
// what was written, which is the same bytes).
__attribute__((target("avx2"))) void copy_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (n < 32) {
    std::memcpy(dst, src, n);
    return;
  }
  using V = __m256i;
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const V a = _mm256_loadu_si256(reinterpret_cast<const V*>(src + i));
    const V b = _mm256_loadu_si256(reinterpret_cast<const V*>(src + i + 32));
    const V c = _mm256_loadu_si256(reinterpret_cast<const V*>(src + i + 64));
    const V d = _mm256_loadu_si256(reinterpret_cast<const V*>(src + i + 96));
    _mm256_storeu_si256(reinterpret_cast<V*>(dst + i), a);
    _mm256_storeu_si256(reinterpret_cast<V*>(dst + i + 32), b);
    _mm256_storeu_si256(reinterpret_cast<V*>(dst + i + 64), c);
    _mm256_storeu_si256(reinterpret_cast<V*>(dst + i + 96), d);
  }
  for (; i + 32 <= n; i += 32) {
    _mm256_storeu_si256(reinterpret_cast<V*>(dst + i), _mm256_loadu_si256(reinterpret_cast<const V*>(src + i)));
  }
  if (i < n) {
    _mm256_storeu_si256(reinterpret_cast<V*>(dst + n - 32),
                        _mm256_loadu_si256(reinterpret_cast<const V*>(src + n - 32)));
  }
}

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

const bool kHasAvx2 = cpu_has_avx2();

}  // namespace

void copy_piece(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  if (kHasAvx2) {
    copy_avx2(dst, src, n);
  } else {
    std::memcpy(dst, src, n);
  }
}

#else

void copy_piece(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) { std::memcpy(dst, src, n); }

#endif

}  // namespace varko::peer::detail
