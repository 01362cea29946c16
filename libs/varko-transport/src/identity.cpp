#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gmp.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include "tls.hpp"

namespace varko::transport {

namespace {

// Fixed strings every device uses: 21 characters and a zero byte as the proof
// context, 13 characters as the exporter label.
constexpr char kProofContext[22] = "varko peer proof v001";
static_assert(sizeof(kProofContext) == 22 && kProofContext[21] == '\0');
constexpr std::string_view kExporterLabel = "EXPORTER-vk01";
static_assert(kExporterLabel.size() == 13);

constexpr time_t kNotBefore = 157766400;     // 1975-01-01T00:00:00Z
constexpr time_t kNotAfter = 67090118400;    // 4096-01-01T00:00:00Z

using Scalar = std::array<std::uint8_t, 32>;
// The order n of the P-256 group.
constexpr Scalar kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                           0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

Scalar sub(const Scalar& a, const Scalar& b) {  // a - b, a >= b
  Scalar out{};
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int v = int(a[i]) - int(b[i]) - borrow;
    borrow = v < 0;
    out[i] = std::uint8_t(v + (borrow ? 256 : 0));
  }
  return out;
}

bool in_range(const Scalar& x) {  // 1 <= x <= n - 1
  return std::any_of(x.begin(), x.end(), [](std::uint8_t b) { return b != 0; }) && x < kOrder;
}

// s > n/2, compared as s > n - s.
bool is_high(const Scalar& s) { return s > sub(kOrder, s); }

TransportError device_key_error(std::string_view detail) {
  return TransportError::of(TransportError::Kind::DeviceKey, detail);
}
TransportError certificate_error(std::string_view detail) {
  return TransportError::of(TransportError::Kind::Certificate, detail);
}

struct Datum {
  gnutls_datum_t d{nullptr, 0};
  Datum() = default;
  ~Datum() { gnutls_free(d.data); }
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
};

gnutls_datum_t view(ByteView b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// One DER element: its tag, where its contents start and how long it is.
struct Tlv {
  std::uint8_t tag = 0;
  std::size_t header = 0;
  std::size_t length = 0;
  std::size_t total() const { return header + length; }
};

std::optional<Tlv> read_tlv(ByteView in) {
  if (in.size() < 2) return std::nullopt;
  Tlv t;
  t.tag = in[0];
  std::size_t len = in[1];
  std::size_t pos = 2;
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    pos += n;
  }
  if (in.size() - pos < len) return std::nullopt;
  t.header = pos;
  t.length = len;
  return t;
}

// DER SEQUENCE of the INTEGERs r and s, as TLS and X.509 carry ECDSA.
Bytes der_signature(const device::Signature& rs) {
  auto integer = [](ByteView v) {
    std::size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    Bytes out{0x02};
    const bool pad = v[i] & 0x80;
    out.push_back(std::uint8_t(v.size() - i + (pad ? 1 : 0)));
    if (pad) out.push_back(0);
    out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return out;
  };
  Bytes r = integer(ByteView(rs.data(), 32));
  Bytes s = integer(ByteView(rs.data() + 32, 32));
  Bytes out{0x30, std::uint8_t(r.size() + s.size())};
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

struct PubKey {
  gnutls_pubkey_t key = nullptr;
  PubKey() { gnutls_pubkey_init(&key); }
  ~PubKey() { gnutls_pubkey_deinit(key); }
  PubKey(const PubKey&) = delete;
  PubKey& operator=(const PubKey&) = delete;
};

// Imports a P-256 SPKI; false for anything else.
bool import_p256(PubKey& pub, ByteView spki) {
  gnutls_datum_t d = view(spki);
  if (gnutls_pubkey_import(pub.key, &d, GNUTLS_X509_FMT_DER) < 0) return false;
  unsigned bits = 0;
  if (gnutls_pubkey_get_pk_algorithm(pub.key, &bits) != GNUTLS_PK_ECDSA) return false;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  if (gnutls_pubkey_export_ecc_raw2(pub.key, &curve, nullptr, nullptr, 0) < 0) return false;
  return curve == GNUTLS_ECC_CURVE_SECP256R1;
}

// The DER of a P-256 SubjectPublicKeyInfo up to its point, for a point in the
// compressed form: 0x02 or 0x03 followed by x (33 bytes).
constexpr std::uint8_t kCompressedSpkiHead[] = {0x30, 0x39, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x22, 0x00};

struct BigNum {
  BigNum() { mpz_init(v); }
  explicit BigNum(const char* hex) { mpz_init_set_str(v, hex, 16); }
  ~BigNum() { mpz_clear(v); }
  BigNum(const BigNum&) = delete;
  BigNum& operator=(const BigNum&) = delete;
  mpz_t v;
};

// A P-256 key whose point is compressed. GnuTLS does not read that form,
// though it names a point of the curve: x is below p and x³ − 3x + b is a
// square modulo p.
bool compressed_p256(ByteView spki) {
  constexpr std::size_t head = sizeof(kCompressedSpkiHead);
  if (spki.size() != head + 33 || !std::equal(spki.begin(), spki.begin() + head, kCompressedSpkiHead)) return false;
  if (spki[head] != 0x02 && spki[head] != 0x03) return false;
  const BigNum p("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  const BigNum b("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
  BigNum x;
  BigNum rhs;
  BigNum t;
  mpz_import(x.v, 32, 1, 1, 1, 0, spki.data() + head + 1);
  if (mpz_cmp(x.v, p.v) >= 0) return false;
  mpz_powm_ui(rhs.v, x.v, 3, p.v);
  mpz_mul_ui(t.v, x.v, 3);
  mpz_sub(rhs.v, rhs.v, t.v);
  mpz_add(rhs.v, rhs.v, b.v);
  mpz_mod(rhs.v, rhs.v, p.v);
  return mpz_legendre(rhs.v, p.v) == 1;
}

// --- the device key as GnuTLS's external signer ---

struct SignerContext {
  device::DeviceKeyHandle key;
  // The last signing failure of this thread, so that certificate generation
  // can report the device's own error instead of the generator's.
  static thread_local std::optional<TransportError> last_error;
};
thread_local std::optional<TransportError> SignerContext::last_error;

int sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned,
              const gnutls_datum_t* data, gnutls_datum_t* signature) {
  if (algo != GNUTLS_SIGN_ECDSA_SHA256 && algo != GNUTLS_SIGN_ECDSA_SECP256R1_SHA256) {
    return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  }
  auto* ctx = static_cast<SignerContext*>(userdata);
  auto sig = sign(*ctx->key, ByteView(data->data, data->size));
  if (!sig) {
    SignerContext::last_error = sig.error();
    return GNUTLS_E_PK_SIGN_FAILED;
  }
  const Bytes der = der_signature(*sig);
  signature->data = static_cast<unsigned char*>(gnutls_malloc(der.size()));
  if (!signature->data) return GNUTLS_E_MEMORY_ERROR;
  std::memcpy(signature->data, der.data(), der.size());
  signature->size = static_cast<unsigned>(der.size());
  return 0;
}

// GnuTLS hands an external ECDSA key only the digest of what it signs, while
// the device key signs whole messages. In TLS 1.3 the only thing signed is the
// CertificateVerify content (RFC 8446 section 4.4.3): 64 spaces, the context
// string, a zero byte and the transcript hash. The session records its
// transcript (transcript_hook), so the content is rebuilt here, checked
// against the digest GnuTLS asked for, and signed by the device key.
thread_local TlsBinding* signing_session = nullptr;

int sign_hash(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned, const gnutls_datum_t* hash,
              gnutls_datum_t* signature) {
  if ((algo != GNUTLS_SIGN_ECDSA_SHA256 && algo != GNUTLS_SIGN_ECDSA_SECP256R1_SHA256) || !signing_session ||
      hash->size != 32) {
    return GNUTLS_E_INVALID_REQUEST;
  }
  std::array<std::uint8_t, 32> transcript_hash{};
  const Bytes& t = signing_session->transcript;
  gnutls_hash_fast(GNUTLS_DIG_SHA256, t.data(), t.size(), transcript_hash.data());
  constexpr std::string_view kServerContext = "TLS 1.3, server CertificateVerify";
  constexpr std::string_view kClientContext = "TLS 1.3, client CertificateVerify";
  static_assert(kServerContext.size() == kClientContext.size());
  const std::string_view context = signing_session->server ? kServerContext : kClientContext;
  std::array<std::uint8_t, 64 + kServerContext.size() + 1 + 32> content{};
  std::memset(content.data(), 0x20, 64);
  std::memcpy(content.data() + 64, context.data(), context.size());
  content[64 + context.size()] = 0;
  std::memcpy(content.data() + 64 + context.size() + 1, transcript_hash.data(), transcript_hash.size());
  std::array<std::uint8_t, 32> expected{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, content.data(), content.size(), expected.data());
  if (!std::equal(expected.begin(), expected.end(), hash->data)) return GNUTLS_E_INVALID_REQUEST;
  gnutls_datum_t whole{content.data(), static_cast<unsigned>(content.size())};
  return sign_data(nullptr, GNUTLS_SIGN_ECDSA_SHA256, userdata, 0, &whole, signature);
}

int transcript_hook(gnutls_session_t session, unsigned htype, unsigned when, unsigned /*incoming*/,
                    const gnutls_datum_t* msg) {
  auto* binding = static_cast<TlsBinding*>(gnutls_session_get_ptr(session));
  if (!binding || binding->handshake_done) return 0;
  // GnuTLS signs right after it sent the Certificate, in the same call on the
  // same thread, with no hook in between: the session whose transcript grew
  // last on this thread is the one being signed for. sign_hash checks the
  // digest, so a wrong guess can only fail, never sign something else.
  signing_session = binding;
  if (when == GNUTLS_HOOK_PRE) return 0;
  const std::size_t n = msg ? msg->size : 0;
  binding->transcript.push_back(std::uint8_t(htype));
  binding->transcript.push_back(std::uint8_t(n >> 16));
  binding->transcript.push_back(std::uint8_t(n >> 8));
  binding->transcript.push_back(std::uint8_t(n));
  if (n > 0) binding->transcript.insert(binding->transcript.end(), msg->data, msg->data + n);
  return 0;
}

void deinit_signer(gnutls_privkey_t, void* userdata) { delete static_cast<SignerContext*>(userdata); }

int signer_info(gnutls_privkey_t, unsigned flags, void*) {
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_ECDSA;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
  if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_ECDSA_SECP256R1_SHA256;
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
    const auto algo = static_cast<gnutls_sign_algorithm_t>(GNUTLS_FLAGS_TO_SIGN_ALGO(flags));
    return algo == GNUTLS_SIGN_ECDSA_SECP256R1_SHA256 || algo == GNUTLS_SIGN_ECDSA_SHA256 ? 1 : 0;
  }
  return -1;
}

struct PrivKeyDeinit {
  void operator()(gnutls_privkey_t k) const { gnutls_privkey_deinit(k); }
};
using PrivKey = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivKeyDeinit>;

// A new key object (null when GnuTLS could not make one) and GnuTLS's result.
std::pair<PrivKey, int> new_privkey() {
  gnutls_privkey_t raw = nullptr;
  const int rc = gnutls_privkey_init(&raw);
  return {PrivKey(rc < 0 ? nullptr : raw), rc};
}

Result<PrivKey, TransportError> external_key(const device::DeviceKeyHandle& key) {
  auto [pkey, init] = new_privkey();
  if (init < 0) return err(TransportError::of(TransportError::Kind::Tls, gnutls_strerror(init)));
  auto ctx = std::make_unique<SignerContext>(SignerContext{key});
  const int rc = gnutls_privkey_import_ext4(pkey.get(), ctx.get(), sign_data, sign_hash, nullptr, deinit_signer,
                                            signer_info, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE);
  if (rc < 0) return err(TransportError::of(TransportError::Kind::Tls, gnutls_strerror(rc)));
  (void)ctx.release();  // the key deinitialises it from now on
  return std::move(pkey);
}

// A certificate and its key as GnuTLS imported them, until credentials take
// them over.
struct Pcert {
  gnutls_pcert_st st{};
  bool held = false;
  Pcert() = default;
  ~Pcert() {
    if (held) gnutls_pcert_deinit(&st);
  }
  Pcert(const Pcert&) = delete;
  Pcert& operator=(const Pcert&) = delete;
};

struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  Crt() { gnutls_x509_crt_init(&crt); }
  ~Crt() { gnutls_x509_crt_deinit(crt); }
  Crt(const Crt&) = delete;
  Crt& operator=(const Crt&) = delete;
};

