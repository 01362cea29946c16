#include "varko/tls/testing/pki.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <boost/system/error_code.hpp>
#include <boost/asio/ip/address.hpp>
#include <stdexcept>

namespace varko::tls::testing {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_pem_of(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("PKI de prueba: ") + what);
}

CertPtr make_cert(EVP_PKEY* subject_key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                  const LeafOptions& o) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  std::uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(o.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(o.not_after.count()));
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    check(ext != nullptr, "extensión");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& h : o.hosts) {
      boost::system::error_code ec;
      boost::asio::ip::make_address(h, ec);
      san += (san.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + h;
    }
    if (!san.empty()) add(NID_subject_alt_name, san);
  }
  add(NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

}  // namespace

KeyPtr new_key() {
  KeyPtr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

TestCa::TestCa() : key_(new_key()) {
  LeafOptions o;
  o.not_after = std::chrono::hours(24 * 365);
  cert_ = make_cert(key_.get(), "varko autoridad de prueba", nullptr, key_.get(), true, o);
  cert_pem_ = cert_pem_of(cert_.get());
}

Leaf TestCa::issue(const LeafOptions& options) const {
  KeyPtr fresh;
  EVP_PKEY* key = options.key;
  if (key == nullptr) {
    fresh = new_key();
    key = fresh.get();
  }
  CertPtr cert = make_cert(key, options.hosts.empty() ? "servidor" : options.hosts.front(), cert_.get(), key_.get(),
                           false, options);
  Leaf leaf;
  leaf.cert_pem = cert_pem_of(cert.get());
  leaf.key_pem = key_pem(key);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  check(len > 0, "i2d_X509");
  leaf.cert_der.assign(der, der + len);
  OPENSSL_free(der);
  auto pin = spki_sha256(leaf.cert_der);
  check(pin.has_value(), "spki");
  leaf.spki = *pin;
  return leaf;
}

}  // namespace varko::tls::testing
