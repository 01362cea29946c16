#include "varko/core/platform.hpp"

namespace varko::core {
namespace {

peer::SinkError no_store() { return peer::SinkError{"sin almacén de archivos"}; }

}  // namespace

Result<peer::ReceiveStart, peer::SinkError> NoFiles::begin_receive(const peer::Offer&) {
  return peer::ReceiveStart::refused();
}

Result<peer::Deferred<peer::ReceiveStart>, peer::SinkError> NoFiles::begin_receive_deferred(const peer::Offer&) {
  return peer::Deferred<peer::ReceiveStart>::now(peer::ReceiveStart::refused());
}

Result<void, peer::SinkError> NoFiles::write(const peer::Tid&, std::uint64_t, peer::ByteView) {
  return err(no_store());
}

Result<bool, peer::SinkError> NoFiles::finish(const peer::Tid&, const peer::Sha256&) { return false; }

Result<peer::Deferred<bool>, peer::SinkError> NoFiles::finish_deferred(const peer::Tid&, const peer::Sha256&) {
  return peer::Deferred<bool>::now(false);
}

void NoFiles::abort(const peer::Tid&) noexcept {}

Result<peer::Bytes, peer::SinkError> NoFiles::read(const peer::Tid&, std::uint64_t, std::size_t) {
  return err(no_store());
}

Result<peer::Sha256, peer::SinkError> NoFiles::sha256(const peer::Tid&) { return err(no_store()); }

}  // namespace varko::core
