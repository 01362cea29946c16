// CBOR (RFC 8949): a generic value tree, a writer that emits the shortest head
// of every item, and a bounded reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varko::proto::cbor {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Arrays, maps and tags may nest at most this deep when read.
inline constexpr std::size_t kMaxDepth = 256;
// Readers reserve room for at most this many items of a list ahead of reading
// them; longer lists grow as their items arrive.
inline constexpr std::size_t kReserveLimit = 64;

enum class Major : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  ByteString = 2,
  TextString = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,
};

// One CBOR value. Integers cover -2^64 .. 2^64-1: `Unsigned` holds n in `arg`,
// `Negative` holds -1-n in `arg`. A map keeps its entries in the order given
// (keys at even positions of `items`, values at odd ones); a tag keeps its
// number in `arg` and its one enclosed value in `items`.
class Value {
 public:
  enum class Kind : std::uint8_t { Unsigned, Negative, ByteString, TextString, Float, Bool, Null, Tag, Array, Map };

  Value() : kind_(Kind::Null) {}
  static Value uint(std::uint64_t n) { return Value(Kind::Unsigned, n); }
  // -1 - n: negative(0) is -1.
  static Value negative(std::uint64_t n) { return Value(Kind::Negative, n); }
  static Value integer(std::int64_t v) {
    return v >= 0 ? uint(static_cast<std::uint64_t>(v)) : negative(static_cast<std::uint64_t>(-1 - v));
  }
  static Value bytes(Bytes b) { Value v(Kind::ByteString, 0); v.bytes_ = std::move(b); return v; }
  static Value text(std::string s) { Value v(Kind::TextString, 0); v.text_ = std::move(s); return v; }
  static Value boolean(bool b) { return Value(Kind::Bool, b ? 1 : 0); }
  static Value null() { return Value(); }
  // A float kept as its IEEE bits and width (2, 4 or 8 bytes), written back as read.
  static Value floating(std::uint64_t bits, std::uint8_t width) {
    Value v(Kind::Float, bits);
    v.width_ = width;
    return v;
  }
  static Value tag(std::uint64_t number, Value inner) {
    Value v(Kind::Tag, number);
    v.items_.push_back(std::move(inner));
    return v;
  }
  static Value array(std::vector<Value> items = {}) {
    Value v(Kind::Array, 0);
    v.items_ = std::move(items);
    return v;
  }
  static Value map() { return Value(Kind::Map, 0); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  std::uint64_t arg() const { return arg_; }  // integer argument, tag number or float bits
  std::uint8_t float_width() const { return width_; }
  bool as_bool() const { return arg_ != 0; }
  const Bytes& as_bytes() const { return bytes_; }
  const std::string& as_text() const { return text_; }

  // Arrays: the elements. Tags: the enclosed value. Maps: key, value, key, ...
  std::vector<Value>& items() { return items_; }
  const std::vector<Value>& items() const { return items_; }
  std::size_t map_size() const { return items_.size() / 2; }
  const Value& key(std::size_t i) const { return items_[2 * i]; }
  const Value& val(std::size_t i) const { return items_[2 * i + 1]; }
  Value& insert(Value key, Value value) {
    items_.push_back(std::move(key));
    items_.push_back(std::move(value));
    return items_.back();
  }
  // Map lookup by text key (first match); null when absent.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Value(Kind k, std::uint64_t a) : kind_(k), arg_(a) {}

  Kind kind_;
  std::uint8_t width_ = 0;
  std::uint64_t arg_ = 0;
  Bytes bytes_;
  std::string text_;
  std::vector<Value> items_;
};

// The longest head: the initial byte and an 8-byte argument.
inline constexpr std::size_t kMaxHead = 9;
// Writes the shortest head of `major` and `arg` at `dst` (room for kMaxHead
// bytes); returns its length.
inline std::size_t encode_head(std::uint8_t* dst, Major major, std::uint64_t arg) {
  const auto m = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  if (arg < 24) {
    dst[0] = static_cast<std::uint8_t>(m | arg);
    return 1;
  }
  std::size_t n = 8;
  std::uint8_t ai = 27;
  if (arg <= 0xFF) {
    n = 1;
    ai = 24;
  } else if (arg <= 0xFFFF) {
    n = 2;
    ai = 25;
  } else if (arg <= 0xFFFFFFFFu) {
    n = 4;
    ai = 26;
  }
  dst[0] = static_cast<std::uint8_t>(m | ai);
  // The argument big-endian in its n bytes.
  for (std::size_t i = 0; i < n; ++i) dst[1 + i] = static_cast<std::uint8_t>(arg >> (8 * (n - 1 - i)));
  return 1 + n;
}

// Appends CBOR items to a byte vector, every head in its shortest form and
// every length definite. A one-byte head is written inline; a longer head,
// and a string with its head, make their room in the vector at most once.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void head(Major major, std::uint64_t arg) {
    if (arg < 24) {
      out_.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5 | arg));
    } else {
      long_head(major, arg, 0);
    }
  }
  void uint(std::uint64_t n) { head(Major::Unsigned, n); }
  void integer(std::int64_t v);
  void bytes(ByteView b) { string(Major::ByteString, b.data(), b.size()); }
  void text(std::string_view s) { string(Major::TextString, reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
  void boolean(bool b) { out_.push_back(b ? 0xF5 : 0xF4); }
  void null() { out_.push_back(0xF6); }
  void array(std::size_t n) { head(Major::Array, n); }
  void map(std::size_t n) { head(Major::Map, n); }
  void tag(std::uint64_t n) { head(Major::Tag, n); }
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  Bytes& out() { return out_; }

 private:
  // Room for n more bytes, growing the vector geometrically.
  void room(std::size_t n);
  // A head of 2 to 9 bytes, with room made for `then` more bytes after it.
  void long_head(Major major, std::uint64_t arg, std::size_t then);
  void string(Major major, const std::uint8_t* data, std::size_t size);

  Bytes& out_;
};

// Reads CBOR items from a byte slice. Every length is checked against the
// bytes that remain before anything is allocated, and containers nest at most
// kMaxDepth deep. Indefinite lengths are refused. The reader does not check
// that the input is canonical: strict decoders re-encode and compare.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }

  // Next initial byte without consuming it.
  std::optional<std::uint8_t> peek() const;
  // Reads one head: the major type and its argument. Refuses indefinite
  // lengths and reserved additional-information values.
  bool head(Major& major, std::uint64_t& arg);
  bool uint(std::uint64_t& v);
  bool integer(std::int64_t& v);
  bool boolean(bool& v);
  bool bytes(Bytes& v);
  bool text(std::string& v);  // also checks UTF-8
  // Borrows the content of a byte or text string.
  bool bytes_view(ByteView& v);
  bool text_view(std::string_view& v);
  // Container heads count towards the depth; call leave() after the contents.
  bool array(std::size_t& n);
  bool map(std::size_t& n);
  bool tag(std::uint64_t& n);
  void leave() { --depth_; }
  // A whole generic item of any kind.
  bool value(Value& v);
  // Skips one item of any kind.
  bool skip();

 private:
  bool enter();
  bool take(std::size_t n, ByteView& out);

  ByteView in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// Decodes exactly one item from the start of `in`; `consumed` receives its
// length. Trailing bytes are left for the caller to judge.
std::optional<Value> decode_value(ByteView in, std::size_t* consumed = nullptr);

}  // namespace varko::proto::cbor

namespace varko::proto::cose {

// Writes the tree exactly in the order its maps list their entries.
cbor::Bytes encode_value(const cbor::Value& v);
// The deterministic form: every map, at every depth, sorted by the bytes of
// its encoded keys (stable for equal keys).
cbor::Value canonicalize(cbor::Value v);

}  // namespace varko::proto::cose
