// Keys and signatures of the ACME protocol: the ES256 account key with its JWK and RFC 7638 thumbprint, JWS
// in the flattened JSON form of RFC 8555 section 6.2, the HS256 external account binding (section 7.3.4),
// certificate keys and CSRs, and the TLS-ALPN-01 challenge certificate of RFC 8737.
//
// Keys are immutable once built and safe to share between threads. No OpenSSL type crosses this header.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "net/tls/certificate.h"

struct evp_pkey_st;

namespace kavren::acme {

// An ECDSA P-256 private key (account keys and certificate keys alike).
class ECKey {
 public:
  static base::Result<std::shared_ptr<const ECKey>> Generate();
  // A PEM "PRIVATE KEY" (PKCS#8) or "EC PRIVATE KEY" block holding a P-256 key.
  static base::Result<std::shared_ptr<const ECKey>> FromPEM(std::string_view pem);
  ~ECKey();
  ECKey(const ECKey&) = delete;
  ECKey& operator=(const ECKey&) = delete;

  std::string PEM() const;  // PKCS#8 "PRIVATE KEY"
  // The public JWK with its members in the lexicographic order RFC 7638 section 3 hashes.
  const std::string& JWK() const { return jwk_; }
  // base64url(SHA-256(JWK)), RFC 7638.
  const std::string& Thumbprint() const { return thumbprint_; }
  // ES256 over data: r and s, 32 bytes each (RFC 7518 section 3.4).
  base::Result<std::string> SignES256(std::string_view data) const;
  evp_pkey_st* Native() const { return key_; }

 private:
  ECKey() = default;
  evp_pkey_st* key_ = nullptr;
  std::string jwk_;
  std::string thumbprint_;
};

using ECKeyPtr = std::shared_ptr<const ECKey>;

// A JWS (flattened JSON) over payload for url: with kid empty the protected header carries the key's JWK
// (newAccount), else the account URL as "kid". An empty payload is a POST-as-GET (RFC 8555 section 6.3).
base::Result<std::string> SignJWS(const ECKey& key, std::string_view kid, std::string_view nonce,
                                  std::string_view url, std::string_view payload);

// The externalAccountBinding member of newAccount: HS256 over the account key's JWK under the CA's MAC key.
std::string SignEAB(std::string_view keyID, std::string_view macKey, const ECKey& accountKey, std::string_view url);

// token "." thumbprint (RFC 8555 section 8.1).
std::string KeyAuthorization(std::string_view token, const ECKey& accountKey);

// A DER CSR for the hosts (first one also the subject's common name), signed by key. Hosts must be checked
// DNS names: they are written into the request as they stand.
base::Result<std::string> MakeCSR(const ECKey& key, const std::vector<std::string>& hosts);

// The self-signed TLS-ALPN-01 certificate for host: its only name is host and it carries the critical
// acmeIdentifier extension (1.3.6.1.5.5.7.1.31) holding SHA-256 of the key authorization (RFC 8737
// section 3). Valid from now minus one hour for one week.
base::Result<net::tls::CertificatePtr> MakeChallengeCertificate(std::string_view host, std::string_view keyAuth,
                                                                base::Time now);

// The name of the fallback certificate: in the reserved ".invalid" domain (RFC 2606), so that no client
// takes it for any real name.
inline constexpr char kFallbackCertificateName[] = "fallback.invalid";

// The certificate served to a name the node will not order a certificate for (over the order budget):
// self-signed, its only name kFallbackCertificateName, valid from now minus one hour for ten years.
base::Result<net::tls::CertificatePtr> MakeFallbackCertificate(base::Time now);

// The digest a challenge certificate carries, or "" when the certificate has no acmeIdentifier extension or it
// is not critical (for tests and checks).
std::string ChallengeDigest(const net::tls::Certificate& cert);

}  // namespace kavren::acme
