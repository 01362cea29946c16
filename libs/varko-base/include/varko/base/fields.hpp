// How a record declares its fields, once, for every encoding that reads or
// writes it (canonical CBOR in varko-proto, strict JSON in json.hpp):
//
//   struct Bye {
//     std::string reason;
//     static constexpr auto fields() { return std::tuple{field("reason", &Bye::reason)}; }
//   };
//
// Enumerations without data declare their wire names, in the order of their
// values 0..N-1, with a function found by argument-dependent lookup:
//   constexpr std::array<std::string_view, 3> wire_names(Intent) { return {"control", "view", "file"}; }
// Alternatives of a variant family declare `static constexpr std::string_view wire_name`.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace varko {

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member};
}

template <class T>
concept Record = requires { T::fields(); };

template <class T>
concept WireNamed = requires {
  { T::wire_name } -> std::convertible_to<std::string_view>;
};

template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) { wire_names(e); };

template <WireEnum E>
constexpr std::string_view wire_name(E e) {
  auto names = wire_names(E{});
  auto i = static_cast<std::size_t>(e);
  return i < names.size() ? names[i] : std::string_view{};
}

template <WireEnum E>
constexpr std::optional<E> from_wire_name(std::string_view s) {
  auto names = wire_names(E{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

namespace fields_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Tuple, std::size_t... I>
constexpr auto names_of(const Tuple& t, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(t).name...};
}

// The names of a record's fields, in declaration order.
template <Record T>
constexpr auto field_names() {
  constexpr auto fs = T::fields();
  return names_of(fs, std::make_index_sequence<std::tuple_size_v<decltype(fs)>>{});
}

// Calls f(field) for the field with index i of a tuple.
template <class Tuple, class F, std::size_t... I>
void visit_field(const Tuple& t, std::size_t i, F&& f, std::index_sequence<I...>) {
  ((i == I ? (f(std::get<I>(t)), 0) : 0), ...);
}

}  // namespace fields_detail
}  // namespace varko
