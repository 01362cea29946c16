#include "varko/sidecar/command.hpp"

#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

#include "varko/base/json.hpp"
#include "varko/base/secret.hpp"

namespace varko::sidecar {

std::string_view command_name(const Command& c) {
  return std::visit([](const auto& x) { return std::remove_cvref_t<decltype(x)>::wire_name; }, c);
}

std::optional<std::string> command_session(const Command& c) {
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        if constexpr (requires { x.session; }) {
          return x.session;
        } else {
          return std::nullopt;
        }
      },
      c);
}

namespace proto {
namespace {

using json::Value;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One field value. Every reader refuses what the field's type does not take;
// null is taken only by an optional text.
bool read_value(const Value& v, std::string& out) {
  if (!v.is(Value::Kind::String)) return false;
  out = v.as_string();
  return true;
}

bool read_value(const Value& v, peer::Password& out) {
  if (!v.is(Value::Kind::String)) return false;
  out = peer::Password(std::string_view(v.as_string()));
  return true;
}

bool read_value(const Value& v, bool& out) {
  if (!v.is(Value::Kind::Bool)) return false;
  out = v.as_bool();
  return true;
}

// Unsigned integers: no fraction, no exponent, no sign (not even "-0").
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
bool read_value(const Value& v, T& out) {
  if (!v.is(Value::Kind::Number) || v.number_text().empty() || v.number_text().front() == '-') return false;
  auto n = v.as_u64();
  if (!n || *n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(*n);
  return true;
}

template <WireEnum E>
bool read_value(const Value& v, E& out) {
  if (!v.is(Value::Kind::String)) return false;
  auto e = from_wire_name<E>(v.as_string());
  if (!e) return false;
  out = *e;
  return true;
}

// The API body: a text, or null for none.
bool read_value(const Value& v, std::optional<std::string>& out) {
  if (v.is(Value::Kind::Null)) {
    out.reset();
    return true;
  }
  if (!v.is(Value::Kind::String)) return false;
  out = v.as_string();
  return true;
}

bool read_value(const Value& v, peer::InputMsg& out) {
  auto m = peer::input_from_json(v);
  if (!m) return false;
  out = std::move(*m);
  return true;
}

template <class T>
bool optional_member(std::string_view name) {
  if constexpr (requires { T::optional_field(name); }) {
    return T::optional_field(name);
  } else {
    return false;
  }
}

// Reads the kept members (every member but "cmd") into the record T.
template <class T>
Result<Command, ParseError> read_record(const Value& obj, std::size_t cmd_index) {
  T out{};
  static constexpr auto fs = T::fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fs)>;
  if constexpr (n > 0) {
    constexpr auto seq = std::make_index_sequence<n>{};
    constexpr auto names = fields_detail::names_of(fs, seq);
    std::array<bool, n> seen{};
    for (std::size_t m = 0; m < obj.size(); ++m) {
      if (m == cmd_index) continue;
      const std::string& key = obj.names()[m];
      std::size_t i = 0;
      while (i < n && names[i] != key) ++i;
      if (i == n) continue;  // not a field of this command: ignored
      if (seen[i]) return err(ParseError{"campo repetido: " + key});
      seen[i] = true;
      bool ok = false;
      fields_detail::visit_field(
          fs, i, [&](const auto& f) { ok = read_value(obj.items()[m], out.*(f.member)); }, seq);
      if (!ok) return err(ParseError{"tipo no válido en " + key});
    }
    std::size_t i = 0;
    std::string_view missing;
    std::apply(
        [&](const auto&... f) {
          ((missing.empty() && !seen[i] && !is_optional<std::remove_cvref_t<decltype(out.*(f.member))>>::value &&
                    !optional_member<T>(f.name)
                ? void(missing = f.name)
                : void(),
            ++i),
           ...);
        },
        fs);
    if (!missing.empty()) return err(ParseError{"falta " + std::string(missing)});
  }
  return Command(std::in_place_type<T>, std::move(out));
}

template <std::size_t I = 0>
Result<Command, ParseError> read_named(std::string_view name, const Value& obj, std::size_t cmd_index) {
  if constexpr (I == std::variant_size_v<Command>) {
    return err(ParseError{"orden desconocida"});
  } else {
    using T = std::variant_alternative_t<I, Command>;
    if (name == T::wire_name) return read_record<T>(obj, cmd_index);
    return read_named<I + 1>(name, obj, cmd_index);
  }
}

// Passwords travel inside the parsed tree as plain strings; overwrite every
// string of the tree before it is freed. The tree is ours and not const, so
// writing through the references its accessors give is sound.
void wipe_tree(const Value& v) {
  auto scrub = [](const std::string& s) {
    auto& m = const_cast<std::string&>(s);
    wipe(m.data(), m.size());
  };
  if (v.is(Value::Kind::String)) scrub(v.as_string());
  for (const auto& name : v.names()) scrub(name);
  for (const auto& item : v.items()) wipe_tree(item);
}

struct TreeWiper {
  const Value& v;
  ~TreeWiper() { wipe_tree(v); }
};

}  // namespace

Result<Command, ParseError> parse_command(std::string_view line) {
  auto parsed = json::parse(line, json::ParseOptions{kMaxDepth, true});
  if (!parsed) return err(ParseError{json::text(parsed.error())});
  const Value& obj = *parsed;
  TreeWiper wiper{obj};
  if (!obj.is(Value::Kind::Object)) return err(ParseError{"no es un objeto"});
  std::optional<std::size_t> cmd_index;
  for (std::size_t m = 0; m < obj.size(); ++m) {
    if (obj.names()[m] != "cmd") continue;
    if (cmd_index) return err(ParseError{"cmd repetido"});
    if (!obj.items()[m].is(Value::Kind::String)) return err(ParseError{"cmd no es un texto"});
    cmd_index = m;
  }
  if (!cmd_index) return err(ParseError{"falta cmd"});
  return read_named(obj.items()[*cmd_index].as_string(), obj, *cmd_index);
}

}  // namespace proto
}  // namespace varko::sidecar
