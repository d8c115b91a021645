// Static certificates: the watcher that reloads a certificate/key pair when either file changes on disk, and
// the observer that reports every DNS name of the certificate in use to the coordinator.
//
// Threading: GetCertificate may be called from any handshake on any worker (shared lock); Start and the
// observer each run as one task on the control context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "net/tls/certificate.h"
#include "server/logger.h"
#include "types/certificate.h"

namespace kavren::ingress::certwatch {

namespace asio = boost::asio;

class Watcher {
 public:
  // Mirrors the watcher's constructor: paths, polling interval (zero or less: no polling), change callback.
  static std::shared_ptr<Watcher> New(std::string certFile, std::string keyFile, base::Duration interval,
                                      std::function<void()> onChange);

  // Loads the pair; on failure the held certificate stays as it was.
  base::Status Load();
  // The held certificate whatever the server name; "certificate not loaded" before the first Load.
  base::Result<net::tls::CertificatePtr> GetCertificate() const;
  // Polls both files' modification times every interval until Stop() or ctx ends; reloads when either
  // got later. Returns an error at once when either file cannot be stat'ed at the start.
  asio::awaitable<base::Status> Start(base::ContextPtr ctx);
  void Stop();

 private:
  Watcher() = default;
  mutable std::shared_mutex mu_;
  std::string certFile_, keyFile_;
  net::tls::CertificatePtr cert_;
  base::Duration interval_{0};
  std::function<void()> onChange_;
  base::ContextPtr stop_ = base::Context::WithCancel(base::Context::Background());
};

// Lower-cased and trimmed; a "host:port" text gives the host (a bare IPv6 address stays whole); one trailing
// dot dropped. The one normalisation of host names for ACME: the manager, its policy and the reports.
std::string normalizeACMEHost(std::string_view host);

// DNS names normalised, empty results and repeats dropped, first place kept; the subject's common name when
// no name is left.
std::vector<std::string> certificateDNSNames(x509_st* leaf);

// One "external" report per name of the certificate; a zero now is the current time.
std::vector<types::CertificateRequest> staticTLSCertificateRequests(const net::tls::CertificatePtr& cert,
                                                                    base::Time now);

// domain|status (trimmed, lower case)|issuer|expiry (trimmed).
std::string staticTLSCertificateRequestFingerprint(const types::CertificateRequest& r);

using CurrentCertificateFn = std::function<base::Result<net::tls::CertificatePtr>()>;
using ReportFn = std::function<asio::awaitable<base::Status>(base::ContextPtr, types::CertificateRequest)>;

constexpr base::Duration kObserveInterval = 30 * base::kSecond;

// Reports the certificate in use now and every interval until stop; an unchanged name is reported once.
// Returns at once when current or report is empty.
asio::awaitable<void> observeStaticTLSCertificates(base::ContextPtr stop, CurrentCertificateFn current,
                                                   ReportFn report, server::Logger& logger,
                                                   base::Duration interval = kObserveInterval,
                                                   base::NowFunc now = base::SystemNow());

}  // namespace kavren::ingress::certwatch
