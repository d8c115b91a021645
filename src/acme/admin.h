// The ACME cache admin endpoints: list the cached certificates, show one host's, and evict one host's entries
// so that it is issued anew. Bearer token compared in constant time; registered only when a token is set.
// They work on the cache directory; after an eviction OnEvict (the manager's Forget) makes the next handshake
// read the cache again, so "renewed": true holds for it.
//
// Threading: handlers run on request tasks; one process-wide mutex serialises their cache work.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "server/logger.h"
#include "server/mux.h"

namespace kavren::acme {

struct CertInfo {
  std::string Domain;
  base::Time NotBefore, NotAfter;
  int64_t DaysLeft = 0;
  std::string Serial, Issuer, Subject;
  std::vector<std::string> DNSNames;
  bool IsCA = false;
  std::string SourcePath;
};

struct CertStatusResponse {
  std::string Domain;
  base::Time NotAfter;
  int64_t DaysLeft = 0;
  bool Exists = false;
  std::optional<CertInfo> Cert;
  std::string Error;
};

base::Result<std::vector<CertInfo>> ListCerts(const std::string& cacheDir, base::Time now = base::Time::Now());
CertStatusResponse GetCertStatus(const std::string& cacheDir, const std::string& domain,
                                 base::Time now = base::Time::Now());
// Removes domain, domain+"+rsa", domain+"+ecdsa"; whether anything was removed.
base::Result<bool> ForceRenewCacheEntry(const std::string& cacheDir, const std::string& domain);
base::Result<CertInfo> readCertInfo(const std::string& name, const std::string& cacheDir, base::Time now);

struct ACMEAdminHandlers {
  std::string Token;  // secret
  std::string CacheDir;
  server::Logger* Logger = nullptr;
  std::function<void(const std::string& domain)> OnEvict;

  // Registers the three paths when Token is set; returns "/v1/admin/acme", or "" when nothing was registered.
  std::string Register(server::Mux& mux) const;
};

}  // namespace kavren::acme
