// Containers for secrets on their way out: an allocator that wipes every
// block it gives back, and text built with it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "varko/base/secret.hpp"

namespace varko {

// An allocator that wipes every block before it gives it back: for the
// containers a secret passes through on its way out (a request body, a
// header, a response buffer), whose old storage would otherwise keep a copy
// each time they grow, and whose last storage would keep one when freed.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Text that holds a secret while it is built (a JSON body with a password).
// Short texts live inside the object itself, which the owner wipes or lets go
// with its stack frame.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace varko
