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
#include "varko/base/wiping.hpp"

namespace varko::json {

// The writers append to a std::string, or to a SecretText for a value that
// holds a secret (see to_secret_text).

// Appends `s` as a JSON string.
template <class Out>
void write_string(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Appends a tree; object members in sorted name order.
template <class Out>
void write_value(Out& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Number: out += v.number_text(); break;
    case Value::Kind::String: write_string(out, v.as_string()); break;
    case Value::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        write_value(out, v.items()[i]);
      }
      out += ']';
      break;
    case Value::Kind::Object: {
      std::vector<std::size_t> order(v.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return v.names()[a] < v.names()[b]; });
      out += '{';
      bool first = true;
      for (std::size_t i : order) {
        if (!first) out += ',';
        first = false;
        write_string(out, v.names()[i]);
        out += ':';
        write_value(out, v.items()[i]);
      }
      out += '}';
      break;
    }
  }
}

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
  template <class Out>
  static void write(Out& out, const T& v) {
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
  template <class Out>
  static void write(Out& out, T v) { out += std::to_string(v); }
};

template <>
struct Writer<bool> {
  template <class Out>
  static void write(Out& out, bool v) { out += v ? "true" : "false"; }
};

template <>
struct Writer<std::string> {
  template <class Out>
  static void write(Out& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Writer<Value> {
  template <class Out>
  static void write(Out& out, const Value& v) { write_value(out, v); }
};

template <WireEnum E>
struct Writer<E> {
  template <class Out>
  static void write(Out& out, E v) { write_string(out, wire_name(v)); }
};

template <class T>
struct Writer<std::optional<T>> {
  template <class Out>
  static void write(Out& out, const std::optional<T>& v) {
    if (v) {
      Writer<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
};

template <class T>
struct Writer<std::vector<T>> {
  template <class Out>
  static void write(Out& out, const std::vector<T>& v) {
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

// The same text, for a value that holds a secret: every buffer the text
// outgrows is wiped as it is released, and so is the last one.
template <class T>
SecretText to_secret_text(const T& v) {
  SecretText out;
  Writer<T>::write(out, v);
  return out;
}

}  // namespace varko::json

namespace varko::json {

// Secrets go out only inside the body that carries them.
template <>
struct Writer<SecretBytes> {
  template <class Out>
  static void write(Out& out, const SecretBytes& v) { write_string(out, v.view()); }
};

}  // namespace varko::json