void append_der_length(Bytes& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(std::uint8_t(len));
    return;
  }
  std::array<std::uint8_t, 4> be{};
  int n = 0;
  for (std::size_t v = len; v != 0; v >>= 8) be[3 - n++] = std::uint8_t(v & 0xFF);
  out.push_back(std::uint8_t(0x80 | n));
  out.insert(out.end(), be.end() - n, be.end());
}

// The certificate is laid out by GnuTLS with a throwaway key and then signed
// again by the device key: GnuTLS hands external keys only digests when it
// signs certificates, and the device key signs whole messages.
Result<Bytes, TransportError> generate_certificate(const device::DeviceKeyHandle& key, const Fingerprint& fp) {
  auto fail = [](int rc) { return err(certificate_error(gnutls_strerror(rc))); };
  PubKey pub;
  if (!import_p256(pub, key->spki_der())) return err(device_key_error("el SPKI no es una clave P-256"));
  auto [scratch, rc] = new_privkey();
  if (rc < 0) return fail(rc);
  if ((rc = gnutls_privkey_generate(scratch.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                                    0)) < 0) {
    return fail(rc);
  }
  Crt c;
  const auto serial = certificate_serial(fp);
  const std::string_view san = kPeerServerName;
  if ((rc = gnutls_x509_crt_set_version(c.crt, 3)) < 0) return fail(rc);
  if ((rc = gnutls_x509_crt_set_serial(c.crt, serial.data(), serial.size())) < 0) return fail(rc);
  if ((rc = gnutls_x509_crt_set_dn_by_oid(c.crt, GNUTLS_OID_X520_COMMON_NAME, 0, "varko", 5)) < 0) return fail(rc);
  if ((rc = gnutls_x509_crt_set_activation_time(c.crt, kNotBefore)) < 0) return fail(rc);
  if ((rc = gnutls_x509_crt_set_expiration_time(c.crt, kNotAfter)) < 0) return fail(rc);
  if ((rc = gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_DNSNAME, san.data(),
                                                  static_cast<unsigned>(san.size()), GNUTLS_FSAN_SET)) < 0) {
    return fail(rc);
  }
  if ((rc = gnutls_x509_crt_set_pubkey(c.crt, pub.key)) < 0) return fail(rc);
  if ((rc = gnutls_x509_crt_privkey_sign(c.crt, c.crt, scratch.get(), GNUTLS_DIG_SHA256, 0)) < 0) return fail(rc);
  Datum draft;
  if ((rc = gnutls_x509_crt_export2(c.crt, GNUTLS_X509_FMT_DER, &draft.d)) < 0) return fail(rc);

  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature }
  const ByteView whole(draft.d.data, draft.d.size);
  auto outer = read_tlv(whole);
  if (!outer) return err(certificate_error("certificado ilegible"));
  ByteView body = whole.subspan(outer->header, outer->length);
  auto tbs = read_tlv(body);
  if (!tbs) return err(certificate_error("certificado ilegible"));
  auto alg = read_tlv(body.subspan(tbs->total()));
  if (!alg) return err(certificate_error("certificado ilegible"));
  const ByteView tbs_bytes = body.first(tbs->total());
  const ByteView alg_bytes = body.subspan(tbs->total(), alg->total());

  auto sig = sign(*key, tbs_bytes);
  if (!sig) {
    if (sig.error().kind == TransportError::Kind::Device) {
      return err(TransportError::from_device(device::Error::of(device::Error::Kind::SignFailed)));
    }
    return err(std::move(sig).error());
  }
  const Bytes der_sig = der_signature(*sig);
  Bytes content(tbs_bytes.begin(), tbs_bytes.end());
  content.insert(content.end(), alg_bytes.begin(), alg_bytes.end());
  content.push_back(0x03);  // BIT STRING, no unused bits
  append_der_length(content, der_sig.size() + 1);
  content.push_back(0x00);
  content.insert(content.end(), der_sig.begin(), der_sig.end());
  Bytes cert{0x30};
  append_der_length(cert, content.size());
  cert.insert(cert.end(), content.begin(), content.end());
  return cert;
}

}  // namespace

