#include "../src/packet_sealer.hpp"

#include <array>
#include <cstring>
#include <optional>

#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "varko/rt/clock.hpp"
#include "varko/rt/runtime.hpp"
#include "varko/transport/memory_link.hpp"

namespace varko::transport {
namespace {

// A short-header packet: flags (2-byte packet number), 8 bytes of
// connection ID, the packet number; then the payload and the AEAD tag.
constexpr std::size_t kHeader = 1 + 8 + 2;
constexpr std::size_t kPayload = 100;
constexpr std::size_t kTag = 16;

// AES-128-GCM and its header protection, as ngtcp2 hands them to the
// callbacks: one context to seal, one to open.
struct Keys {
  ngtcp2_crypto_aead aead{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_GCM), kTag};
  ngtcp2_crypto_aead_ctx seal{};
  ngtcp2_crypto_aead_ctx open{};
  ngtcp2_crypto_cipher hp{reinterpret_cast<void*>(GNUTLS_CIPHER_AES_128_CBC)};
  ngtcp2_crypto_cipher_ctx hp_ctx{};
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 16> hp_key{};

  Keys() {
    key.fill(3);
    hp_key.fill(9);
    EXPECT_EQ(ngtcp2_crypto_aead_ctx_encrypt_init(&seal, &aead, key.data(), 12), 0);
    EXPECT_EQ(ngtcp2_crypto_aead_ctx_decrypt_init(&open, &aead, key.data(), 12), 0);
    gnutls_datum_t k{hp_key.data(), static_cast<unsigned>(hp_key.size())};
    gnutls_cipher_hd_t h = nullptr;
    EXPECT_EQ(gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &k, nullptr), 0);
    hp_ctx.native_handle = h;
  }
  ~Keys() {
    drop_seal();
    ngtcp2_crypto_aead_ctx_free(&open);
    gnutls_cipher_deinit(static_cast<gnutls_cipher_hd_t>(hp_ctx.native_handle));
  }
  void drop_seal() {
    if (seal.native_handle) ngtcp2_crypto_aead_ctx_free(&seal);
    seal.native_handle = nullptr;
  }
  Keys(const Keys&) = delete;
};

std::array<std::uint8_t, 12> nonce_of(std::uint16_t number) {
  std::array<std::uint8_t, 12> n{};
  n[10] = static_cast<std::uint8_t>(number >> 8);
  n[11] = static_cast<std::uint8_t>(number);
  return n;
}

class PacketSealerTest : public ::testing::Test {
 protected:
  rt::Runtime rt{3, 1};
  std::pair<DatagramPathHandle, DatagramPathHandle> link = MemoryLink::pair(LinkConditions{}, rt::system_clock());
  std::shared_ptr<DatagramSocket> socket = DatagramSocket::create(rt.executor(), link.first, nullptr, rt::system_clock());
  std::shared_ptr<PacketSealer> sealer = std::make_shared<PacketSealer>(rt.executor(), socket);
  Keys keys;

  // Writes packet `number` in the clear at `p` and calls ngtcp2's encrypt
  // and header-protection callbacks on it, applying the mask as ngtcp2 does,
  // while a round writes.
  void write_at(std::uint8_t* p, std::uint16_t number) {
    p[0] = 0x41;  // short header, 2-byte packet number
    std::memset(p + 1, 0xcc, 8);
    p[9] = static_cast<std::uint8_t>(number >> 8);
    p[10] = static_cast<std::uint8_t>(number);
    for (std::size_t i = 0; i < kPayload; ++i) p[kHeader + i] = static_cast<std::uint8_t>(number + i);
    PacketSealer::Deferring deferring(*sealer);
    const auto nonce = nonce_of(number);
    EXPECT_EQ(PacketSealer::encrypt(p + kHeader, &keys.aead, &keys.seal, p + kHeader, kPayload, nonce.data(),
                                    nonce.size(), p, kHeader),
              0);
    std::array<std::uint8_t, NGTCP2_HP_SAMPLELEN> mask{};
    mask.fill(0xff);
    EXPECT_EQ(PacketSealer::hp_mask(mask.data(), &keys.hp, &keys.hp_ctx, p + kHeader - 2 + 4), 0);
    p[0] ^= mask[0] & 0x1f;
    p[9] ^= mask[1];
    p[10] ^= mask[2];
  }
  // A packet of the round, in the sealer's slot; true when the batch is full.
  bool write_packet(std::uint16_t number) {
    write_at(sealer->slot(), number);
    return sealer->commit(kHeader + kPayload + kTag);
  }

