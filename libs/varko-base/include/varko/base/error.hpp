// How component errors print.
//
// Every error type E of the project has a free function `text(const E&)` in its
// own namespace, found by argument-dependent lookup, that returns its fixed
// Spanish text (std::string or std::string_view). This header turns that one
// function into `operator<<` (VARKO_ERROR_STREAM) and into a fmt formatter, so
// that log lines and wrapping errors all print the same text.
#pragma once

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varko {

template <class E>
concept HasText = requires(const E& e) {
  { text(e) } -> std::convertible_to<std::string_view>;
};

template <HasText E>
std::string error_text(const E& e) {
  return std::string(std::string_view(text(e)));
}

}  // namespace varko

template <varko::HasText E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const E& e, Ctx& ctx) const {
    const auto& t = text(e);
    return fmt::formatter<std::string_view>::format(std::string_view(t), ctx);
  }
};

// Declares operator<< for an error type; use inside the type's namespace.
#define VARKO_ERROR_STREAM(Type)                                          \
  inline std::ostream& operator<<(std::ostream& os, const Type& e) {      \
    return os << std::string_view(text(e));                               \
  }