Fingerprint Fingerprint::of_spki(ByteView spki_der) {
  Fingerprint fp;
  gnutls_hash_fast(GNUTLS_DIG_SHA256, spki_der.data(), spki_der.size(), fp.bytes.data());
  return fp;
}

std::string Fingerprint::debug_text() const { return "sha256:" + hex_encode(bytes); }

std::array<std::uint8_t, 16> certificate_serial(const Fingerprint& fp) {
  std::array<std::uint8_t, 16> serial{};
  std::copy_n(fp.bytes.begin(), 16, serial.begin());
  serial[0] = std::uint8_t((serial[0] & 0x7E) | 0x01);
  return serial;
}

Result<Bytes, TransportError> spki_of(ByteView cert) {
  const auto unreadable = [] { return err(certificate_error("certificado ilegible")); };
  auto outer = read_tlv(cert);
  if (!outer || outer->tag != 0x30) return unreadable();
  if (outer->total() != cert.size()) return err(certificate_error("bytes sobrantes tras el certificado"));
  {
    Crt c;
    gnutls_datum_t d = view(cert);
    if (gnutls_x509_crt_import(c.crt, &d, GNUTLS_X509_FMT_DER) < 0) return unreadable();
  }
  ByteView body = cert.subspan(outer->header, outer->length);
  auto tbs = read_tlv(body);
  if (!tbs || tbs->tag != 0x30) return unreadable();
  ByteView fields = body.subspan(tbs->header, tbs->length);
  // [0] version (optional), serial, signature, issuer, validity, subject, SPKI.
  std::size_t index = 0;
  while (!fields.empty()) {
    auto f = read_tlv(fields);
    if (!f) return unreadable();
    if (!(index == 0 && f->tag == 0xA0)) {
      ++index;
      if (index == 6) {
        if (f->tag != 0x30) return unreadable();
        ByteView spki = fields.first(f->total());
        return Bytes(spki.begin(), spki.end());
      }
    } else {
      index = 0;
    }
    fields = fields.subspan(f->total());
  }
  return unreadable();
}

