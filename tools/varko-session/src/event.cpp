#include "varko/sidecar/event.hpp"

#include <fmt/format.h>

#include "varko/base/encoding.hpp"

namespace varko::sidecar {

FileStatus FileStatus::failed(std::string id, std::string code, std::string message) {
  FileStatus s;
  s.id = std::move(id);
  s.state = FileState::Failed;
  s.code = std::move(code);
  s.message = std::move(message);
  return s;
}

Event Event::coded(std::optional<std::string> session, std::optional<std::string> code, std::string message) {
  return Event{ev::Error{std::move(session), std::move(code), std::move(message), std::nullopt}};
}

std::string text(const EncodeError& e) { return fmt::format("texto que no es UTF-8 en \"{}\"", e.field); }

namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

class Writer {
 public:
  Writer() { out_.reserve(128); }

  bool ok() const { return bad_.empty(); }
  const std::string& bad_field() const { return bad_; }
  std::string take() { return std::move(out_); }

  void open() { out_ += '{'; first_ = true; }
  void close() { out_ += '}'; first_ = false; }

  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    string(k, k);
    out_ += ':';
  }

  void string(std::string_view s, std::string_view field) {
    if (!is_utf8(s)) {
      if (bad_.empty()) bad_ = std::string(field);
      return;
    }
    out_ += '"';
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          if (c < 0x20) {
            out_ += fmt::format("\\u{:04x}", c);
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
  }

  void value(const std::string& s, std::string_view field) { string(s, field); }
  void value(bool b, std::string_view) { out_ += b ? "true" : "false"; }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  void value(T n, std::string_view) {
    out_ += fmt::format("{}", n);
  }
  template <WireEnum E>
  void value(E e, std::string_view field) {
    string(wire_name(e), field);
  }
  void value(const DisplayId& d, std::string_view) { out_ += fmt::format("\"{:09}\"", d.value); }
  template <Record R>
  void value(const R& r, std::string_view) {
    open();
    fields(r);
    close();
  }

  // The members of a record, in declaration order; absent optionals left out.
  template <Record R>
  void fields(const R& r) {
    std::apply([&](const auto&... f) { (member(f.name, r.*(f.member)), ...); }, R::fields());
  }

 private:
  template <class M>
  void member(std::string_view name, const M& m) {
    if constexpr (is_optional<M>::value) {
      if (!m) return;
      key(name);
      value(*m, name);
    } else {
      key(name);
      value(m, name);
    }
  }

  std::string out_;
  std::string bad_;
  bool first_ = true;
};

}  // namespace

Result<std::string, EncodeError> encode_event(const Event& event) {
  Writer w;
  w.open();
  std::visit(
      [&](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        w.key("event");
        w.string(E::wire_name, "event");
        if constexpr (std::is_same_v<E, ev::File>) {
          w.key("session");
          w.value(e.session, "session");
          w.fields(e.status);
        } else if constexpr (std::is_same_v<E, ev::Device>) {
          DeviceStatus d = e.status;
          d.ready = !d.reason.has_value();
          w.fields(d);
        } else if constexpr (std::is_same_v<E, ev::Access>) {
          w.fields(e.result);
        } else {
          w.fields(e);
        }
      },
      event.body);
  w.close();
  if (!w.ok()) return err(EncodeError{w.bad_field()});
  return w.take();
}

}  // namespace varko::sidecar
