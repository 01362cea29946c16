#include "varko/peer/sinks.hpp"

#include <nettle/sha2.h>

#include "varko/base/secret.hpp"
#include "varko/peer/memory_sinks.hpp"

namespace varko::peer {

std::string text(const SinkError& e) { return "plataforma: " + e.text; }

Monitor single_monitor() { return Monitor{1, 0, 0, 1920, 1080, 100, true}; }

Sha256 sha256_of(ByteView data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  Sha256 out{};
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Result<void, SinkError> RecordingInput::inject(const InputMsg& msg) {
  std::lock_guard lock(log_->mu);
  if (log_->fail_next) {
    SinkError e = std::move(*log_->fail_next);
    log_->fail_next.reset();
    return err(std::move(e));
  }
  log_->injected.push_back(msg);
  log_->changed.notify_all();
  return {};
}

// ---- memory file store ----

Result<ReceiveStart, SinkError> MemoryFileStore::begin_receive(const Offer& offer) {
  if (state_->refuse) return ReceiveStart::refused();
  state_->partial[offer.tid] = State::Partial{offer.name, offer.size, {}};
  return ReceiveStart::accept_from(0);
}

Result<Deferred<ReceiveStart>, SinkError> MemoryFileStore::begin_receive_deferred(const Offer& offer) {
  if (state_->defer) return Deferred<ReceiveStart>::pending();
  VARKO_TRY(auto start, begin_receive(offer));
  return Deferred<ReceiveStart>::now(start);
}

Result<void, SinkError> MemoryFileStore::write(const Tid& tid, std::uint64_t off, ByteView data) {
  auto it = state_->partial.find(tid);
  if (it == state_->partial.end()) return err(SinkError{"transferencia desconocida"});
  auto& p = it->second;
  if (off != p.data.size()) return err(SinkError{"escritura fuera de orden"});
  if (data.size() > p.size - p.data.size()) return err(SinkError{"más datos que el tamaño ofrecido"});
  if (state_->fail_writes) return err(SinkError{"escritura: sin espacio"});
  p.data.insert(p.data.end(), data.begin(), data.end());
  return {};
}

Result<bool, SinkError> MemoryFileStore::finish(const Tid& tid, const Sha256& sha256) {
  auto it = state_->partial.find(tid);
  if (it == state_->partial.end()) return err(SinkError{"transferencia desconocida"});
  State::Partial p = std::move(it->second);
  state_->partial.erase(it);
  if (p.data.size() != p.size) return false;
  const Sha256 got = sha256_of(p.data);
  if (!constant_time_equal(got, sha256)) return false;
  state_->received.push_back(Received{std::move(p.name), std::move(p.data)});
  return true;
}

Result<Deferred<bool>, SinkError> MemoryFileStore::finish_deferred(const Tid& tid, const Sha256& sha256) {
  if (state_->defer) return Deferred<bool>::pending();
  VARKO_TRY(bool ok, finish(tid, sha256));
  return Deferred<bool>::now(ok);
}

void MemoryFileStore::abort(const Tid& tid) noexcept {
  state_->aborted.push_back(tid);
  state_->partial.erase(tid);
}

Result<Bytes, SinkError> MemoryFileStore::read(const Tid&, std::uint64_t, std::size_t) {
  return err(SinkError{"este almacén sólo recibe archivos"});
}

Result<Sha256, SinkError> MemoryFileStore::sha256(const Tid&) {
  return err(SinkError{"este almacén sólo recibe archivos"});
}

}  // namespace varko::peer