Result<std::array<std::uint8_t, 65>, TransportError> public_point(ByteView spki) {
  // A compressed point is a P-256 key whose re-encoding (always uncompressed)
  // cannot equal it.
  if (compressed_p256(spki)) return err(device_key_error("SPKI no canónico"));
  PubKey pub;
  if (!import_p256(pub, spki)) return err(device_key_error("el SPKI no es una clave P-256"));
  Datum again;
  if (gnutls_pubkey_export2(pub.key, GNUTLS_X509_FMT_DER, &again.d) < 0) {
    return err(device_key_error("SPKI no re-codificable"));
  }
  if (ByteView(again.d.data, again.d.size).size() != spki.size() ||
      !std::equal(spki.begin(), spki.end(), again.d.data)) {
    return err(device_key_error("SPKI no canónico"));
  }
  if (spki.size() < 65 || spki[spki.size() - 65] != 0x04) {
    return err(device_key_error("punto P-256 comprimido o ausente"));
  }
  std::array<std::uint8_t, 65> point{};
  std::copy(spki.end() - 65, spki.end(), point.begin());
  return point;
}

Result<device::Signature, TransportError> sign(const device::DeviceKey& key, ByteView message) {
  auto signed_ = key.sign_p256_sha256(message);
  if (!signed_) return err(TransportError::from_device(std::move(signed_).error()));
  device::Signature sig = *signed_;
  Scalar r{}, s{};
  std::copy_n(sig.begin(), 32, r.begin());
  std::copy_n(sig.begin() + 32, 32, s.begin());
  if (!in_range(r) || !in_range(s)) return err(device_key_error("la firma devuelta no es r||s P-256"));
  if (is_high(s)) {
    s = sub(kOrder, s);
    std::copy(s.begin(), s.end(), sig.begin() + 32);
  }
  return sig;
}

