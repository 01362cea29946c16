#include "varko/base/secret.hpp"

#include <algorithm>
#include <cstring>
#include <string.h>

namespace varko {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  data_ = std::make_unique<std::uint8_t[]>(bytes.size());
  std::memcpy(data_.get(), bytes.data(), bytes.size());
  size_ = capacity_ = bytes.size();
}

SecretBytes::SecretBytes(std::string_view text)
    : SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size())) {}

SecretBytes SecretBytes::zeroed(std::size_t size) {
  SecretBytes s;
  if (size == 0) return s;
  s.data_ = std::make_unique<std::uint8_t[]>(size);  // value-initialised: zeros
  s.size_ = s.capacity_ = size;
  return s;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
  // The allocation moved over whole; the source keeps nothing to wipe.
  other.size_ = other.capacity_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::append(std::span<const std::uint8_t> more) {
  if (more.empty()) return;
  if (size_ + more.size() > capacity_) {
    std::size_t cap = std::max<std::size_t>(capacity_ * 2, size_ + more.size());
    auto fresh = std::make_unique<std::uint8_t[]>(cap);
    if (size_ != 0) std::memcpy(fresh.get(), data_.get(), size_);
    wipe(data_.get(), capacity_);
    data_ = std::move(fresh);
    capacity_ = cap;
  }
  std::memcpy(data_.get() + size_, more.data(), more.size());
  size_ += more.size();
}

void SecretBytes::clear() noexcept {
  wipe(data_.get(), capacity_);
  data_.reset();
  size_ = capacity_ = 0;
}

}  // namespace varko
