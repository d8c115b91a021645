#include "agent/coordinator_trust.h"

namespace kavren::agent {

base::Result<CoordinatorTrustPtr> CoordinatorTrust::Load(const std::string& caPath) {
  auto trust = std::make_shared<CoordinatorTrust>();
  if (caPath.empty()) return CoordinatorTrustPtr(std::move(trust));
  // The pinner reads a regular file only, so a FIFO or a device cannot hold start-up.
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
