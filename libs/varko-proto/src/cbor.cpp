#include "varko/proto/cbor.hpp"

#include <algorithm>
#include <cstring>

#include "varko/base/encoding.hpp"

namespace varko::proto::cbor {

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Map) return nullptr;
  for (std::size_t i = 0; i + 1 < items_.size(); i += 2) {
    if (items_[i].kind_ == Kind::TextString && items_[i].text_ == key) return &items_[i + 1];
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  return a.kind_ == b.kind_ && a.arg_ == b.arg_ && a.width_ == b.width_ && a.bytes_ == b.bytes_ &&
         a.text_ == b.text_ && a.items_ == b.items_;
}

// ---- Writer ----

void Writer::room(std::size_t n) {
  const std::size_t size = out_.size();
  if (out_.capacity() - size < n) out_.reserve(std::max(size + n, 2 * out_.capacity()));
}

void Writer::long_head(Major major, std::uint64_t arg, std::size_t then) {
  std::uint8_t b[kMaxHead];
  const std::size_t n = encode_head(b, major, arg);
  room(n + then);
  out_.insert(out_.end(), b, b + n);
}

void Writer::integer(std::int64_t v) {
  if (v >= 0) {
    head(Major::Unsigned, static_cast<std::uint64_t>(v));
  } else {
    head(Major::Negative, static_cast<std::uint64_t>(-1 - v));
  }
}

void Writer::string(Major major, const std::uint8_t* data, std::size_t size) {
  if (size < 24) {
    room(1 + size);
    out_.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5 | size));
  } else {
    long_head(major, size, size);
  }
  out_.insert(out_.end(), data, data + size);  // within the room just made
}

// ---- Reader ----

std::optional<std::uint8_t> Reader::peek() const {
  if (at_end()) return std::nullopt;
  return in_[pos_];
}

bool Reader::take(std::size_t n, ByteView& out) {
  if (n > remaining()) return false;
  out = in_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::head(Major& major, std::uint64_t& arg) {
  if (at_end()) return false;
  std::uint8_t ib = in_[pos_++];
  major = static_cast<Major>(ib >> 5);
  std::uint8_t ai = ib & 0x1F;
  if (ai < 24) {
    arg = ai;
    return true;
  }
  std::size_t n;
  switch (ai) {
    case 24: n = 1; break;
    case 25: n = 2; break;
    case 26: n = 4; break;
    case 27: n = 8; break;
    default: return false;  // reserved values and indefinite lengths
  }
  ByteView b;
  if (!take(n, b)) return false;
  arg = 0;
  for (auto x : b) arg = (arg << 8) | x;
  return true;
}

bool Reader::uint(std::uint64_t& v) {
  Major m;
  return head(m, v) && m == Major::Unsigned;
}

bool Reader::integer(std::int64_t& v) {
  Major m;
  std::uint64_t a;
  if (!head(m, a)) return false;
  if (m == Major::Unsigned) {
    if (a > static_cast<std::uint64_t>(INT64_MAX)) return false;
    v = static_cast<std::int64_t>(a);
    return true;
  }
  if (m == Major::Negative) {
    if (a > static_cast<std::uint64_t>(INT64_MAX)) return false;
    v = -1 - static_cast<std::int64_t>(a);
    return true;
  }
  return false;
}

bool Reader::boolean(bool& v) {
  if (at_end()) return false;
  std::uint8_t b = in_[pos_];
  if (b != 0xF4 && b != 0xF5) return false;
  ++pos_;
  v = b == 0xF5;
  return true;
}

bool Reader::bytes_view(ByteView& v) {
  Major m;
  std::uint64_t n;
  if (!head(m, n) || m != Major::ByteString) return false;
  return n <= remaining() && take(static_cast<std::size_t>(n), v);
}

bool Reader::text_view(std::string_view& v) {
  Major m;
  std::uint64_t n;
  ByteView b;
  if (!head(m, n) || m != Major::TextString || n > remaining() || !take(static_cast<std::size_t>(n), b)) return false;
  if (!varko::is_utf8(b)) return false;
  v = varko::as_text(b);
  return true;
}

bool Reader::bytes(Bytes& v) {
  ByteView b;
  if (!bytes_view(b)) return false;
  v.assign(b.begin(), b.end());
  return true;
}

bool Reader::text(std::string& v) {
  std::string_view s;
  if (!text_view(s)) return false;
  v.assign(s);
  return true;
}

bool Reader::enter() {
  if (depth_ >= kMaxDepth) return false;
  ++depth_;
  return true;
}

bool Reader::array(std::size_t& n) {
  Major m;
  std::uint64_t a;
  if (!head(m, a) || m != Major::Array) return false;
  if (a > remaining()) return false;  // every element takes at least one byte
  n = static_cast<std::size_t>(a);
  return enter();
}

bool Reader::map(std::size_t& n) {
  Major m;
  std::uint64_t a;
  if (!head(m, a) || m != Major::Map) return false;
  if (a > remaining() / 2) return false;  // every entry takes at least two bytes
  n = static_cast<std::size_t>(a);
  return enter();
}

bool Reader::tag(std::uint64_t& n) {
  Major m;
  return head(m, n) && m == Major::Tag && enter();
}

bool Reader::value(Value& v) {
  auto start = pos_;
  Major m;
  std::uint64_t a;
  if (!head(m, a)) return false;
  switch (m) {
    case Major::Unsigned: v = Value::uint(a); return true;
    case Major::Negative: v = Value::negative(a); return true;
    case Major::ByteString:
    case Major::TextString: {
      pos_ = start;
      if (m == Major::ByteString) {
        Bytes b;
        if (!bytes(b)) return false;
        v = Value::bytes(std::move(b));
      } else {
        std::string s;
        if (!text(s)) return false;
        v = Value::text(std::move(s));
      }
      return true;
    }
    case Major::Array:
    case Major::Map: {
      // Items are added as they are read: a count that the input's length
      // allows at every level would otherwise reserve memory many times the
      // input's size before the first item fails.
      std::uint64_t count = a;
      if (m == Major::Map) {
        if (a > remaining() / 2) return false;
        count = 2 * a;
      } else if (a > remaining()) {
        return false;
      }
      if (!enter()) return false;
      Value out = m == Major::Map ? Value::map() : Value::array();
      auto& items = out.items();
      items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kReserveLimit)));
      for (std::uint64_t i = 0; i < count; ++i) {
        Value item;
        if (!value(item)) return false;
        items.push_back(std::move(item));
      }
      leave();
      v = std::move(out);
      return true;
    }
    case Major::Tag: {
      if (!enter()) return false;
      Value inner;
      if (!value(inner)) return false;
      leave();
      v = Value::tag(a, std::move(inner));
      return true;
    }
    case Major::Simple: {
      std::uint8_t ai = in_[start] & 0x1F;
      if (ai == 20 || ai == 21) {
        v = Value::boolean(ai == 21);
        return true;
      }
      if (ai == 22) {
        v = Value::null();
        return true;
      }
      if (ai == 25 || ai == 26 || ai == 27) {
        v = Value::floating(a, ai == 25 ? 2 : ai == 26 ? 4 : 8);
        return true;
      }
      return false;  // undefined and other simple values have no place here
    }
  }
  return false;
}

