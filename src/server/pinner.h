// Certificate pinner: the CA file that the coordinator client trusts instead of the system roots.
//
// A pinner is an immutable value (safe to share between threads once built). CreateHTTPClient gives the
// configuration of an HTTP client that trusts only the pinner's CA pool, with TLS 1.2 as the minimum
// version; the coordinator client's transport (src/agent) applies it. No OpenSSL type crosses this header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace kavren::server {

// TLS 1.2 as the wire version number (RFC 5246 section 6.2.1).
inline constexpr int kTLSVersion12 = 0x0303;

// What an HTTP client needs to know to be built: its overall time-out and its TLS trust.
struct HTTPClientConfig {
  base::Duration Timeout{};
  // PEM text of the only trusted roots; empty means the system's trust roots (the system bundle, or the
  // files named by SSL_CERT_FILE / SSL_CERT_DIR when set).
  std::string RootCAsPEM;
  // Minimum TLS version (wire number); 0 leaves the library's default.
  int MinTLSVersion = 0;
  // A pinned client uses no proxy from the environment; the shared default client does.
  bool UseEnvironmentProxy = true;
};

class CertificatePinner {
 public:
  // Lowercase hex SHA-256 of the bytes of the CA file's first PEM block (64 digits).
  const std::string& PinnedHash() const { return pinnedHash_; }
  // The pool: every "CERTIFICATE" block of the file that parses, re-encoded as PEM.
  const std::string& CAPoolPEM() const { return caPoolPEM_; }
  std::size_t PoolSize() const { return poolSize_; }

  // A client with that overall time-out whose only trusted roots are the pool, TLS 1.2 or newer.
  HTTPClientConfig CreateHTTPClient(base::Duration timeout) const;

 private:
  friend base::Result<CertificatePinner> NewCertificatePinner(std::string_view caCertPath);
  std::string pinnedHash_;
  std::string caPoolPEM_;
  std::size_t poolSize_ = 0;
};

// Errors: "CA certificate path is required for certificate pinning", "read CA certificate: <cause>" (a path
// that is not a regular file is refused unread), "failed to parse CA certificate" (no usable certificate),
// "no PEM block found in CA certificate".
base::Result<CertificatePinner> NewCertificatePinner(std::string_view caCertPath);

}  // namespace kavren::server
