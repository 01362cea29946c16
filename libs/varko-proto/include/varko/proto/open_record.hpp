// Records that keep the map entries they do not name.
//
// A few records that the service sends carry entries that this system does
// not read, and may carry more in later versions of the service. Such a record
// declares, besides its fields, one member of type ExtraEntries:
//
//   struct SigError {
//     std::string code;
//     std::uint64_t retry_after = 0;
//     ExtraEntries extra;
//     static constexpr auto fields() { return std::tuple{field("code", &SigError::code), ...}; }
//     static constexpr auto extra_entries() { return &SigError::extra; }
//   };
//
// Decoding reads the named fields exactly as for any record (required, typed,
// not repeated) and keeps every other entry whole, its key as text and its
// value as a generic CBOR item. Encoding merges the kept entries back into
// canonical order, so the strict comparison of from_canonical still holds: a
// record is accepted only when its bytes are the canonical form of the named
// fields and the kept entries together, and it is carried on unchanged.
// Unknown entries must have text keys, like every key of these records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "varko/proto/canonical.hpp"
#include "varko/proto/cbor.hpp"

namespace varko::proto {

// The entries of a map that its record does not name, in canonical key order.
struct ExtraEntries {
  std::vector<std::pair<std::string, cbor::Value>> entries;

  bool empty() const { return entries.empty(); }
  // The value kept under a key, or null when there is none.
  const cbor::Value* find(std::string_view key) const;
  bool operator==(const ExtraEntries&) const = default;
};

template <class T>
concept OpenRecord = Record<T> && requires(T& t) {
  { t.*(T::extra_entries()) } -> std::same_as<ExtraEntries&>;
};

template <OpenRecord T>
struct Codec<T> {
  static void encode(cbor::Writer& w, const T& v) {
    static constexpr auto fs = T::fields();
    struct Entry {
      std::string_view key;
      Bytes value;
    };
    std::vector<Entry> all;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (!detail::present(m)) return;
                Bytes b;
                cbor::Writer fw(b);
                Codec<std::remove_cvref_t<decltype(m)>>::encode(fw, m);
                all.push_back({f.name, std::move(b)});
              }(),
              ...);
        },
        fs);
    for (const auto& [k, value] : (v.*(T::extra_entries())).entries) {
      Bytes b;
      cbor::Writer fw(b);
      Codec<cbor::Value>::encode(fw, value);
      all.push_back({k, std::move(b)});
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const Entry& a, const Entry& b) { return detail::key_less(a.key, b.key); });
    w.map(all.size());
    for (const auto& e : all) {
      w.text(e.key);
      w.raw(e.value);
    }
  }

  static bool decode(cbor::Reader& r, T& v) {
    auto& extra = (v.*(T::extra_entries())).entries;
    extra.clear();
    return detail::decode_fields(r, v, [&](std::string_view key) {
      // Unknown entries must come in strictly rising canonical order: that
      // refuses a repeated key at once, and canonical input always passes.
      if (!extra.empty() && !detail::key_less(extra.back().first, key)) return false;
      cbor::Value value;
      if (!r.value(value)) return false;
      extra.emplace_back(std::string(key), std::move(value));
      return true;
    });
  }
};

}  // namespace varko::proto
