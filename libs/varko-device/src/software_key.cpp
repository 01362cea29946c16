#include "varko/device/software_key.hpp"

#include <gmp.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "io_error.hpp"
#include "varko/base/files.hpp"
#include "varko/base/random.hpp"
#include "varko/device/fsutil.hpp"
#include "varko/proto/cose.hpp"

namespace varko::device {
namespace {

constexpr std::size_t kScalarSize = 32;
constexpr std::array<std::uint8_t, 4> kMagic = {'v', 'k', 'd', 'k'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kFileSize = kMagic.size() + 1 + kScalarSize;  // 37

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, kScalarSize> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51,
};

// DER SubjectPublicKeyInfo of a P-256 key up to its uncompressed point.
constexpr std::array<std::uint8_t, 26> kSpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00,
};

// 1 <= d < n, in time that does not depend on the value.
bool valid_scalar(std::span<const std::uint8_t> d) {
  if (d.size() != kScalarSize) return false;
  unsigned borrow = 0;
  unsigned any = 0;
  for (std::size_t i = kScalarSize; i-- > 0;) {
    unsigned diff = static_cast<unsigned>(d[i]) - kOrder[i] - borrow;
    borrow = (diff >> 8) & 1u;
    any |= d[i];
  }
  return borrow == 1 && any != 0;  // d - n went below zero: d < n
}

// The public point d*G of a valid scalar, as 04 || X || Y. Every copy of the
// scalar that this makes is wiped.
Bytes public_point(std::span<const std::uint8_t> d) {
  const ecc_curve* curve = nettle_get_secp_256r1();
  constexpr std::size_t kLimbs = (kScalarSize + sizeof(mp_limb_t) - 1) / sizeof(mp_limb_t);
  std::array<mp_limb_t, kLimbs> limbs{};
  for (std::size_t k = 0; k < kScalarSize; ++k) {
    limbs[k / sizeof(mp_limb_t)] |= static_cast<mp_limb_t>(d[kScalarSize - 1 - k]) << (8 * (k % sizeof(mp_limb_t)));
  }
  mpz_t view;  // read-only view over `limbs`, owns nothing
  mpz_roinit_n(view, limbs.data(), static_cast<mp_size_t>(kLimbs));

  ecc_scalar scalar;
  ecc_scalar_init(&scalar, curve);
  ecc_scalar_set(&scalar, view);
  wipe(limbs.data(), sizeof(limbs));

  ecc_point point;
  ecc_point_init(&point, curve);
  ecc_point_mul_g(&point, &scalar);
  wipe(scalar.p, static_cast<std::size_t>(ecc_size(curve)) * sizeof(mp_limb_t));
  ecc_scalar_clear(&scalar);

  mpz_t x, y;
  mpz_init(x);
  mpz_init(y);
  ecc_point_get(&point, x, y);
  Bytes out(65);
  out[0] = 0x04;
  nettle_mpz_get_str_256(32, out.data() + 1, x);
  nettle_mpz_get_str_256(32, out.data() + 33, y);
  mpz_clear(x);
  mpz_clear(y);
  ecc_point_clear(&point);
  return out;
}

// Copies a big-endian number of at most 32 significant bytes into `out`,
// right-aligned. False when it does not fit.
bool put_fixed(const gnutls_datum_t& v, std::uint8_t* out) {
  std::size_t skip = 0;
  while (skip < v.size && v.data[skip] == 0) ++skip;
  std::size_t n = v.size - skip;
  if (n > kScalarSize) return false;
  std::fill(out, out + kScalarSize - n, 0);
  std::copy(v.data + skip, v.data + v.size, out + kScalarSize - n);
  return true;
}

gnutls_datum_t datum(std::span<const std::uint8_t> b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

}  // namespace

Result<SoftwareKey, Error> SoftwareKey::from_signing_key(const SecretBytes& scalar) {
  if (!valid_scalar(scalar.bytes())) return err(Error::invalid_argument("escalar P-256 fuera de rango"));
  SoftwareKey key;
  key.scalar_ = scalar.clone();
  key.point_ = public_point(scalar.bytes());
  key.spki_der_.assign(kSpkiPrefix.begin(), kSpkiPrefix.end());
  key.spki_der_.insert(key.spki_der_.end(), key.point_.begin(), key.point_.end());
  key.dev_id_ = proto::cose::dev_id(key.spki_der_);
  return key;
}

Result<SoftwareKey, Error> SoftwareKey::generate() {
  auto scalar = SecretBytes::zeroed(kScalarSize);
  for (;;) {
    if (!random_bytes(scalar.mutable_bytes())) return err(Error::of(Error::Kind::NoEntropy));
    if (valid_scalar(scalar.bytes())) return from_signing_key(scalar);
  }
}

SecretBytes SoftwareKey::file_image() const {
  auto image = SecretBytes::zeroed(kFileSize);
  auto out = image.mutable_bytes();
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[kMagic.size()] = kVersion;
  std::copy(scalar_.bytes().begin(), scalar_.bytes().end(), out.begin() + kMagic.size() + 1);
  return image;
}

Result<SoftwareKey, Error> SoftwareKey::load(const std::filesystem::path& path) {
  // One open without following a link; every check is made on that
  // descriptor. A larger limit than the file's size keeps the permission
  // check ahead of the size check.
  constexpr std::uint64_t kReadLimit = 4096;
  fs::FileInfo info;
  auto read = fs::read_secret_file(path, kReadLimit, &info);
  if (!read) {
    switch (read.error().kind) {
      case fs::FileError::Kind::NotRegular:
      case fs::FileError::Kind::TooLarge: return err(Error::of(Error::Kind::InvalidKeyFile));
      default: return err(io_error(read.error()));
    }
  }
  const SecretBytes& image = *read;  // wiped when it goes out of scope
  if ((info.mode & 077) != 0) {
    Error e = Error::of(Error::Kind::InsecureKeyFile);
    e.mode = info.mode & 0777;
    return err(std::move(e));
  }
  auto bytes = image.bytes();
  if (bytes.size() != kFileSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin()) ||
      bytes[kMagic.size()] != kVersion) {
    return err(Error::of(Error::Kind::InvalidKeyFile));
  }
  SecretBytes scalar(bytes.subspan(kMagic.size() + 1));
  if (!valid_scalar(scalar.bytes())) return err(Error::of(Error::Kind::InvalidKeyFile));
  return from_signing_key(scalar);
}

