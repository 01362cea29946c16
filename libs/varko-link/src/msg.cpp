#include "varko/link/msg.hpp"

#include <algorithm>

#include "varko/base/json_write.hpp"

namespace varko::link {
namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr bool may_be_absent(std::string_view name) {
  if constexpr (requires { T::may_be_absent; }) {
    return std::find(T::may_be_absent.begin(), T::may_be_absent.end(), name) != T::may_be_absent.end();
  } else {
    return false;
  }
}

// ---- writing ----

void write_member(std::string& out, const peer::InputMsg& ev) {
  std::visit(
      [&](const auto& alt) {
        out += '{';
        json::write_string(out, alt.wire_name);
        out += ':';
        json::Writer<std::remove_cvref_t<decltype(alt)>>::write(out, alt);
        out += '}';
      },
      ev);
}

template <class M>
void write_member(std::string& out, const M& m) {
  json::Writer<M>::write(out, m);
}

template <class V>
std::string encode_message(const V& message) {
  std::string out;
  out.reserve(128);
  std::visit(
      [&](const auto& m) {
        using T = std::remove_cvref_t<decltype(m)>;
        out += "{\"t\":";
        json::write_string(out, T::wire_name);
        std::apply(
            [&](const auto&... f) {
              ((out += ',', json::write_string(out, f.name), out += ':', write_member(out, m.*(f.member))), ...);
            },
            T::fields());
        out += '}';
      },
      message);
  return out;
}

// ---- reading ----

bool read_member(const json::Value& v, peer::InputMsg& out, json::Context& c) {
  auto ev = peer::input_from_json(v);
  if (!ev) return c.fail(text(ev.error()));
  out = std::move(*ev);
  return true;
}

template <class M>
bool read_member(const json::Value& v, M& out, json::Context& c) {
  if constexpr (is_optional<M>::value) {
    if (v.is(json::Value::Kind::Null)) {
      out.reset();
      return true;
    }
  }
  return json::Codec<M>::read(v, out, c);
}

json::Error schema(std::string what) { return json::Error{json::Error::Kind::Schema, 0, std::move(what)}; }

template <class T>
Result<T, json::Error> read_message(const json::Value& obj) {
  T out{};
  json::Context c{{}, {}, {}};
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!ok) return;
              using M = std::remove_cvref_t<decltype(out.*(f.member))>;
              const json::Value* v = obj.find(f.name);
              if (!v) {
                if (!is_optional<M>::value && !may_be_absent<T>(f.name)) {
                  ok = c.fail("falta el miembro \"" + std::string(f.name) + "\"");
                }
                return;
              }
              json::detail::PathStep step(c, f.name);
              ok = read_member(*v, out.*(f.member), c);
            }(),
            ...);
      },
      T::fields());
  if (!ok) return err(schema(std::move(c.failure)));
  return out;
}

template <class V>
Result<V, json::Error> decode_message(std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  VARKO_TRY(json::Value v, json::parse(text, json::ParseOptions{.max_depth = kMaxDepth}));
  if (!v.is(json::Value::Kind::Object)) return err(schema("se esperaba un objeto"));
  const json::Value* t = v.find("t");
  if (!t) return err(schema("falta el miembro \"t\""));
  if (!t->is(json::Value::Kind::String)) return err(schema("t: se esperaba un texto"));
  std::optional<Result<V, json::Error>> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using A = std::variant_alternative_t<I, V>;
          if (out || t->as_string() != A::wire_name) return;
          auto m = read_message<A>(v);
          if (m) {
            out.emplace(V(std::in_place_index<I>, std::move(*m)));
          } else {
            out.emplace(err(std::move(m).error()));
          }
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  if (!out) return err(schema("mensaje desconocido \"" + t->as_string() + "\""));
  return std::move(*out);
}

}  // namespace

std::string encode(const Cmd& c) { return encode_message(c); }
std::string encode(const Evt& e) { return encode_message(e); }

Result<Cmd, json::Error> decode_cmd(std::span<const std::uint8_t> payload) { return decode_message<Cmd>(payload); }
Result<Evt, json::Error> decode_evt(std::span<const std::uint8_t> payload) { return decode_message<Evt>(payload); }

}  // namespace varko::link
