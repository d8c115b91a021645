// The ACME warm-up: at once and then every 30 s, asks the manager for the certificate of every configured host
// and then every route host (each at most once per 10 minutes), and reports each host's state to the
// coordinator: "pending" before its first certificate, "issued", "renewing" once the renewal window (30 days
// before expiry) has opened on an unchanged certificate or an attempt failed while the last certificate is
// still valid, "failed".
//
// Runs as one task (state private to it); the manager calls and the reports run one after another.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/observe.h"

namespace kavren::acme {

struct acmeObservedHostState {
  std::string LastFingerprint;
  base::Time LastNotAfter;  // kept across failures
  std::string LastStatus, LastError;
};

bool acmeRenewalWindowStarted(x509_st* cert, base::Time now);
std::string deriveACMECertificateRuntimeStatus(const acmeObservedHostState& prev, x509_st* cert, base::Time now);

struct WarmupOptions {
  base::Duration Period = 30 * base::kSecond;
  base::Duration Gap = 10 * base::kMinute;
  base::NowFunc Now = base::SystemNow();
  // Wall time for the gap; a test clock drives both.
  std::function<std::chrono::steady_clock::time_point()> Mono = [] { return std::chrono::steady_clock::now(); };
};

class Warmup {
 public:
  Warmup(CertificateFn get, std::function<std::vector<std::string>()> routeHosts,
         std::shared_ptr<const StaticHosts> staticHosts, ReportFn report, server::Logger* logger,
         base::ContextPtr stop, WarmupOptions options = {});
  // One pass: the configured hosts, then the route hosts.
  asio::awaitable<void> Pass();
  asio::awaitable<void> warmHost(const std::string& host, bool fromRoutes);
  asio::awaitable<void> reportState(const std::string& host, const std::string& status, const std::string& errText,
                                    x509_st* cert);
  const std::map<std::string, acmeObservedHostState>& Observed() const { return observed_; }

 private:
  CertificateFn get_;
  std::function<std::vector<std::string>()> routeHosts_;
  std::shared_ptr<const StaticHosts> staticHosts_;
  ReportFn report_;
  server::Logger* logger_;
  base::ContextPtr stop_;
  WarmupOptions options_;
  std::map<std::string, std::chrono::steady_clock::time_point> attempts_;
  std::map<std::string, acmeObservedHostState> observed_;
};

// Runs passes until stop; returns at once without a certificate function or route source.
asio::awaitable<void> warmACMECerts(base::ContextPtr stop, CertificateFn get,
                                    std::function<std::vector<std::string>()> routeHosts,
                                    std::shared_ptr<const StaticHosts> staticHosts, ReportFn report,
                                    server::Logger* logger, WarmupOptions options = {});

}  // namespace kavren::acme
