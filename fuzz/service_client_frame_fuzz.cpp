// The stand-in service's reader of the frames a device sends: whatever it
// accepts is a device type with a request id, an empty nonce, a proof exactly
// on the signed types, and a payload that re-encodes to the bytes received.
#include <cstdint>
#include <cstdlib>

#include "varko/service/client_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varko;
  auto frame = service::read_client_frame(proto::ByteView(data, size));
  if (!frame) return 0;
  if (frame->id == 0 || service::is_signed(frame->type) == frame->pop.empty()) std::abort();
  proto::Bytes again = std::visit([](const auto& p) { return proto::cose::encode(p); }, frame->payload);
  if (again != frame->p) std::abort();
  return 0;
}
