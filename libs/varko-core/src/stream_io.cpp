#include "varko/core/stream_io.hpp"

namespace varko::core {

rt::Task<Result<void, CoreError>> write_frame(transport::SendHalf& send, ByteView frame, rt::Clock& clock) {
  auto written = co_await rt::with_timeout(clock, kWriteLimit, send.write(frame));
  if (!written) {
    co_return err(CoreError::of_transport(
        transport::TransportError::of(transport::TransportError::Kind::Timeout, "escritura en un stream")));
  }
  if (!*written) co_return err(CoreError::of_transport(std::move(*written).error()));
  co_return Result<void, CoreError>{};
}

}  // namespace varko::core
