// A strict JSON reader (RFC 8259), for every JSON document the system reads
// from another program or from disk where the exact shape matters.
//
// Two layers:
//
// 1. `parse` turns text into a `Value` tree. It accepts the RFC 8259 grammar
//    and nothing more: one value with optional surrounding whitespace, no
//    comments, no trailing commas, no leading zeros, no byte order mark,
//    strings of valid UTF-8 without raw control characters, \u escapes only
//    in pairs where they form a surrogate pair, and nesting at most
//    `max_depth` deep. An object that repeats a member name is refused.
//    Numbers keep the text they were written with; `as_u64`/`as_i64` answer
//    only for integers written without fraction or exponent that fit.
//
// 2. `read<T>` maps a tree onto a record declared the same way as the
//    canonical CBOR records (a static `fields()` returning a tuple of
//    field(name, &T::member)); the one declaration drives both. Codecs:
//    unsigned and signed integers of every width (JSON integers only, range
//    checked), bool, std::string, SecretBytes (a string), std::vector<T>
//    (array), nested records (object with every field exactly once and no
//    other member; optionally also an array of the field values in
//    declaration order), enumerations that declare `wire_names(E)` (string),
//    std::variant of records with `static constexpr std::string_view
//    wire_name` (an object with exactly one member {name: record}), and
//    std::optional<T> (the member may be left out; null is never accepted).
//    Specialise varko::json::Codec<T> for other types.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/fields.hpp"
#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"

namespace varko::json {

struct Error {
  enum class Kind : std::uint8_t {
    Syntax,     // not JSON by the grammar; `offset` is where it broke
    Depth,      // nested deeper than allowed
    Duplicate,  // an object repeats `detail`
    Schema,     // valid JSON, wrong shape; `detail` names the place
  };
  Kind kind = Kind::Syntax;
  std::size_t offset = 0;
  std::string detail;
  friend bool operator==(const Error&, const Error&) = default;
};
std::string text(const Error& e);
VARKO_ERROR_STREAM(Error)

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  static Value null() { return {}; }
  static Value boolean(bool b) { Value v(Kind::Bool); v.bool_ = b; return v; }
  // `text` must be a JSON number as written (not checked here).
  static Value number(std::string text) { Value v(Kind::Number); v.str_ = std::move(text); return v; }
  static Value string(std::string s) { Value v(Kind::String); v.str_ = std::move(s); return v; }
  static Value array(std::vector<Value> items = {}) { Value v(Kind::Array); v.items_ = std::move(items); return v; }
  static Value object() { return Value(Kind::Object); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  bool as_bool() const { return bool_; }
  const std::string& as_string() const { return str_; }
  const std::string& number_text() const { return str_; }
  // An integer written without fraction or exponent that fits; else none.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Any number, as the nearest double.
  std::optional<double> as_double() const;

  // Arrays: the elements. Objects: the member values, beside `names()`.
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::string>& names() const { return names_; }
  std::size_t size() const { return items_.size(); }
  // Object member by name; null when absent.
  const Value* find(std::string_view name) const;

  // Overwrites every text of the tree (strings, numbers, member names) with
  // zeros, for a tree that held a secret; the shape stays.
  void wipe() noexcept;

  void push(Value item) { items_.push_back(std::move(item)); }
  void insert(std::string name, Value value) {
    names_.push_back(std::move(name));
    items_.push_back(std::move(value));
  }

 private:
  explicit Value(Kind k) : kind_(k) {}

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string str_;
  std::vector<std::string> names_;
  std::vector<Value> items_;
};

struct ParseOptions {
  std::size_t max_depth = 64;
  // The outermost object may repeat member names; the caller then applies its
  // own rule to them. Nested objects never may.
  bool outer_duplicates = false;
};

Result<Value, Error> parse(std::string_view text, ParseOptions options = {});

// ---- records ----

struct ReadOptions {
  // Records may also come as an array of their field values in declaration
  // order (exactly one element per field).
  bool records_as_arrays = false;
  // Answers of an outside service: members a record does not declare are
  // skipped, and null in an optional member reads as absent.
  bool open_records = false;
};

template <class T, class Enable = void>
struct Codec;

// What a codec needs while it descends: the options and, on failure, the
// path of the member that broke ("key.mods", "mabs.x").
struct Context {
  ReadOptions options;
  std::string path;
  std::string failure;

  bool fail(std::string_view what) {
    failure = path.empty() ? std::string(what) : path + ": " + std::string(what);
    return false;
  }
};

namespace detail {

using varko::Record;
using varko::WireEnum;
using varko::WireNamed;
using fields_detail::is_optional;
using fields_detail::names_of;
using fields_detail::visit_field;

// Appends ".name" (or "name" at the top) to the path for one step.
class PathStep {
 public:
  PathStep(Context& c, std::string_view name) : c_(c), old_(c.path.size()) {
    if (!c.path.empty()) c.path += '.';
    c.path += name;
  }
  ~PathStep() { c_.path.resize(old_); }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;

