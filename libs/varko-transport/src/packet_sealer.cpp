#include "packet_sealer.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto.h>

namespace varko::transport {

namespace {

// The sealer whose round is writing on this thread, if any.
thread_local PacketSealer* t_deferring = nullptr;

constexpr std::uint8_t kLongHeaderForm = 0x80;

}  // namespace

PacketSealer::PacketSealer(rt::Executor pool, std::shared_ptr<DatagramSocket> socket)
    : pool_(std::move(pool)), socket_(std::move(socket)) {}

PacketSealer::Deferring::Deferring(PacketSealer& s) : previous_(std::exchange(t_deferring, &s)) {}

PacketSealer::Deferring::~Deferring() { t_deferring = previous_; }

std::unique_ptr<PacketSealer::Batch> PacketSealer::take_batch(bool past_limit) {
  if (!free_.empty()) {
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  if (!past_limit && batches_ >= kMaxQueued + 1) return nullptr;
  ++batches_;
  return std::make_unique<Batch>();
}

std::uint8_t* PacketSealer::slot() {
  if (!current_) {
    std::lock_guard lock(queue_mu_);
    // Past the limit only when the caller did not seal after queue() said so.
    current_ = take_batch(true);
  }
  return current_->data.data() + current_->count * kReceiveBufferSize;
}

bool PacketSealer::commit(std::size_t size) {
  Batch& b = *current_;
  const std::size_t begin = b.count * kReceiveBufferSize;
  while (b.jobs.size() > b.committed_jobs && b.jobs.back().packet >= begin + size) b.jobs.pop_back();
  b.views[b.count] = ByteView(b.data.data() + begin, size);
  b.committed_jobs = b.jobs.size();
  return ++b.count == kBatch;
}

void PacketSealer::discard_uncommitted() {
  if (current_) current_->jobs.resize(current_->committed_jobs);
}

bool PacketSealer::queue(bool to_worker) {
  if (empty()) return true;
  // Noted for a packet the round did not complete: not sealed.
  discard_uncommitted();
  bool next_ready = false;
  {
    std::lock_guard lock(queue_mu_);
    queued_.push_back(std::move(current_));
    current_ = take_batch(false);
    next_ready = current_ != nullptr;
  }
  if (to_worker && next_ready) wake_worker();
  return next_ready;
}

void PacketSealer::wake_worker() {
  if (worker_posted_.exchange(true, std::memory_order_acq_rel)) return;
  boost::asio::post(pool_, [self = shared_from_this()] {
    self->worker_posted_.store(false, std::memory_order_release);
    self->seal(false);
  });
}

void PacketSealer::seal(bool wait) {
  for (;;) {
    {
      std::unique_lock lock(seal_mu_, std::defer_lock);
      if (wait) {
        lock.lock();
      } else if (!lock.try_lock()) {
        // The thread at it looks at the queue again once it lets go.
        return;
      }
      seal_queued();
    }
    // Queued after this thread last looked, while it still held seal_mu_:
    // whoever queued it may have found the lock taken and left it to us.
    std::lock_guard lock(queue_mu_);
    if (queued_.empty()) return;
    wait = false;
  }
}

void PacketSealer::send_after_queued(ByteView packet) {
  {
    std::lock_guard lock(seal_mu_);
    seal_queued();
    socket_->send_now(std::span<const ByteView>(&packet, 1));
  }
  seal(false);
}

void PacketSealer::seal_queued() {
  for (;;) {
    std::unique_ptr<Batch> b;
    {
      std::lock_guard lock(queue_mu_);
      if (queued_.empty()) return;
      b = std::move(queued_.front());
      queued_.pop_front();
    }
    seal_batch(*b);
    // A packet that cannot be sealed is not sent: the peer could not read
    // it, and QUIC's loss recovery sends its frames again.
    if (!b->failed) socket_->send_now(std::span<const ByteView>(b->views.data(), b->count));
    b->count = 0;
    b->failed = false;
    std::lock_guard lock(queue_mu_);
    free_.push_back(std::move(b));
  }
}

void PacketSealer::seal_before_key_goes() {
  seal(true);
  // The round's own batch is this thread's: the caller holds the
  // connection's lock, and nothing is queued until it lets it go.
  if (current_) seal_batch(*current_);
}

void PacketSealer::seal_batch(Batch& b) {
  for (const Job& j : b.jobs) {
    if (b.failed) break;
    std::uint8_t* packet = b.data.data() + j.packet;
    std::uint8_t* payload = packet + j.header;
    if (ngtcp2_crypto_encrypt(payload, &j.aead, &j.aead_ctx, payload, j.payload, j.nonce.data(), j.nonce_len, packet,
                              j.header) != 0) {
      b.failed = true;
      break;
    }
    if (!j.has_hp) continue;
    // Header protection as QUIC defines it: a mask from 16 bytes of
    // ciphertext 4 bytes past the packet number's start, over the first
    // byte's low bits and the packet number.
    const std::size_t pn_len = (packet[0] & 0x03u) + 1;
    const std::size_t pn_offset = j.header - pn_len;
    std::array<std::uint8_t, NGTCP2_HP_SAMPLELEN> mask{};
    if (ngtcp2_crypto_hp_mask(mask.data(), &j.hp, &j.hp_ctx, packet + pn_offset + 4) != 0) {
      b.failed = true;
      break;
    }
    packet[0] ^= mask[0] & ((packet[0] & kLongHeaderForm) ? 0x0fu : 0x1fu);
    for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[i + 1];
  }
  b.jobs.clear();
  b.committed_jobs = 0;
}

bool PacketSealer::defer_encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                                 const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* plaintext,
                                 std::size_t plaintextlen, const std::uint8_t* nonce, std::size_t noncelen,
                                 const std::uint8_t* aad, std::size_t aadlen) {
  // Only a packet written in place in the round's slot, its header right
  // before its payload, is sealed later.
  if (!current_ || dest != plaintext || aad + aadlen != plaintext || noncelen > 16 || aadlen < 1) return false;
  const std::uint8_t* slot_begin = current_->data.data() + current_->count * kReceiveBufferSize;
  if (aad < slot_begin || plaintext + plaintextlen + aead->max_overhead > slot_begin + kReceiveBufferSize) return false;
  // The packet number's length sits in the header's first byte, and the
  // sample must lie within the sealed packet.
  const std::size_t pn_len = (aad[0] & 0x03u) + 1;
  if (aadlen < pn_len + 1 || aadlen - pn_len + 4 + NGTCP2_HP_SAMPLELEN > aadlen + plaintextlen + aead->max_overhead) {
    return false;
  }
  // A packet written where an earlier one of the datagram began: ngtcp2
  // gave that datagram up (a call that failed after writing it), and what
  // was noted for it is void.
  const auto packet = static_cast<std::uint32_t>(aad - current_->data.data());
  auto& jobs = current_->jobs;
  while (jobs.size() > current_->committed_jobs && jobs.back().packet >= packet) jobs.pop_back();
  Job j{};
  j.aead = *aead;
  j.aead_ctx = *aead_ctx;
  std::memcpy(j.nonce.data(), nonce, noncelen);
  j.nonce_len = static_cast<std::uint8_t>(noncelen);
  j.packet = packet;
  j.header = static_cast<std::uint32_t>(aadlen);
  j.payload = static_cast<std::uint32_t>(plaintextlen);
  jobs.push_back(j);
  return true;
}

bool PacketSealer::defer_hp(const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                            const std::uint8_t* sample) {
  if (!current_ || current_->jobs.size() <= current_->committed_jobs) return false;
  Job& j = current_->jobs.back();
  // Only the mask of the packet just encrypted, from its own sample.
  const std::uint8_t* packet = current_->data.data() + j.packet;
  const std::size_t pn_len = (packet[0] & 0x03u) + 1;
  if (j.has_hp || sample != packet + j.header - pn_len + 4) return false;
  j.hp = *hp;
  j.hp_ctx = *hp_ctx;
  j.has_hp = true;
  return true;
}

int PacketSealer::encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                          const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                          std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  if (PacketSealer* s = t_deferring) {
    if (s->defer_encrypt(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen)) return 0;
    // Sealed now, after what is queued: the cipher handle is then this
    // thread's alone.
    s->seal(true);
  }
  return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
}

int PacketSealer::hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                          const std::uint8_t* sample) {
  if (PacketSealer* s = t_deferring) {
    if (s->defer_hp(hp, hp_ctx, sample)) {
      // No mask now: the header is masked once the packet is sealed.
      std::memset(dest, 0, NGTCP2_HP_SAMPLELEN);
      return 0;
    }
    s->seal(true);
  }
  return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
}

}  // namespace varko::transport
