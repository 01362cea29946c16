// Secret bytes: passwords, private keys, tokens, derived hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace varko {

// Overwrites memory with zeros in a way the compiler cannot elide.
void wipe(void* data, std::size_t size) noexcept;

// Compares two byte ranges in time that depends only on their lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Owns secret bytes on the heap (never in inline storage, so no copy is left
// behind by a small-buffer optimisation). Every byte of the allocation is wiped
// when the value is destroyed, assigned over, resized or moved from. It has no
// printing or formatting path; equality is constant-time. Copies are explicit
// (clone) and each copy is wiped on its own.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::string_view text);
  static SecretBytes zeroed(std::size_t size);

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  SecretBytes clone() const { return SecretBytes(bytes()); }

  std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
  std::span<std::uint8_t> mutable_bytes() noexcept { return {data_.get(), size_}; }
  // The bytes as text (for passwords and tokens that are UTF-8 by contract).
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Appends bytes; the old allocation is wiped before it is released.
  void append(std::span<const std::uint8_t> more);
  void clear() noexcept;

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    return constant_time_equal(a.bytes(), b.bytes());
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace varko
