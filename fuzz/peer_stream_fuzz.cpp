// The stream decoder of each peer stream family, fed in pieces. The first
// input byte picks the family and the split points; every message that comes
// out must frame back to exactly the bytes it was read from, and a decoder
// never holds more than its limit plus one push.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "varko/peer/frame.hpp"

namespace {

using namespace varko::peer;

template <class F>
void run(const std::uint8_t* data, std::size_t size, std::uint8_t split) {
  StreamDecoder<F> d;
  std::size_t consumed = 0;  // bytes of whole frames handed out so far
  std::size_t pos = 0;
  const std::size_t step = std::size_t{split} * 37 + 1;
  while (pos < size) {
    const std::size_t n = std::min(step, size - pos);
    d.push(ByteView(data + pos, n));
    pos += n;
    for (;;) {
      auto r = d.next_msg();
      if (!r) {
        if (d.buffered() != 0) std::abort();
        // Sticky: the same error again, whatever comes next.
        d.push(ByteView(data, size));
        auto again = d.next_msg();
        if (again || !(again.error() == r.error())) std::abort();
        return;
      }
      if (!r->has_value()) break;
      auto frame = encode_frame(**r);
      if (!frame) std::abort();
      if (consumed + frame->size() > size || std::memcmp(frame->data(), data + consumed, frame->size()) != 0) {
        std::abort();
      }
      consumed += frame->size();
    }
    if (d.buffered() > kFrameLimit<F> + kFrameHeader + step) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t sel = data[0];
  ++data;
  --size;
  switch (sel & 3) {
    case 0: run<ControlMsg>(data, size, sel >> 2); break;
    case 1: run<InputMsg>(data, size, sel >> 2); break;
    case 2: run<ClipMsg>(data, size, sel >> 2); break;
    default: run<FileMsg>(data, size, sel >> 2); break;
  }
  return 0;
}
