// The ACME certificate manager: serves a certificate for a TLS handshake's server name from memory, then the
// disk cache, else obtains one from the CA through TLS-ALPN-01 (one order per host however many handshakes
// wait: single flight), renews it in the background once less than min(30 days, a third of its lifetime)
// remains (minus a random jitter so that many hosts do not renew at once), and answers the CA's validation
// handshakes ("acme-tls/1" as the only offered protocol) with the challenge certificate of a pending
// challenge. A name allowed only by a wildcard route is ordered within the budgets of acme/budget.h; over
// them it gets the fallback certificate (one log line per interval says so) and no order.
//
// Threading: GetCertificate is called from any worker or the control context at once; the in-memory tables
// are behind one mutex never held across a suspension nor while an issuance starts (which may run inline).
// Issuance runs as a task on the executor given to New and ends with the stop context; file access runs on the
// blocking pool. The manager must outlive its tasks (it is kept alive by them through shared_from_this).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "acme/budget.h"
#include "acme/cache.h"
#include "acme/client.h"
#include "base/context.h"
#include "base/time.h"
#include "net/tls/certificate.h"
#include "server/logger.h"

namespace kavren::acme {

// How the host policy allowed a host.
struct HostAdmission {
  // Empty for a host allowed by name (configured, cached, an exact route); else the wildcard route that
  // allows it, whose order budget a new order for the host spends.
  std::string Wildcard;
};

// Allowed when it returns no error; its error text reaches the caller of GetCertificate unchanged.
using HostPolicy = std::function<base::Result<HostAdmission>(const base::ContextPtr& ctx, const std::string& host)>;

// What the certificate callback sees of a ClientHello.
struct HelloInfo {
  std::string ServerName;
  std::vector<std::string> SupportedProtos;  // ALPN, as offered
};

// A handshake whose only offered protocol is "acme-tls/1" (RFC 8737 section 3): the CA validating.
bool IsChallengeHello(const HelloInfo& hello);

struct Served {
  net::tls::CertificatePtr Cert;
  bool Challenge = false;  // the TLS-ALPN-01 certificate: finish the handshake, then close
  bool Fallback = false;   // the fallback certificate: the name is over the order budget, nothing was ordered
};

struct ManagerOptions {
  ClientOptions Client;
  std::string CacheDir;
  HostPolicy Policy;
  base::ContextPtr Stop;  // ends issuance tasks; required
  server::Logger* Logger = nullptr;  // budget and cache-write lines; none: not logged
  base::NowFunc Now = base::SystemNow();
  base::Duration IssueTimeout = 3 * base::kMinute;
  base::Duration MaxJitter = 1 * base::kHour;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static base::Result<std::shared_ptr<Manager>> New(ManagerOptions options, asio::any_io_executor executor);

  // The certificate callback. ctx bounds the wait for an issuance (the issuance itself goes on without it).
  // Errors: "acme: missing server name", "acme host is invalid", the host policy's error, or the issuance's.
  // Over the order budget: the fallback certificate (Fallback set).
  asio::awaitable<base::Result<Served>> GetCertificate(HelloInfo hello, base::ContextPtr ctx);

  // Drops the host's certificate from memory, so the next request reads the cache (and issues when the entry
  // is gone): called after the cache admin evicted it.
  void Forget(const std::string& host);

  // When a certificate of that lifetime and expiry should be replaced (without jitter).
  static base::Time RenewalDue(base::Time notBefore, base::Time notAfter);

  const DiskCache& Cache() const { return cache_; }
  int Orders() const { return orders_.load(); }
  int Registrations() const;

 private:
  struct Entry {
    net::tls::CertificatePtr cert;
    base::Time notAfter, renewAt;
  };
  struct Flight {
    base::ContextPtr done = base::Context::WithCancel(base::Context::Background());
    std::optional<base::Result<net::tls::CertificatePtr>> result;  // set before done fires
  };

  Manager(ManagerOptions options, asio::any_io_executor executor, net::tls::CertificatePtr fallback);
  // The flight for host, started when none runs; renew skips the cache and issues anew. A new flight for a
  // host allowed by the wildcard route `wildcard` spends that route's and the node's order budget: none when
  // either is spent.
  std::shared_ptr<Flight> Join(const std::string& host, bool renew, const std::string& wildcard = "");
  asio::awaitable<void> Run(std::string host, bool renew, std::string wildcard, std::shared_ptr<Flight> flight);
  asio::awaitable<base::Result<net::tls::CertificatePtr>> Obtain(std::string host, bool renew, std::string wildcard);
  // The fallback for host, and the budget line when one is due (reason: which bound refused it).
  Served Refuse(const std::string& host, const std::string& wildcard, const char* reason);
  asio::awaitable<base::Result<net::tls::CertificatePtr>> Issue(base::ContextPtr ctx, std::string host);
  asio::awaitable<base::Status> Authorize(base::ContextPtr ctx, std::string host, std::string authzURL);
  asio::awaitable<base::Result<std::shared_ptr<Client>>> AccountClient();
  Entry MakeEntry(net::tls::CertificatePtr cert);

  ManagerOptions options_;
  asio::any_io_executor executor_;
  DiskCache cache_;
  net::tls::CertificatePtr fallback_;
  server::LineBound budgetLog_{kBudgetLogInterval};  // "acme_order_budget_exhausted"
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> certs_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;
  std::map<std::string, net::tls::CertificatePtr, std::less<>> challenges_;
  struct Failure {
    base::Time until;
    base::Error err;
  };
  // Hosts the policy allowed whose last issuance failed, for kFailureHold (wildcard names among them are
  // bounded by the order budget; expired entries leave when a new one comes).
  std::map<std::string, Failure, std::less<>> failures_;
  base::TokenBucket nodeBudget_ = base::TokenBucket::OneEvery(kWildcardOrdersPerNode, kWildcardOrderRefillPerNode);
  // Per wildcard route; a full bucket is as good as none and leaves when another route's is added.
  std::map<std::string, base::TokenBucket, std::less<>> routeBudgets_;
  std::shared_ptr<Client> client_;
  std::atomic<int> orders_{0};
};

}  // namespace kavren::acme
