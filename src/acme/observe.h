// ACME mode of the front door: the configured host set, the host policy, the manager's construction from the
// settings, the handshake wrapper that logs and reports each certificate callback, the handshake reporter with
// its de-duplication, and the set of permanently denied hosts.
//
// Bounds: the deny cache and the reporter's per-host state hold at most kMaxTrackedHosts names each (least
// recently used dropped first), since both are keyed by client-chosen server names. Report sends started by
// handshakes are limited to kMaxReportsInFlight at once; further ones are dropped and counted. Failure
// reports and lines pass a token bucket (acme/budget.h).
//
// Threading: everything here may be called from every worker at once; the tables guard themselves with a mutex
// never held across a suspension.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "acme/budget.h"
#include "acme/manager.h"
#include "ingress/certwatch/certwatch.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "server/logger.h"
#include "types/certificate.h"

namespace kavren::acme {

inline constexpr std::size_t kMaxTrackedHosts = 10000;
inline constexpr std::size_t kMaxReportsInFlight = 256;
inline constexpr base::Duration kReportDedupWindow = 30 * base::kSecond;
inline constexpr base::Duration kReportTimeout = 10 * base::kSecond;
inline constexpr char kDefaultDirectoryURL[] = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr char kStagingDirectoryURL[] = "https://acme-staging-v02.api.letsencrypt.org/directory";

using ReportFn = std::function<asio::awaitable<base::Status>(base::ContextPtr, types::CertificateRequest)>;
using StaticHosts = std::set<std::string, std::less<>>;

std::vector<std::string> parseDomains(std::string_view value);
bool isWildcardHost(std::string_view host);
using ingress::certwatch::normalizeACMEHost;  // one normalisation for both certificate sources
// normalizeACMEHost of every item, empty results and wildcards left out.
StaticHosts buildStaticHosts(const std::vector<std::string>& domains);
// Trimmed; URL-safe unpadded, URL-safe padded, standard unpadded, standard padded, the first that decodes to at
// least one byte. Errors: "empty ACME EAB HMAC key", "ACME EAB HMAC key must be base64 or base64url encoded".
base::Result<std::string> decodeACMEEABKey(std::string_view value);
bool isPermanentACMEDeny(const base::Error* err);
// "serial (decimal)|notAfter (UTC, RFC 3339 whole seconds)"; "<nil>" for a missing serial; "" without a cert.
std::string acmeCertificateFingerprint(x509_st* cert);
// The leaf of a served certificate, or none.
x509_st* certificateLeaf(const net::tls::CertificatePtr& cert);

// A set of host names with least-recently-used eviction at its bound.
class BoundedHostSet {
 public:
  explicit BoundedHostSet(std::size_t bound = kMaxTrackedHosts) : bound_(bound) {}
  // True when this call added it (one atomic load-or-store).
  bool Add(const std::string& host);
  bool Contains(const std::string& host) const;
  void Erase(const std::string& host);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::size_t bound_;
  std::list<std::string> order_;  // most recent first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

// The process's permanently denied hosts (shared by the handshake wrapper and the warm-up).
BoundedHostSet& acmeDenyCache();

// The route that allows a host a certificate (the Edge's route table): the host itself for an exact route, the
// wildcard pattern that covers it, or none.
using RouteForFn = std::function<std::optional<std::string>(const std::string& host)>;

// The host policy in its order: invalid name, the configured hosts, an existing cache entry, then routeFor.
// Refusals: "acme host is invalid", "acme host is not allowed". A host allowed only by a wildcard route is
// admitted with that route, whose order budget its new order spends.
HostPolicy acmeHostPolicy(std::shared_ptr<const StaticHosts> staticHosts, std::string cacheDir, RouteForFn routeFor);

struct ACMESettings {
  std::string CacheDir, Email;
  std::string EABKeyID, EABHMACKey;  // both or neither; the key is secret
  bool Staging = false;
  std::string DirectoryURL;  // empty: the default (or staging) directory
  std::string CABundleFile;  // empty: the system's roots
};

// The manager per the settings. Errors: "both KAVREN_INGRESS_ACME_EAB_KEY_ID and KAVREN_INGRESS_ACME_EAB_HMAC_KEY
// are required together", the EAB key's decoding error, an unreadable CA bundle.
base::Result<std::shared_ptr<Manager>> buildACMEManager(HostPolicy policy, const ACMESettings& settings,
                                                        base::ContextPtr stop, asio::any_io_executor executor,
                                                        server::Logger* logger = nullptr);

struct acmeRuntimeReportState {
  std::string LastFingerprint, LastStatus, LastError;
  base::Time LastAttempt;
};

// The handshake reporter: one report per host and change, repeated at most every 30 s while unchanged; sends
// run as their own tasks on executor under a 10 s limit.
class acmeRuntimeReporter : public std::enable_shared_from_this<acmeRuntimeReporter> {
 public:
  acmeRuntimeReporter(ReportFn reporter, server::Logger* logger, asio::any_io_executor executor,
                      base::NowFunc now = base::SystemNow(), std::size_t bound = kMaxTrackedHosts);
  void Report(const std::string& host, std::string status, std::string errText, x509_st* cert);
  std::size_t Tracked() const;
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct Slot {
    acmeRuntimeReportState state;
    std::list<std::string>::iterator pos;
  };
  ReportFn reporter_;
  server::Logger* logger_;
  asio::any_io_executor executor_;
  base::NowFunc now_;
  std::size_t bound_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> observed_;
  std::list<std::string> order_;
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<uint64_t> dropped_{0};
};

std::shared_ptr<acmeRuntimeReporter> newACMERuntimeReporter(ReportFn reporter, server::Logger* logger,
                                                            asio::any_io_executor executor);

using CertificateFn = std::function<asio::awaitable<base::Result<Served>>(HelloInfo, base::ContextPtr)>;

// Wraps the manager's callback: the result is returned unchanged; each outcome is logged and reported as the
// front door's handshake record, except the CA's own validation handshakes (acme-tls/1 as the only protocol)
// and the fallback certificate of a name over the order budget, which are neither logged nor reported.
// Failures (reports and warn lines together) pass denials (none: kDenialBurst, one more per kDenialRefill);
// the next warn line that goes out carries "suppressed", the number held back since the one before. The
// "acme_challenge_solved" lines pass a line bound per host, with the same "suppressed".
CertificateFn observingACMEGetCertificate(CertificateFn inner, std::shared_ptr<acmeRuntimeReporter> reporter,
                                          std::string challengeType, server::Logger* logger,
                                          std::shared_ptr<SuppressingGate> denials = nullptr);

// The coordinator record of one observation.
types::CertificateRequest acmeCertificateRequest(const std::string& host, const std::string& status,
                                                 const std::string& errText, x509_st* cert);

}  // namespace kavren::acme
