// A running SHA-256, fed in pieces.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstdint>
#include <span>

namespace varko::core {

class Sha256Hasher {
 public:
  Sha256Hasher() { sha256_init(&ctx_); }
  void update(std::span<const std::uint8_t> data) { sha256_update(&ctx_, data.size(), data.data()); }
  // The digest of everything fed so far; the hasher starts afresh.
  std::array<std::uint8_t, 32> finish() {
    std::array<std::uint8_t, 32> out{};
    sha256_digest(&ctx_, out.size(), out.data());
    return out;
  }

 private:
  sha256_ctx ctx_{};
};

}  // namespace varko::core
