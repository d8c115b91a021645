// The one TLS trust of every call to the coordinator: the CA file of the mesh-ca-cert setting when it is set
// (only its certificates are trusted, TLS 1.2 or newer, no proxy from the environment), else the system's
// trust roots. Start-up loads it once and hands the same value to every coordinator client: enrollment, the
// node-token client, the certificate reporters, the Edge's configuration sync, status reports, access-gate
// and bandwidth calls, the peer fetch and relay lookup, the WAF's rule sync and reports, and the firewall
// rule sync. A coordinator on a private CA is then reached by all of them or by none.
//
// Immutable once built: share it by pointer between threads. A null pointer means the system's roots.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "server/pinner.h"

namespace kavren::agent {

class CoordinatorTrust;
using CoordinatorTrustPtr = std::shared_ptr<const CoordinatorTrust>;

class CoordinatorTrust {
 public:
  // caPath "": the system's roots. Otherwise the file must be a regular file with at least one certificate;
  // it is read here, once. Errors: "create certificate pinner: <cause>" (the cause names the file).
  static base::Result<CoordinatorTrustPtr> Load(const std::string& caPath);

  // The configuration of an HTTP client under this trust with that overall time-out.
  server::HTTPClientConfig ClientConfig(base::Duration timeout) const;
  // The CA file; "" for the system's roots.
  const std::string& CAPath() const { return caPath_; }

 private:
  std::string caPath_;
  std::optional<server::CertificatePinner> pinner_;
};

// trust's client configuration, or that of the system's roots (with the environment's proxy) for null.
server::HTTPClientConfig CoordinatorClientConfig(const CoordinatorTrustPtr& trust, base::Duration timeout);

}  // namespace kavren::agent