 private:
  Context& c_;
  std::size_t old_;
};

}  // namespace detail

template <detail::Record T>
struct Codec<T> {
  static bool read(const Value& v, T& out, Context& c) {
    static constexpr auto fs = T::fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fs)>;
    if (v.is(Value::Kind::Array) && c.options.records_as_arrays) {
      if (v.size() != n) return c.fail("número de elementos distinto del de campos");
      std::size_t i = 0;
      bool ok = true;
      std::apply(
          [&](const auto&... f) {
            ((ok = ok && read_field(v.items()[i++], out.*(f.member), f.name, c)), ...);
          },
          fs);
      return ok;
    }
    if (!v.is(Value::Kind::Object)) return c.fail("se esperaba un objeto");
    constexpr auto seq = std::make_index_sequence<n>{};
    constexpr auto names = detail::names_of(fs, seq);
    std::array<bool, n> seen{};
    for (std::size_t m = 0; m < v.size(); ++m) {
      const std::string& name = v.names()[m];
      std::size_t i = 0;
      while (i < n && names[i] != name) ++i;
      if (i == n) {
        if (c.options.open_records) continue;
        return c.fail("miembro desconocido \"" + name + "\"");
      }
      seen[i] = true;  // parse() already refused repeated names
      bool ok = false;
      detail::visit_field(
          fs, i,
          [&](const auto& f) {
            using M = std::remove_cvref_t<decltype(out.*(f.member))>;
            if constexpr (detail::is_optional<M>::value) {
              if (c.options.open_records && v.items()[m].is(Value::Kind::Null)) {
                ok = true;
                return;
              }
            }
            ok = read_field(v.items()[m], out.*(f.member), f.name, c);
          },
          seq);
      if (!ok) return false;
    }
    bool complete = true;
    std::string_view missing;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((seen[i] || detail::is_optional<std::remove_cvref_t<decltype(out.*(f.member))>>::value
                ? void()
                : (complete ? void(missing = f.name) : void(), void(complete = false)),
            ++i),
           ...);
        },
        fs);
    if (!complete) return c.fail("falta el miembro \"" + std::string(missing) + "\"");
    return true;
  }

 private:
  template <class M>
  static bool read_field(const Value& v, M& m, std::string_view name, Context& c) {
    detail::PathStep step(c, name);
    return Codec<M>::read(v, m, c);
  }
};

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static bool read(const Value& v, T& out, Context& c) {
    if (!v.is(Value::Kind::Number)) return c.fail("se esperaba un entero");
    auto n = v.as_u64();
    if (!n || *n > std::numeric_limits<T>::max()) return c.fail("entero fuera de rango");
    out = static_cast<T>(*n);
    return true;
  }
};

template <std::signed_integral T>
struct Codec<T> {
  static bool read(const Value& v, T& out, Context& c) {
    if (!v.is(Value::Kind::Number)) return c.fail("se esperaba un entero");
    auto n = v.as_i64();
    if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
      return c.fail("entero fuera de rango");
    }
    out = static_cast<T>(*n);
    return true;
  }
};

template <>
struct Codec<bool> {
  static bool read(const Value& v, bool& out, Context& c) {
    if (!v.is(Value::Kind::Bool)) return c.fail("se esperaba true o false");
    out = v.as_bool();
    return true;
  }
};

template <>
struct Codec<std::string> {
  static bool read(const Value& v, std::string& out, Context& c) {
    if (!v.is(Value::Kind::String)) return c.fail("se esperaba un texto");
    out = v.as_string();
    return true;
  }
};

template <>
struct Codec<SecretBytes> {
  static bool read(const Value& v, SecretBytes& out, Context& c) {
    if (!v.is(Value::Kind::String)) return c.fail("se esperaba un texto");
    out = SecretBytes(std::string_view(v.as_string()));
    return true;
  }
};

template <detail::WireEnum E>
struct Codec<E> {
  static bool read(const Value& v, E& out, Context& c) {
    if (!v.is(Value::Kind::String)) return c.fail("se esperaba un texto");
    auto names = wire_names(E{});
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == v.as_string()) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return c.fail("valor desconocido \"" + v.as_string() + "\"");
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const Value& v, std::vector<T>& out, Context& c) {
    if (!v.is(Value::Kind::Array)) return c.fail("se esperaba una lista");
    out.clear();
    out.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!Codec<T>::read(v.items()[i], out[i], c)) return false;
    }
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  // Reached only for a present member.
  static bool read(const Value& v, std::optional<T>& out, Context& c) {
    out.emplace();
    return Codec<T>::read(v, *out, c);
  }
};

template <detail::WireNamed... Ts>
struct Codec<std::variant<Ts...>> {
  static bool read(const Value& v, std::variant<Ts...>& out, Context& c) {
    if (!v.is(Value::Kind::Object) || v.size() != 1) return c.fail("se esperaba un objeto con un solo miembro");
    const std::string& name = v.names()[0];
    bool matched = false;
    bool ok = false;
    auto attempt = [&]<class A>() {
      if (matched || name != A::wire_name) return;
      matched = true;
      A alt{};
      detail::PathStep step(c, A::wire_name);
      ok = Codec<A>::read(v.items()[0], alt, c);
      if (ok) out.template emplace<A>(std::move(alt));
    };
    (attempt.template operator()<Ts>(), ...);
    if (!matched) return c.fail("variante desconocida \"" + name + "\"");
    return ok;
  }
};

// Reads a whole tree as T; nothing is returned in part.
template <class T>
Result<T, Error> read(const Value& v, ReadOptions options = {}) {
  Context c{options, {}, {}};
  T out{};
  if (!Codec<T>::read(v, out, c)) return err(Error{Error::Kind::Schema, 0, std::move(c.failure)});
  return out;
}

// parse, then read.
template <class T>
Result<T, Error> read(std::string_view text, ReadOptions options = {}, ParseOptions parse_options = {}) {
  VARKO_TRY(Value v, parse(text, parse_options));
  return read<T>(v, options);
}

}  // namespace varko::json