  // The next datagram at the far end, its header protection removed and
  // opened: the packet number, when it opened to what write_packet wrote.
  std::optional<std::uint16_t> open_next() {
    std::array<std::uint8_t, kReceiveBufferSize> buf{};
    auto n = rt.block_on(link.second->receive(buf));
    if (!n || *n != kHeader + kPayload + kTag) return std::nullopt;
    std::array<std::uint8_t, NGTCP2_HP_SAMPLELEN> mask{};
    if (ngtcp2_crypto_hp_mask(mask.data(), &keys.hp, &keys.hp_ctx, buf.data() + kHeader - 2 + 4) != 0) {
      return std::nullopt;
    }
    buf[0] ^= mask[0] & 0x1f;
    buf[9] ^= mask[1];
    buf[10] ^= mask[2];
    if (buf[0] != 0x41) return std::nullopt;
    const auto number = static_cast<std::uint16_t>((buf[9] << 8) | buf[10]);
    const auto nonce = nonce_of(number);
    std::array<std::uint8_t, kPayload> plain{};
    if (ngtcp2_crypto_decrypt(plain.data(), &keys.aead, &keys.open, buf.data() + kHeader, kPayload + kTag,
                              nonce.data(), nonce.size(), buf.data(), kHeader) != 0) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < kPayload; ++i) {
      if (plain[i] != static_cast<std::uint8_t>(number + i)) return std::nullopt;
    }
    return number;
  }
};

// Full batches go to the worker while the writer goes on, and the last one
// is sealed by the writer; every packet opens at the far end, in the order
// it was written.
TEST_F(PacketSealerTest, SealsEveryPacketAndSendsThemInOrder) {
  constexpr std::uint16_t kPackets = 40 * PacketSealer::kBatch + 5;
  for (std::uint16_t i = 0; i < kPackets; ++i) {
    if (write_packet(i) && !sealer->queue(true)) sealer->seal(true);
  }
  sealer->queue(false);
  sealer->seal(true);
  for (std::uint16_t i = 0; i < kPackets; ++i) ASSERT_EQ(open_next(), i);
}

// ngtcp2 lets a key go in the middle of a round (the Initial keys once the
// first Handshake packet is written): the packets noted with it, the
// round's own unsent batch too, are sealed first.
TEST_F(PacketSealerTest, PacketsNotedWithAKeyAreSealedBeforeItGoes) {
  for (std::uint16_t i = 0; i < 3; ++i) write_packet(i);
  sealer->seal_before_key_goes();
  keys.drop_seal();
  sealer->queue(false);
  sealer->seal(true);
  for (std::uint16_t i = 0; i < 3; ++i) ASSERT_EQ(open_next(), i);
}

// A packet written anywhere but the round's slot (which ngtcp2 does not do)
// is sealed at once, after what is queued: it never goes out in the clear.
TEST_F(PacketSealerTest, APacketOutsideTheSlotIsSealedAtOnce) {
  for (std::uint16_t i = 0; i < PacketSealer::kBatch; ++i) write_packet(i);
  sealer->queue(true);
  std::array<std::uint8_t, kHeader + kPayload + kTag> elsewhere{};
  write_at(elsewhere.data(), PacketSealer::kBatch);
  sealer->send_after_queued(elsewhere);
  for (std::uint16_t i = 0; i <= PacketSealer::kBatch; ++i) ASSERT_EQ(open_next(), i);
}

// What was noted for a packet the round did not complete is forgotten: when
// the round says so, and when ngtcp2 writes the slot again from where that
// packet began (a call that failed after writing it). Sealed as well, it
// would be encrypted twice.
TEST_F(PacketSealerTest, APacketWrittenOverIsSealedOnce) {
  auto note_unfinished = [&](std::uint16_t number) {
    std::uint8_t* p = sealer->slot();
    PacketSealer::Deferring deferring(*sealer);
    const auto nonce = nonce_of(number);
    ASSERT_EQ(PacketSealer::encrypt(p + kHeader, &keys.aead, &keys.seal, p + kHeader, kPayload, nonce.data(),
                                    nonce.size(), p, kHeader),
              0);
  };
  write_packet(0);
  note_unfinished(7);
  sealer->discard_uncommitted();
  write_packet(1);
  note_unfinished(8);
  write_packet(2);
  sealer->queue(false);
  sealer->seal(true);
  for (std::uint16_t i = 0; i < 3; ++i) EXPECT_EQ(open_next(), i);
}

}  // namespace
}  // namespace varko::transport
