// The system's random source, the one place the project takes random bytes from.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace varko {

// Fills `out` from the system random source (getrandom). False when the source
// failed; `out` is then unspecified.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;

// Tests that need reproducible output replace the source for the whole
// process; an empty function restores the system source.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
void set_random_source_for_testing(RandomSource source);

}  // namespace varko
