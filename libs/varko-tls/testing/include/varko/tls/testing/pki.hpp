// Test support: a throw-away certificate authority and the server
// certificates it issues (ECDSA P-256), for TLS servers on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "varko/base/encoding.hpp"
#include "varko/tls/pinned.hpp"

namespace varko::tls::testing {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// A fresh P-256 key.
KeyPtr new_key();
std::string key_pem(EVP_PKEY* key);

struct Leaf {
  std::string cert_pem;
  std::string key_pem;
  Bytes cert_der;
  Sha256 spki{};  // the pin of this certificate's key
};

struct LeafOptions {
  // Names the certificate is valid for: IP address literals become IP
  // entries, everything else DNS entries.
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  // Validity relative to now.
  std::chrono::seconds not_before = std::chrono::hours(-1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  // The key to certify; a fresh one when empty.
  EVP_PKEY* key = nullptr;
};

class TestCa {
 public:
  TestCa();
  const std::string& cert_pem() const { return cert_pem_; }
  Leaf issue(const LeafOptions& options = {}) const;

 private:
  KeyPtr key_;
  CertPtr cert_;
  std::string cert_pem_;
};

}  // namespace varko::tls::testing
