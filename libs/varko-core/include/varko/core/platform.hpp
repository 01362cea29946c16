// The engine's fallback sinks for hosted sessions.
#pragma once

#include "varko/peer/sinks.hpp"

namespace varko::core {

// A file store that takes no files: every offer is refused (the session
// answers "denied"), nothing is ever stored.
class NoFiles final : public peer::FileStore {
 public:
  Result<peer::ReceiveStart, peer::SinkError> begin_receive(const peer::Offer& offer) override;
  Result<peer::Deferred<peer::ReceiveStart>, peer::SinkError> begin_receive_deferred(const peer::Offer& offer) override;
  Result<void, peer::SinkError> write(const peer::Tid& tid, std::uint64_t off, peer::ByteView data) override;
  Result<bool, peer::SinkError> finish(const peer::Tid& tid, const peer::Sha256& sha256) override;
  Result<peer::Deferred<bool>, peer::SinkError> finish_deferred(const peer::Tid& tid,
                                                                const peer::Sha256& sha256) override;
  void abort(const peer::Tid& tid) noexcept override;
  Result<peer::Bytes, peer::SinkError> read(const peer::Tid& tid, std::uint64_t off, std::size_t max) override;
  Result<peer::Sha256, peer::SinkError> sha256(const peer::Tid& tid) override;
};

}  // namespace varko::core