Result<SoftwareKey, Error> SoftwareKey::create(const std::filesystem::path& path) {
  VARKO_TRY(SoftwareKey key, generate());
  SecretBytes image = key.file_image();
  VARKO_TRY_VOID(fsutil::write_new_private(path, image.bytes()));
  return key;
}

Result<SoftwareKey, Error> SoftwareKey::load_or_create(const std::filesystem::path& path) {
  auto loaded = load(path);
  if (loaded) return loaded;
  const Error& e = loaded.error();
  if (e.kind != Error::Kind::Io || !e.not_found) return loaded;
  auto created = create(path);
  if (!created && created.error().kind == Error::Kind::KeyExists) {
    // Another process published its key meanwhile: that one is the key.
    return load(path);
  }
  return created;
}

Result<Signature, Error> SoftwareKey::sign_p256_sha256(std::span<const std::uint8_t> message) const {
  const Error failed = Error::of(Error::Kind::SignFailed);
  gnutls_privkey_t key = nullptr;
  if (gnutls_privkey_init(&key) < 0) return err(failed);
  struct KeyGuard {
    gnutls_privkey_t k;
    ~KeyGuard() { gnutls_privkey_deinit(k); }
  } key_guard{key};

  std::span<const std::uint8_t> point(point_);
  gnutls_datum_t x = datum(point.subspan(1, 32));
  gnutls_datum_t y = datum(point.subspan(33, 32));
  gnutls_datum_t k = datum(scalar_.bytes());
  if (gnutls_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_SECP256R1, &x, &y, &k) < 0) return err(failed);

  // Deterministic nonces (RFC 6979): the same message always gives the same
  // signature, and signing needs no random source.
  gnutls_datum_t data = datum(message);
  gnutls_datum_t der{};
  if (gnutls_privkey_sign_data2(key, GNUTLS_SIGN_ECDSA_SHA256, GNUTLS_PRIVKEY_FLAG_REPRODUCIBLE, &data, &der) < 0) {
    return err(failed);
  }
  gnutls_datum_t r{};
  gnutls_datum_t s{};
  int rc = gnutls_decode_rs_value(&der, &r, &s);
  gnutls_free(der.data);
  Signature sig{};
  bool ok = rc >= 0 && put_fixed(r, sig.data()) && put_fixed(s, sig.data() + 32);
  gnutls_free(r.data);
  gnutls_free(s.data);
  if (!ok) return err(failed);
  return sig;
}

Result<DeviceKeyHandle, Error> open_device_key(const std::filesystem::path& folder) {
  VARKO_TRY(SoftwareKey key, SoftwareKey::load_or_create(folder / kKeyFileName));
  return DeviceKeyHandle(std::make_shared<const SoftwareKey>(std::move(key)));
}

}  // namespace varko::device
