#include "varko/tls/pinned.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include <boost/asio/ip/address.hpp>

namespace varko::tls {
namespace {

std::string openssl_message() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "error desconocido de OpenSSL";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Sha256 digest(ByteView data) {
  Sha256 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};

std::optional<Sha256> spki_of(X509* cert) {
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  if (key == nullptr) return std::nullopt;
  unsigned char* raw = nullptr;
  const int len = i2d_X509_PUBKEY(key, &raw);
  std::unique_ptr<unsigned char, OpenSslFree> der(raw);
  if (len <= 0) return std::nullopt;
  return digest(ByteView(der.get(), static_cast<std::size_t>(len)));
}

// Strict standard base64 with padding of exactly 32 bytes.
std::optional<Sha256> decode_pin(std::string_view s) {
  if (s.size() != 44 || s[43] != '=' || s[42] == '=') return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Sha256 out{};
  std::size_t o = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < 43; ++i) {
    int v = val(s[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o < out.size()) out[o++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (o != out.size() || acc != 0) return std::nullopt;  // non-zero trailing bits
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What one connection keeps beside its SSL object.
struct Connection {
  std::string host;
  std::optional<PinMismatch> mismatch;
};

void free_connection(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<Connection*>(ptr);
}

int connection_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_connection);
  return index;
}

}  // namespace

struct Pinned::State {
  PinSet pins;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
};

std::string text(const PinMismatch& e) {
  return "el certificado de " + e.host + " no lleva una clave pinneada (SPKI sha256 " + e.spki + ")";
}

std::string text(const TlsError& e) {
  if (e.kind == TlsError::Kind::BadCertificate) return "certificado ilegible";
  return "configuración TLS: " + e.detail;
}

std::string text(const ChainedError& e) {
  std::string out = e.message;
  const ChainedError* c = e.cause.get();
  for (std::size_t n = 0; c != nullptr && n < kMaxErrorChain; ++n, c = c->cause.get()) {
    if (!c->message.empty()) out += (out.empty() ? "" : ": ") + c->message;
  }
  return out;
}

std::optional<PinMismatch> find_pin_mismatch(const ChainedError& e) {
  const ChainedError* c = &e;
  for (std::size_t n = 0; c != nullptr && n < kMaxErrorChain; ++n, c = c->cause.get()) {
    if (c->pin) return c->pin;
    if (c->inner) {
      if (auto found = find_pin_mismatch(*c->inner)) return found;
    }
  }
  return std::nullopt;
}

std::optional<Sha256> spki_sha256(ByteView cert_der) {
  if (cert_der.empty() || cert_der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return std::nullopt;
  }
  const unsigned char* p = cert_der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (cert == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  if (p != cert_der.data() + cert_der.size()) return std::nullopt;
  return spki_of(cert.get());
}

std::string pin_text(const Sha256& pin) { return base64_encode(pin); }

Result<PinSet, TlsError> parse_pins(std::string_view text) {
  std::vector<Sha256> values;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    auto pin = decode_pin(item);
    if (!pin) return err(TlsError{TlsError::Kind::Config, "pin no válido: \"" + std::string(item) + "\""});
    values.push_back(*pin);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (values.size() > 3) return err(TlsError{TlsError::Kind::Config, "más de tres pines"});
  while (values.size() < 3) values.push_back(values.back());
  return PinSet{{values[0], values[1]}, values[2]};
}

Result<Pinned, TlsError> Pinned::production() {
  VARKO_TRY(PinSet pins, parse_pins(VARKO_TLS_PINS));
  return with(pins);
}

Result<Pinned, TlsError> Pinned::with(PinSet pins, std::optional<std::filesystem::path> ca_file) {
  auto state = std::make_shared<State>();
  state->pins = pins;
  SSL_CTX* ctx = state->ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return err(TlsError{TlsError::Kind::Config, openssl_message()});
  }
  int loaded = ca_file ? SSL_CTX_load_verify_locations(ctx, ca_file->c_str(), nullptr)
                       : SSL_CTX_set_default_verify_paths(ctx);
  if (loaded != 1) return err(TlsError{TlsError::Kind::Config, openssl_message()});
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The chain and the name first, exactly as OpenSSL checks them; the pins
  // only for a chain that passed.
  SSL_CTX_set_cert_verify_callback(
      ctx,
      [](X509_STORE_CTX* store, void* arg) -> int {
        int ok = X509_verify_cert(store);
        if (ok <= 0) return ok;
        const auto* st = static_cast<const State*>(arg);
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        auto h = leaf != nullptr ? spki_of(leaf) : std::nullopt;
        if (!h) {
          X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
          return 0;
        }
        if (st->pins.contains(*h)) return 1;
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        if (ssl != nullptr) {
          if (auto* conn = static_cast<Connection*>(SSL_get_ex_data(ssl, connection_index()))) {
            conn->mismatch = PinMismatch{conn->host, pin_text(*h)};
          }
        }
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
      },
      state.get());
  return Pinned(std::move(state));
}

const PinSet& Pinned::pins() const { return state_->pins; }

asio::ssl::context& Pinned::context() const { return state_->ctx; }

Result<void, TlsError> Pinned::prepare(SSL* ssl, std::string_view host) const {
  std::string name(host);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(name, ec);
  bool ok = true;
  if (!ec) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str()) == 1;
  } else {
    ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!ok) return err(TlsError{TlsError::Kind::Config, openssl_message()});
  auto* old = static_cast<Connection*>(SSL_get_ex_data(ssl, connection_index()));
  delete old;
  SSL_set_ex_data(ssl, connection_index(), new Connection{std::move(name), std::nullopt});
  return {};
}

std::optional<PinMismatch> pin_failure(SSL* ssl) {
  if (ssl == nullptr) return std::nullopt;
  auto* conn = static_cast<Connection*>(SSL_get_ex_data(ssl, connection_index()));
  return conn != nullptr ? conn->mismatch : std::nullopt;
}

}  // namespace varko::tls