bool Reader::skip() {
  Value ignored;
  return value(ignored);
}

std::optional<Value> decode_value(ByteView in, std::size_t* consumed) {
  Reader r(in);
  Value v;
  if (!r.value(v)) return std::nullopt;
  if (consumed != nullptr) *consumed = r.offset();
  return v;
}

namespace {

void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Unsigned: w.head(Major::Unsigned, v.arg()); break;
    case Value::Kind::Negative: w.head(Major::Negative, v.arg()); break;
    case Value::Kind::ByteString: w.bytes(v.as_bytes()); break;
    case Value::Kind::TextString: w.text(v.as_text()); break;
    case Value::Kind::Bool: w.boolean(v.as_bool()); break;
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Float: {
      std::uint8_t width = v.float_width();
      w.out().push_back(static_cast<std::uint8_t>(0xE0 | (width == 2 ? 25 : width == 4 ? 26 : 27)));
      for (int s = width * 8 - 8; s >= 0; s -= 8) w.out().push_back(static_cast<std::uint8_t>(v.arg() >> s));
      break;
    }
    case Value::Kind::Tag:
      w.tag(v.arg());
      write_value(w, v.items().front());
      break;
    case Value::Kind::Array:
      w.array(v.items().size());
      for (const auto& item : v.items()) write_value(w, item);
      break;
    case Value::Kind::Map:
      w.map(v.map_size());
      for (const auto& item : v.items()) write_value(w, item);
      break;
  }
}

}  // namespace
}  // namespace varko::proto::cbor

namespace varko::proto::cose {

cbor::Bytes encode_value(const cbor::Value& v) {
  cbor::Bytes out;
  cbor::Writer w(out);
  cbor::write_value(w, v);
  return out;
}

cbor::Value canonicalize(cbor::Value v) {
  using Kind = cbor::Value::Kind;
  switch (v.kind()) {
    case Kind::Tag:
    case Kind::Array:
      for (auto& item : v.items()) item = canonicalize(std::move(item));
      return v;
    case Kind::Map: {
      struct Entry {
        cbor::Bytes sort_key;
        cbor::Value key;
        cbor::Value value;
      };
      auto& items = v.items();
      std::vector<Entry> entries;
      entries.reserve(items.size() / 2);
      for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        cbor::Value key = canonicalize(std::move(items[i]));
        cbor::Bytes sort_key = encode_value(key);
        entries.push_back({std::move(sort_key), std::move(key), canonicalize(std::move(items[i + 1]))});
      }
      std::stable_sort(entries.begin(), entries.end(),
                       [](const Entry& a, const Entry& b) { return a.sort_key < b.sort_key; });
      items.clear();
      for (auto& e : entries) {
        items.push_back(std::move(e.key));
        items.push_back(std::move(e.value));
      }
      return v;
    }
    default:
      return v;
  }
}

}  // namespace varko::proto::cose
