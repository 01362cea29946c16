#pragma once

#include <string>
#include <utility>
#include <vector>

#include "varko/proto/cbor.hpp"

namespace varko::proto {

// A map in exactly the order given (encode_value does not sort), for building
// records by hand, well-formed or not.
inline cbor::Value map_of(std::vector<std::pair<std::string, cbor::Value>> entries) {
  cbor::Value m = cbor::Value::map();
  for (auto& [k, v] : entries) m.insert(cbor::Value::text(k), std::move(v));
  return m;
}

}  // namespace varko::proto
