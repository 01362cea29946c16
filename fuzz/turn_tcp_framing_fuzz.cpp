// The byte stream a TURN server sends over TCP, cut into datagrams the way the
// bridge cuts it: each message fits in what was received, its datagram fits in
// the message, and the padding the bridge would add on its way back makes up
// the difference exactly.
#include <cstdint>
#include <cstdlib>

#include "varko/transport/turn_tcp_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varko;
  ByteView stream(data, size);
  while (auto f = transport::turn::next_frame(stream)) {
    if (f->wire == 0 || f->datagram > f->wire || f->wire > stream.size() || f->wire - f->datagram > 3) std::abort();
    const ByteView datagram = stream.first(f->datagram);
    if (f->datagram + transport::turn::padding_for(datagram) != f->wire) std::abort();
    stream = stream.subspan(f->wire);
  }
  // What is left is an incomplete message: too short for a header, or shorter
  // than the header says.
  if (stream.size() >= 4 && stream.size() >= 20 + ((std::size_t{stream[2]} << 8) | stream[3]) + 3) std::abort();
  return 0;
}
