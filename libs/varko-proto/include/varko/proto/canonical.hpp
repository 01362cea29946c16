// Canonical CBOR records: one declaration of a record's fields drives both its
// deterministic encoding and its strict decoding.
//
// A record declares its fields once, in a static member function:
//
//   struct Bye {
//     std::string reason;
//     static constexpr auto fields() { return std::tuple{field("reason", &Bye::reason)}; }
//   };
//
// Field types with a codec: unsigned and signed integers of every width,
// bool, std::string (UTF-8 text), Bytes (byte string), SecretBytes (text held
// in wiping storage), std::vector<T> (array), nested records, enumerations
// that declare their wire names (text), std::variant of records that declare
// `static constexpr std::string_view wire_name` (a one-entry map {name:
// record}), std::optional<T> (left out of the map when empty), and
// cbor::Value (any item). A type of the caller's own gets a codec by
// specialising varko::proto::Codec<T>.
//
// Encoding writes the fields straight in canonical order (shorter keys first,
// equal lengths bytewise), which is computed once per record type. Decoding
// refuses unknown, repeated, missing and wrongly typed fields; from_canonical
// then encodes the record again and requires the same bytes, which refuses
// every other encoding of it.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "varko/base/error.hpp"
#include "varko/base/fields.hpp"
#include "varko/base/result.hpp"
#include "varko/base/secret.hpp"
#include "varko/proto/cbor.hpp"

namespace varko::proto {

using cbor::ByteView;
using cbor::Bytes;

namespace cose {

// The error of canonical CBOR and COSE handling.
enum class Error : std::uint8_t {
  Format,     // "formato COSE no válido"
  Alg,        // "algoritmo no permitido"
  Signature,  // "firma no válida"
  Payload,    // "payload no canónico o con campos desconocidos"
};

std::string_view text(Error e) noexcept;
VARKO_ERROR_STREAM(Error)

}  // namespace cose

// ---- field declarations (shared with the JSON reader) ----

using varko::Field;
using varko::field;
using varko::from_wire_name;
using varko::Record;
using varko::wire_name;
using varko::WireEnum;
using varko::WireNamed;

// ---- codecs ----

template <class T, class Enable = void>
struct Codec;

namespace detail {

// A key's place in canonical order: shorter first, equal lengths bytewise.
constexpr bool key_less(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

using fields_detail::field_names;
using fields_detail::is_optional;
using fields_detail::visit_field;

// Field indices in canonical wire order.
template <Record T>
constexpr auto canonical_order() {
  constexpr auto names = field_names<T>();
  std::array<std::size_t, names.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return key_less(names[a], names[b]); });
  return order;
}

template <class M>
bool present(const M& m) {
  if constexpr (is_optional<M>::value) {
    return m.has_value();
  } else {
    return true;
  }
}


// Reads a record's map: every key it names once, each with its field's codec.
// A key it does not name goes to `unknown(key)`, which reads its value and
// answers whether to go on (records that refuse such keys answer false). Every
// field is required except optional ones, which may be left out.
template <class T, class Unknown>
bool decode_fields(cbor::Reader& r, T& v, Unknown&& unknown) {
  static constexpr auto fs = T::fields();
  static constexpr auto names = field_names<T>();
  constexpr auto seq = std::make_index_sequence<std::tuple_size_v<decltype(fs)>>{};
  std::size_t n;
  if (!r.map(n)) return false;
  std::array<bool, names.size()> seen{};
  for (std::size_t e = 0; e < n; ++e) {
    std::string_view key;
    if (!r.text_view(key)) return false;
    std::size_t i = 0;
    while (i < names.size() && names[i] != key) ++i;
    if (i == names.size()) {
      if (!unknown(key)) return false;
      continue;
    }
    if (seen[i]) return false;
    seen[i] = true;
    bool ok = false;
    visit_field(
        fs, i,
        [&](const auto& f) {
          auto& m = v.*(f.member);
          ok = Codec<std::remove_cvref_t<decltype(m)>>::decode(r, m);
        },
        seq);
    if (!ok) return false;
  }
  r.leave();
  bool complete = true;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((complete = complete && (seen[i] || is_optional<std::remove_cvref_t<decltype(v.*(f.member))>>::value),
          ++i),
         ...);
      },
      fs);
  return complete;
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  static void encode(cbor::Writer& w, const T& v) {
    static constexpr auto fs = T::fields();
    static constexpr auto order = detail::canonical_order<T>();
    constexpr auto seq = std::make_index_sequence<std::tuple_size_v<decltype(fs)>>{};
    std::size_t count = 0;
    std::apply([&](const auto&... f) { ((count += detail::present(v.*(f.member)) ? 1 : 0), ...); }, fs);
    w.map(count);
    for (std::size_t i : order) {
      detail::visit_field(
          fs, i,
          [&](const auto& f) {
            const auto& m = v.*(f.member);
            if (!detail::present(m)) return;
            w.text(f.name);
            Codec<std::remove_cvref_t<decltype(m)>>::encode(w, m);
          },
          seq);
    }
  }

  static bool decode(cbor::Reader& r, T& v) {
    return detail::decode_fields(r, v, [](std::string_view) { return false; });
  }
};

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static void encode(cbor::Writer& w, T v) { w.uint(v); }
  static bool decode(cbor::Reader& r, T& v) {
    std::uint64_t x;
    if (!r.uint(x) || x > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(x);
    return true;
  }
};

