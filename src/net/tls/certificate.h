// A TLS certificate: the PEM chain and its private key, loaded and checked to match, plus the facts that
// certificate reports need (names, issuer, validity). Immutable once loaded; shared by every handshake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

struct x509_st;
struct evp_pkey_st;
struct stack_st_X509;
struct ssl_st;

namespace kavren::net::tls {

class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  x509_st* Leaf() const { return leaf_; }
  evp_pkey_st* Key() const { return key_; }
  // Intermediates after the leaf, in file order.
  const std::vector<x509_st*>& Chain() const { return chain_; }

  // Installs leaf, chain and key on one connection (used from the certificate callback).
  bool UseOn(ssl_st* ssl) const;

 private:
  friend base::Result<std::shared_ptr<const Certificate>> LoadX509KeyPair(const std::string&, const std::string&);
  friend base::Result<std::shared_ptr<const Certificate>> ParseX509KeyPair(std::string_view, std::string_view);
  Certificate() = default;
  x509_st* leaf_ = nullptr;
  std::vector<x509_st*> chain_;
  evp_pkey_st* key_ = nullptr;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

// Reads a PEM certificate chain (only "CERTIFICATE" blocks count) and a PEM private key and checks that they
// belong together. Errors: "open <file>: ...", "tls: failed to find any PEM data in certificate input",
// "tls: failed to find any PEM data in key input", "tls: private key does not match public key".
base::Result<CertificatePtr> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);
base::Result<CertificatePtr> ParseX509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// Facts of a parsed certificate.
std::vector<std::string> DNSNames(x509_st* cert);
std::string CommonName(x509_st* cert);
std::string IssuerRFC2253(x509_st* cert);
std::string SubjectRFC2253(x509_st* cert);
std::string IssuerCommonName(x509_st* cert);
base::Time NotBefore(x509_st* cert);
base::Time NotAfter(x509_st* cert);
// Lower-case hex without leading zeros; "" when absent.
std::string SerialHex(x509_st* cert);

}  // namespace kavren::net::tls
