#include "varko/peer/msg_datagram.hpp"

namespace varko::peer {

Result<void, WireError> validate(const Datagram& m) {
  if (const auto* v = std::get_if<Video>(&m)) {
    if (v->nfrag == 0 || v->nfrag > kMaxFragments || v->frag >= v->nfrag) {
      return err(WireError::field("video.frag/nfrag"));
    }
    if (v->data.empty() || v->data.size() > kMaxFragmentData) return err(WireError::field("video.data"));
  }
  return {};
}

}  // namespace varko::peer
