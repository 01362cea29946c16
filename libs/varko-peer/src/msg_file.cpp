#include "varko/peer/msg_file.hpp"

#include <limits>

#include "varko/base/encoding.hpp"

namespace varko::peer {

bool valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (!is_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8; C2 is always a lead byte here.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

namespace {

using Ok = Result<void, WireError>;

Ok check(const Offer& m) {
  if (!valid_file_name(m.name)) return err(WireError::field("offer.name"));
  return {};
}
Ok check(const Accept&) { return {}; }
Ok check(const Reject& m) {
  if (m.reason.empty() || m.reason.size() > kMaxFileReason) return err(WireError::field("reject.reason"));
  return {};
}
Ok check(const Chunk& m) {
  if (m.data.empty() || m.data.size() > kMaxChunk) return err(WireError::field("chunk.data"));
  if (m.off > std::numeric_limits<std::uint64_t>::max() - m.data.size()) return err(WireError::field("chunk.off"));
  return {};
}
Ok check(const End&) { return {}; }
Ok check(const Close& m) {
  if (m.reason.size() > kMaxFileReason) return err(WireError::field("close.reason"));
  return {};
}

}  // namespace

Result<void, WireError> validate(const FileMsg& m) {
  return std::visit([](const auto& r) { return check(r); }, m);
}

}  // namespace varko::peer
