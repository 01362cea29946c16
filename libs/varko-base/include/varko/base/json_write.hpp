// Compact JSON text (no spaces) from the same record declarations the strict
// reader uses (json.hpp): a record's members in the order it declares them,
// an absent optional member left out, a free-form `Value` object's members in
// sorted name order. Strings are escaped as RFC 8259 requires ("\"", "\\" and
// control characters); everything else is written as it is.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "varko/base/fields.hpp"
#include "varko/base/json.hpp"

namespace varko::json {

// Appends `s` as a JSON string.
void write_string(std::string& out, std::string_view s);
// Appends a tree; object members in sorted name order.
void write_value(std::string& out, const Value& v);

template <class T, class Enable = void>
struct Writer;

namespace detail {
template <class T>
struct is_opt : std::false_type {};
template <class T>
struct is_opt<std::optional<T>> : std::true_type {};
}  // namespace detail

template <Record T>
struct Writer<T> {
  static void write(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                using M = std::remove_cvref_t<decltype(m)>;
                if constexpr (detail::is_opt<M>::value) {
                  if (!m) return;
                }
                if (!first) out += ',';
                first = false;
                write_string(out, f.name);
                out += ':';
                Writer<M>::write(out, m);
              }(),
              ...);
        },
        T::fields());
    out += '}';
  }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Writer<T> {
  static void write(std::string& out, T v) { out += std::to_string(v); }
};

template <>
struct Writer<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <>
struct Writer<std::string> {
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Writer<Value> {
  static void write(std::string& out, const Value& v) { write_value(out, v); }
};

template <WireEnum E>
struct Writer<E> {
  static void write(std::string& out, E v) { write_string(out, wire_name(v)); }
};

template <class T>
struct Writer<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Writer<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
};

template <class T>
struct Writer<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Writer<T>::write(out, v[i]);
    }
    out += ']';
  }
};

template <class T>
std::string to_text(const T& v) {
  std::string out;
  Writer<T>::write(out, v);
  return out;
}

}  // namespace varko::json

namespace varko::json {

// Secrets go out only inside the body that carries them.
template <>
struct Writer<SecretBytes> {
  static void write(std::string& out, const SecretBytes& v) { write_string(out, v.view()); }
};

}  // namespace varko::json