template <std::signed_integral T>
struct Codec<T> {
  static void encode(cbor::Writer& w, T v) { w.integer(v); }
  static bool decode(cbor::Reader& r, T& v) {
    std::int64_t x;
    if (!r.integer(x) || x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) return false;
    v = static_cast<T>(x);
    return true;
  }
};

template <>
struct Codec<bool> {
  static void encode(cbor::Writer& w, bool v) { w.boolean(v); }
  static bool decode(cbor::Reader& r, bool& v) { return r.boolean(v); }
};

template <>
struct Codec<std::string> {
  static void encode(cbor::Writer& w, const std::string& v) { w.text(v); }
  static bool decode(cbor::Reader& r, std::string& v) { return r.text(v); }
};

template <>
struct Codec<Bytes> {
  static void encode(cbor::Writer& w, const Bytes& v) { w.bytes(v); }
  static bool decode(cbor::Reader& r, Bytes& v) { return r.bytes(v); }
};

// Secret text (passwords, tokens): a CBOR text string kept in wiping storage.
template <>
struct Codec<SecretBytes> {
  static void encode(cbor::Writer& w, const SecretBytes& v) { w.text(v.view()); }
  static bool decode(cbor::Reader& r, SecretBytes& v) {
    std::string_view s;
    if (!r.text_view(s)) return false;
    v = SecretBytes(s);
    return true;
  }
};

template <WireEnum E>
struct Codec<E> {
  static void encode(cbor::Writer& w, E v) { w.text(wire_name(v)); }
  static bool decode(cbor::Reader& r, E& v) {
    std::string_view s;
    if (!r.text_view(s)) return false;
    auto e = from_wire_name<E>(s);
    if (!e) return false;
    v = *e;
    return true;
  }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static void encode(cbor::Writer& w, const std::vector<T>& v) {
    w.array(v.size());
    for (const auto& item : v) Codec<T>::encode(w, item);
  }
  static bool decode(cbor::Reader& r, std::vector<T>& v) {
    std::size_t n;
    if (!r.array(n)) return false;
    v.clear();
    v.reserve(std::min(n, cbor::kReserveLimit));
    for (std::size_t i = 0; i < n; ++i) {
      if (!Codec<T>::decode(r, v.emplace_back())) return false;
    }
    r.leave();
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  // Only reached for a present value: records leave empty optionals out.
  static void encode(cbor::Writer& w, const std::optional<T>& v) { Codec<T>::encode(w, *v); }
  static bool decode(cbor::Reader& r, std::optional<T>& v) {
    v.emplace();
    return Codec<T>::decode(r, *v);
  }
};

template <>
struct Codec<cbor::Value> {
  static void encode(cbor::Writer& w, const cbor::Value& v) { w.raw(cose::encode_value(cose::canonicalize(v))); }
  static bool decode(cbor::Reader& r, cbor::Value& v) { return r.value(v); }
};

// A family of variants: a one-entry map {wire name: record}.
template <WireNamed... Ts>
struct Codec<std::variant<Ts...>> {
  static void encode(cbor::Writer& w, const std::variant<Ts...>& v) {
    w.map(1);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          w.text(A::wire_name);
          Codec<A>::encode(w, alt);
        },
        v);
  }
  static bool decode(cbor::Reader& r, std::variant<Ts...>& v) {
    std::size_t n;
    if (!r.map(n) || n != 1) return false;
    std::string_view name;
    if (!r.text_view(name)) return false;
    bool ok = false;
    bool matched = false;
    auto attempt = [&]<class A>() {
      if (matched || name != A::wire_name) return;
      matched = true;
      A alt{};
      ok = Codec<A>::decode(r, alt);
      if (ok) v.template emplace<A>(std::move(alt));
    };
    (attempt.template operator()<Ts>(), ...);
    if (!ok) return false;
    r.leave();
    return true;
  }
};

// ---- the canonical operations ----

namespace cose {

// Encodes a record in its deterministic form. Writing into memory cannot fail,
// but the result type leaves room for records that refuse to encode.
template <class T>
Result<Bytes, Error> to_canonical(const T& value) {
  Bytes out;
  cbor::Writer w(out);
  Codec<T>::encode(w, value);
  return out;
}

// Encodes straight into bytes (the same bytes as to_canonical).
template <class T>
Bytes encode(const T& value) {
  Bytes out;
  cbor::Writer w(out);
  Codec<T>::encode(w, value);
  return out;
}

// Decodes a record and accepts it only when the input is exactly its
// canonical encoding.
template <class T>
Result<T, Error> from_canonical(ByteView in) {
  cbor::Reader r(in);
  T value{};
  if (!Codec<T>::decode(r, value)) return err(Error::Payload);
  if (!r.at_end()) return err(Error::Payload);
  Bytes again = cose::encode(value);  // qualified: a record's own namespace may have an encode of its own
  if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin())) {
    return err(Error::Payload);
  }
  return value;
}

}  // namespace cose
}  // namespace varko::proto
