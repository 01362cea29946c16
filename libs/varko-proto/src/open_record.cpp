#include "varko/proto/open_record.hpp"

namespace varko::proto {

const cbor::Value* ExtraEntries::find(std::string_view key) const {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first == key) return &entries[i].second;
  }
  return nullptr;
}

}  // namespace varko::proto
