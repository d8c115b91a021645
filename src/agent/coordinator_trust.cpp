#include "agent/coordinator_trust.h"

#include <sys/stat.h>

namespace kavren::agent {

base::Result<CoordinatorTrustPtr> CoordinatorTrust::Load(const std::string& caPath) {
  auto trust = std::make_shared<CoordinatorTrust>();
  if (caPath.empty()) return CoordinatorTrustPtr(std::move(trust));
  // A FIFO or a device would block the read (or never end it): only a regular file is a CA file.
  struct stat st {};
  if (::stat(caPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("create certificate pinner: read CA certificate: {} is not a regular file", caPath));
  }
  auto pinner = server::NewCertificatePinner(caPath);
  if (!pinner) return base::Fail(pinner.error().Wrap("create certificate pinner: "));
  trust->caPath_ = caPath;
  trust->pinner_ = std::move(*pinner);
  return CoordinatorTrustPtr(std::move(trust));
}

server::HTTPClientConfig CoordinatorTrust::ClientConfig(base::Duration timeout) const {
  if (pinner_) return pinner_->CreateHTTPClient(timeout);
  server::HTTPClientConfig cfg;
  cfg.Timeout = timeout;
  return cfg;  // system trust roots, proxy from the environment
}

server::HTTPClientConfig CoordinatorClientConfig(const CoordinatorTrustPtr& trust, base::Duration timeout) {
  static const CoordinatorTrust systemRoots;
  return (trust ? *trust : systemRoots).ClientConfig(timeout);
}

}  // namespace kavren::agent
