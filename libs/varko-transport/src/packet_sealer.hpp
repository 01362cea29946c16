// Packets of a write round, sealed (AEAD, then header protection) and handed
// to the socket off the connection's lock, in the order they were written.
//
// While a round writes, ngtcp2's encrypt and header-protection callbacks only
// note what is to be done (the packet is left in the clear, its header mask
// at zero); the sealing happens when the batch is sealed. A full batch in the
// middle of a round goes to a worker on the runtime's pool, so that the next
// packets are written while the last ones are encrypted and sent: the
// connection's own work per packet is then ngtcp2's framing, not the cipher
// and the system call.
//
// One thread at a time seals and sends (under seal_mu_), batch after batch in
// order, so that the cipher handles, which are not safe to share, are used by
// one thread at a time and datagrams leave in the order they were written.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "varko/rt/runtime.hpp"
#include "varko/transport/datagram_socket.hpp"

namespace varko::transport {

class PacketSealer : public std::enable_shared_from_this<PacketSealer> {
 public:
  // Packets per batch, and batches queued at most before a round seals one
  // itself. The packets of a round go to the socket kBatch at a time, not all
  // at its end: the peer reads and acknowledges the first ones while the rest
  // are written. Handed over 64 at a time, a round and the peer's reading of
  // it ran one after the other and the round trip grew with the window;
  // ngtcp2 0.12's CUBIC stops growing the window at about 2.89 times the
  // delivery rate times the smallest round trip, so on a fast path it
  // stopped early.
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kMaxQueued = 4;

  // `pool`: where the worker runs, in parallel with the connection's strand.
  PacketSealer(rt::Executor pool, std::shared_ptr<DatagramSocket> socket);

  // Where the next packet of the round is written (kReceiveBufferSize bytes).
  std::uint8_t* slot();
  // The packet in the slot is complete; true when the batch is now full.
  bool commit(std::size_t size);
  // Forgets what the callbacks noted for a packet that was not completed.
  void discard_uncommitted();
  bool empty() const { return !current_ || current_->count == 0; }

  // Queues the current batch. `to_worker`: a worker seals it while the round
  // goes on; false when no batch is free to write the next packets into, and
  // the caller must seal() (with its lock let go) before it writes more.
  bool queue(bool to_worker);
  // Seals and sends what is queued, on this thread. `wait`: for a thread
  // already at it; else that thread sends it.
  void seal(bool wait);
  // Sends `packet` (already sealed) after everything queued.
  void send_after_queued(ByteView packet);
  // Seals every packet noted so far, the round's current ones too, before
  // ngtcp2 lets a cipher context go: it does so in the middle of a write
  // (the Initial keys once the first Handshake packet is written) as well.
  void seal_before_key_goes();

  // Set on this thread while a round's ngtcp2 call writes: the encrypt and
  // header-protection callbacks defer to it.
  class Deferring {
   public:
    explicit Deferring(PacketSealer& s);
    ~Deferring();
    Deferring(const Deferring&) = delete;
    Deferring& operator=(const Deferring&) = delete;

   private:
    PacketSealer* previous_;
  };
  // ngtcp2's encrypt and hp_mask callbacks.
  static int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);
  static int hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                     const std::uint8_t* sample);

 private:
  // What sealing one packet takes: the cipher handles (by value: ngtcp2's
  // own structures may be on its stack), the nonce, and where the packet is.
  struct Job {
    ngtcp2_crypto_aead aead;
    ngtcp2_crypto_aead_ctx aead_ctx;
    ngtcp2_crypto_cipher hp;
    ngtcp2_crypto_cipher_ctx hp_ctx;
    std::array<std::uint8_t, 16> nonce;
    std::uint8_t nonce_len;
    bool has_hp;
    std::uint32_t packet;    // offset of the packet's first byte in the batch
    std::uint32_t header;    // header length (the associated data)
    std::uint32_t payload;   // plaintext length
  };
  struct Batch {
    Bytes data = Bytes(kBatch * kReceiveBufferSize);
    std::array<ByteView, kBatch> views{};
    std::size_t count = 0;
    std::vector<Job> jobs;
    std::size_t committed_jobs = 0;
    bool failed = false;  // a packet could not be sealed: none is sent
  };

  // With queue_mu_ held: a free batch, or a new one while fewer than
  // kMaxQueued + 1 exist (`past_limit`: whatever their number).
  std::unique_ptr<Batch> take_batch(bool past_limit);
  bool defer_encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);
  bool defer_hp(const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx, const std::uint8_t* sample);
  // With seal_mu_ held: seals and sends every queued batch.
  void seal_queued();
  // Seals the batch's noted packets and forgets the notes.
  static void seal_batch(Batch& b);
  void wake_worker();

  rt::Executor pool_;
  std::shared_ptr<DatagramSocket> socket_;
  // The batch the round writes into; only the round touches it.
  std::unique_ptr<Batch> current_;
  std::mutex seal_mu_;
  std::mutex queue_mu_;
  std::deque<std::unique_ptr<Batch>> queued_;  // queue_mu_
  std::vector<std::unique_ptr<Batch>> free_;   // queue_mu_
  std::size_t batches_ = 0;                    // queue_mu_: made so far
  std::atomic<bool> worker_posted_{false};
};

}  // namespace varko::transport