LocalIdentity::LocalIdentity(device::DeviceKeyHandle key, Bytes certificate, Fingerprint fp,
                             std::shared_ptr<Credentials> credentials)
    : key_(std::move(key)),
      certificate_(std::move(certificate)),
      fingerprint_(fp),
      credentials_(std::move(credentials)) {}

LocalIdentity::Credentials::~Credentials() {
  if (creds) gnutls_certificate_free_credentials(creds);
}

Result<LocalIdentityHandle, TransportError> LocalIdentity::create(device::DeviceKeyHandle key) {
  const ByteView spki = key->spki_der();
  VARKO_TRY_VOID(public_point(spki));
  const Fingerprint fp = Fingerprint::of_spki(spki);
  VARKO_TRY(Bytes cert, generate_certificate(key, fp));
  VARKO_TRY(Bytes cert_spki, spki_of(cert));
  if (!std::equal(cert_spki.begin(), cert_spki.end(), spki.begin(), spki.end())) {
    return err(certificate_error("el SPKI del certificado no es el de la clave"));
  }

  auto credentials = std::make_shared<Credentials>();
  const auto tls_error = [](int rc) { return err(TransportError::of(TransportError::Kind::Tls, gnutls_strerror(rc))); };
  int rc = gnutls_certificate_allocate_credentials(&credentials->creds);
  if (rc < 0) return tls_error(rc);
  // The usual key check signs a digest, which the device key cannot do; the
  // certificate was made from this very key a moment ago.
  gnutls_certificate_set_flags(credentials->creds, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  Pcert pcert;
  gnutls_datum_t d = view(cert);
  if ((rc = gnutls_pcert_import_x509_raw(&pcert.st, &d, GNUTLS_X509_FMT_DER, 0)) < 0) return tls_error(rc);
  pcert.held = true;
  VARKO_TRY(PrivKey signer, external_key(key));
  if ((rc = gnutls_certificate_set_key(credentials->creds, nullptr, 0, &pcert.st, 1, signer.get())) < 0) {
    return tls_error(rc);
  }
  // The credentials took over the certificate's contents and the key.
  pcert.held = false;
  (void)signer.release();
  return std::make_shared<const LocalIdentity>(std::move(key), std::move(cert), fp, std::move(credentials));
}

bool PinnedPeer::check_certificate(ByteView cert_der) {
  auto spki = spki_of(cert_der);
  if (!spki) return false;
  if (Fingerprint::of_spki(*spki) == expected_) return true;
  mismatch_.store(true, std::memory_order_seq_cst);
  return false;
}

std::array<std::uint8_t, kProofMessageSize> proof_message(std::uint8_t role, const ExporterValue& exporter) {
  std::array<std::uint8_t, kProofMessageSize> msg{};
  std::memcpy(msg.data(), kProofContext, sizeof(kProofContext));
  msg[22] = role;
  std::copy(exporter.begin(), exporter.end(), msg.begin() + 23);
  return msg;
}

Result<device::Signature, TransportError> sign_proof(const LocalIdentity& identity, std::uint8_t role,
                                                     const ExporterValue& exporter) {
  const auto msg = proof_message(role, exporter);
  return sign(*identity.key(), msg);
}

Result<void, TransportError> verify_proof(ByteView peer_spki, std::uint8_t role, const ExporterValue& exporter,
                                          ByteView proof) {
  PubKey pub;
  if (!import_p256(pub, peer_spki)) return err(TransportError::of(TransportError::Kind::PeerFingerprint));
  const auto bad = [] { return err(TransportError::of(TransportError::Kind::BadProof)); };
  if (proof.size() != 64) return bad();
  device::Signature rs{};
  std::memcpy(rs.data(), proof.data(), rs.size());
  Scalar r{}, s{};
  std::copy_n(rs.begin(), 32, r.begin());
  std::copy_n(rs.begin() + 32, 32, s.begin());
  if (!in_range(r) || !in_range(s)) return bad();
  const Bytes der = der_signature(rs);
  const auto msg = proof_message(role, exporter);
  gnutls_datum_t data = view(msg);
  gnutls_datum_t sig = view(der);
  if (gnutls_pubkey_verify_data2(pub.key, GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &sig) < 0) return bad();
  return {};
}

// --- TLS sessions ---

namespace {

int verify_peer(gnutls_session_t session) {
  auto* binding = static_cast<TlsBinding*>(gnutls_session_get_ptr(session));
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!binding || !binding->pinned || !certs || count == 0) return GNUTLS_E_CERTIFICATE_ERROR;
  if (!binding->pinned->check_certificate(ByteView(certs[0].data, certs[0].size))) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// TLS 1.3 only, suites whose transcript hash is SHA-256 (see sign_hash), and
// ecdsa_secp256r1_sha256 as the only handshake signature.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP256R1-SHA256:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

Result<TlsSession, TransportError> make_tls_session(const LocalIdentity& identity, bool server,
                                                    TlsBinding* binding) {
  const auto tls_error = [](int rc) { return err(TransportError::of(TransportError::Kind::Tls, gnutls_strerror(rc))); };
  gnutls_session_t raw = nullptr;
  int rc = gnutls_init(&raw, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return tls_error(rc);
  TlsSession session(raw);
  if ((rc = gnutls_priority_set_direct(raw, kPriority, nullptr)) < 0) return tls_error(rc);
  if ((rc = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, identity.credentials().creds)) < 0) {
    return tls_error(rc);
  }
  const int quic = server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                          : ngtcp2_crypto_gnutls_configure_client_session(raw);
  if (quic != 0) return err(TransportError::of(TransportError::Kind::QuicConfig, "sesión TLS no configurable para QUIC"));
  binding->server = server;
  binding->transcript.clear();
  gnutls_session_set_ptr(raw, binding);
  gnutls_session_set_verify_function(raw, verify_peer);
  gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH, transcript_hook);
  if (server) {
    gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
    gnutls_certificate_send_x509_rdn_sequence(raw, 1);
  } else {
    const std::string_view name = kPeerServerName;
    if ((rc = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, name.data(), name.size())) < 0) return tls_error(rc);
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  if ((rc = gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0) return tls_error(rc);
  return session;
}

Result<ExporterValue, TransportError> exporter(gnutls_session_t session, std::string_view sid) {
  ExporterValue out{};
  const int rc = gnutls_prf_rfc5705(session, kExporterLabel.size(), kExporterLabel.data(), sid.size(), sid.data(),
                                    out.size(), reinterpret_cast<char*>(out.data()));
  if (rc < 0) return err(TransportError::of(TransportError::Kind::Violation, "exporter TLS no disponible"));
  return out;
}

Result<Bytes, TransportError> peer_spki(gnutls_session_t session, const Fingerprint& expected) {
  using K = TransportError::Kind;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    return err(TransportError::of(K::Violation, "identidad del par de tipo inesperado"));
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs) return err(TransportError::of(K::Violation, "el par no presentó certificado"));
  if (count == 0) return err(TransportError::of(K::Violation, "cadena de certificados vacía"));
  VARKO_TRY(Bytes spki, spki_of(ByteView(certs[0].data, certs[0].size)));
  if (Fingerprint::of_spki(spki) != expected) return err(TransportError::of(K::PeerFingerprint));
  return spki;
}

}  // namespace varko::transport
