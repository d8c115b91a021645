/*
 * Turns a handshake's server name into a certificate. GetCertificate tries memory, then the
 * policy, then waits on a flight that Join starts or shares. The flight's task descends through
 * Run, Obtain, Issue and Authorize, and Run publishes the outcome to the waiters and to the tables
 * later handshakes read. The path also loops back: while Authorize waits for the CA, the CA's
 * validation handshake enters GetCertificate and finds the certificate Authorize left in
 * challenges_. mu_ guards the tables and client_, accountMu the account key's load or creation on
 * disk.
 */
#include "acme/manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/runtime.h"
#include "base/strings.h"
#include "crypto/hmac.h"
#include "ingress/certwatch/certwatch.h"

#include <cstring>

namespace kavren::acme {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Caps the window for long lifetimes; below 90 days a third of the lifetime is the smaller value
// and decides.
constexpr base::Duration kMaxRenewWindow = 30 * 24 * base::kHour;
// After a failed issuance the host's next handshakes get that error for a while instead of a new order each:
// the CA's rate limits count failed orders too.
constexpr base::Duration kFailureHold = 1 * base::kMinute;
// How far a failed renewal pushes renewAt ahead; meanwhile the old certificate is served and
// handshakes start no new attempt.
constexpr base::Duration kRenewRetry = 1 * base::kHour;

// A wildcard name refused because the cache holds kMaxCachedHosts certificates: its flight ends with this.
const base::Error ErrCacheFull = base::Error::Sentinel("acme: certificate cache is full");

std::mutex accountMu;  // one account key per cache directory, even when two hosts ask for it at once

// Only the certificate's names are lowercased, so host must already be in lower case. The
// comparison is exact: a wildcard name in the leaf does not match a host below it.
bool HasName(x509_st* leaf, const std::string& host) {
  for (const auto& n : net::tls::DNSNames(leaf)) {
    if (base::ToLowerASCII(n) == host) return true;
  }
  return false;
}

}  // namespace

// The count matters: a client offering "acme-tls/1" beside another protocol is treated as an
// ordinary handshake.
bool IsChallengeHello(const HelloInfo& hello) {
  return hello.SupportedProtos.size() == 1 && hello.SupportedProtos[0] == kALPNProtocol;
}

// cache_ reads options_, not the moved-from parameter, so options_ must stay declared before
// cache_.
Manager::Manager(ManagerOptions options, asio::any_io_executor executor, net::tls::CertificatePtr fallback)
    : options_(std::move(options)),
      executor_(std::move(executor)),
      cache_(options_.CacheDir),
      fallback_(std::move(fallback)) {}

base::Result<std::shared_ptr<Manager>> Manager::New(ManagerOptions options, asio::any_io_executor executor) {
  if (options.Client.DirectoryURL.empty()) return base::Fail("acme: directory URL is empty");
  if (!options.Stop) options.Stop = base::Context::Background();
  if (!options.Now) options.Now = base::SystemNow();
  // Built once up front, so a later refusal needs no key generation and has no failure path. The
  // clock default above must be set first, since Now is called here.
  auto fallback = MakeFallbackCertificate(options.Now());
  if (!fallback) return base::Fail(fallback.error().Wrap("acme: fallback certificate: "));
  return std::shared_ptr<Manager>(new Manager(std::move(options), std::move(executor), std::move(*fallback)));
}

// Zero until the first issuance has created the client.
int Manager::Registrations() const {
  std::lock_guard lock(mu_);
  return client_ ? client_->Registrations() : 0;
}

// A 90-day certificate is due 30 days before expiry, at day 60; a 6-day one 2 days before, at day
// 4; a 365-day one hits the cap and is due at day 335.
base::Time Manager::RenewalDue(base::Time notBefore, base::Time notAfter) {
  base::Duration window = std::min(kMaxRenewWindow, notAfter.Sub(notBefore) / 3);
  return notAfter.Add(-window);
}

Manager::Entry Manager::MakeEntry(net::tls::CertificatePtr cert) {
  Entry e;
  base::Time nb = net::tls::NotBefore(cert->Leaf());
  e.notAfter = net::tls::NotAfter(cert->Leaf());
  e.renewAt = RenewalDue(nb, e.notAfter);
  // The jitter is also held to a tenth of the lifetime, so short certificates are not renewed far
  // too early: with MaxJitter at one hour, a 6-hour lifetime gives at most 36 minutes.
  base::Duration span = std::min(options_.MaxJitter, e.notAfter.Sub(nb) / 10);
  // A zero span would make the modulo below divide by zero. The offset lies in [0, span) and is
  // subtracted, so jitter only brings renewal forward; if no random bytes come, renewAt stays at
  // the plain due time.
  if (span > base::Duration(0)) {
    if (auto r = crypto::RandomBytes(8)) {
      uint64_t v = 0;
      std::memcpy(&v, r->data(), sizeof v);
      e.renewAt = e.renewAt.Add(-base::Duration(static_cast<int64_t>(v % static_cast<uint64_t>(span.count()))));
    }
  }
  e.cert = std::move(cert);
  return e;
}

// A flight already running for the host is not stopped and puts its certificate into certs_ when
// it succeeds.
void Manager::Forget(const std::string& host) {
  std::lock_guard lock(mu_);
  certs_.erase(host);
}

asio::awaitable<base::Result<Served>> Manager::GetCertificate(HelloInfo hello, base::ContextPtr ctx) {
  std::string host = ingress::certwatch::normalizeACMEHost(hello.ServerName);
  // Answered from challenges_ alone, ahead of the policy and the disk; a miss is an error, so the
  // CA is not handed the host's ordinary certificate.
  if (IsChallengeHello(hello)) {
    std::lock_guard lock(mu_);
    auto it = challenges_.find(host);
    if (it == challenges_.end()) co_return base::Fail("acme: no pending tls-alpn-01 challenge for this name");
    co_return Served{it->second, true};
  }
  if (host.empty()) co_return base::Fail("acme: missing server name");
  // Before any policy or file access: the name becomes a file name in the cache.
  if (!ValidACMEHost(host)) co_return base::Fail("acme host is invalid");

  base::Time now = options_.Now();
  {
    std::unique_lock lock(mu_);
    // A hit here returns without asking the policy. An expired entry is passed over and the
    // request goes on as if memory held nothing.
    if (auto it = certs_.find(host); it != certs_.end() && now.Before(it->second.notAfter)) {
      // Copied while locked, because another thread may change the entry after unlock. The unlock
      // must precede Join, which takes the same non-recursive mutex.
      auto cert = it->second.cert;
      bool due = !now.Before(it->second.renewAt);
      lock.unlock();
      // The returned flight is ignored: this handshake gets the current certificate at once and
      // the renewal runs behind it.
      if (due) Join(host, /*renew=*/true);
      co_return Served{cert, false};
    }
  }
  // With no policy set, Wildcard stays empty and the order is not budgeted.
  HostAdmission admission;
  if (options_.Policy) {
    auto allowed = options_.Policy(ctx, host);
    if (!allowed) co_return base::Fail(allowed.error());
    admission = std::move(*allowed);
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = failures_.find(host); it != failures_.end()) {
      // A failure at 12:00:00 is repeated to callers until 12:01:00; from that instant the entry
      // is dropped and a new attempt may start.
      if (now.Before(it->second.until)) co_return base::Fail(it->second.err);
      failures_.erase(it);
    }
  }
  auto flight = Join(host, /*renew=*/false, admission.Wildcard);
  if (!flight) co_return Refuse(host, admission.Wildcard, "order_budget");
  // Whichever ends first resumes the handshake. Testing Done afterwards, not which wait won, lets
  // a finished issuance count even when ctx ended at the same moment.
  co_await (flight->done->Wait() || ctx->Wait());
  if (!flight->done->Done()) {
    co_return base::Fail(ctx->Err().value_or(base::ErrCanceled).Wrap("acme: waiting for the certificate: "));
  }
  base::Result<net::tls::CertificatePtr> result = base::Fail("acme: issuance ended without a result");
  {
    std::lock_guard lock(mu_);
    // Copied, not moved: other handshakes may be waiting on the same flight.
    if (flight->result) result = *flight->result;
  }
  // Handled apart from other errors so that a full cache yields the fallback certificate, as a
  // spent budget does.
  if (!result && base::Is(result.error(), ErrCacheFull)) co_return Refuse(host, admission.Wildcard, "cache_full");
  if (!result) co_return base::Fail(result.error());
  co_return Served{*result, false};
}

Served Manager::Refuse(const std::string& host, const std::string& wildcard, const char* reason) {
  if (uint64_t suppressed = 0; budgetLog_.Admit(suppressed) && options_.Logger) {
    options_.Logger->Warn("acme_order_budget_exhausted",
                          {{"host", host}, {"route", wildcard}, {"reason", reason}, {"suppressed", suppressed}});
  }
  return Served{fallback_, false, true};
}

std::shared_ptr<Manager::Flight> Manager::Join(const std::string& host, bool renew, const std::string& wildcard) {
  auto flight = std::make_shared<Flight>();
  {
    std::lock_guard lock(mu_);
    // Joining a running flight spends no budget, and a renewal and a first request for one host
    // share it.
    if (auto it = flights_.find(host); it != flights_.end()) return it->second;
    if (!renew && !wildcard.empty()) {
      const base::Duration now = base::TokenBucket::At(options_.Now());
      auto route = routeBudgets_.find(wildcard);
      if (route == routeBudgets_.end()) {
        // Keeps the map from growing with routes that have gone quiet: a full bucket behaves as
        // the new one made on its next use would.
        std::erase_if(routeBudgets_, [&](const auto& kv) { return kv.second.Full(now); });
        route = routeBudgets_
                    .emplace(wildcard, base::TokenBucket::OneEvery(kWildcardOrdersPerRoute, kWildcardOrderRefillPerRoute))
                    .first;
      }
      // Both or neither: a name the node budget refuses leaves its route's budget alone, and the other way.
      base::TokenBucket routeAfter = route->second, nodeAfter = nodeBudget_;
      // With one order left for the route and none for the node, routeAfter is taken from but
      // nodeAfter refuses; the copies are dropped and the route still has its one.
      if (!routeAfter.Take(now) || !nodeAfter.Take(now)) return nullptr;
      route->second = routeAfter;
      nodeBudget_ = nodeAfter;
    }
    // Must be registered before the task starts: Run erases this entry at its end, and an insert
    // after that would leave a finished flight for later callers to join.
    flights_.emplace(host, flight);
  }
  // Started with mu_ released: called on the manager's own executor (the warm-up runs there), co_spawn runs Run
  // inline up to its first suspension, and a renewal reaches mu_ before it suspends.
  asio::co_spawn(executor_, Run(host, renew, wildcard, flight), asio::detached);
  return flight;
}

asio::awaitable<void> Manager::Run(std::string host, bool renew, std::string wildcard, std::shared_ptr<Flight> flight) {
  // Keeps the manager, and with it the cache_ that blocking jobs reach by raw pointer, alive until
  // the task ends.
  auto self = shared_from_this();
  auto result = co_await Obtain(host, renew, std::move(wildcard));
  {
    std::lock_guard lock(mu_);
    // The flight leaves in the same locked section that stores its outcome; otherwise a handshake
    // in between would see neither and could start a second order.
    flights_.erase(host);
    if (result) {
      certs_[host] = MakeEntry(*result);
      failures_.erase(host);
    } else if (base::Is(result.error(), ErrCacheFull)) {
      // Not the host's failure: the next request asks the budget again.
    } else if (!renew) {
      // A first issuance failed: expired holds are cleared out before this one is added, which
      // bounds the map.
      base::Time now = options_.Now();
      std::erase_if(failures_, [&](const auto& kv) { return !now.Before(kv.second.until); });
      failures_[host] = Failure{now.Add(kFailureHold), result.error()};
    } else if (auto it = certs_.find(host); it != certs_.end() && renew) {
      // No failure is recorded for a renewal, since the old certificate may still be served. If
      // Forget removed the entry meanwhile, there is nothing to postpone.
      it->second.renewAt = options_.Now().Add(kRenewRetry);
    }
    flight->result = std::move(result);
  }
  // Cancel is the completion signal here, not an abort. It comes after result is set, because
  // woken waiters read it at once, and outside mu_, which they take to do so.
  flight->done->Cancel();
}

asio::awaitable<base::Result<net::tls::CertificatePtr>> Manager::Obtain(std::string host, bool renew,
                                                                       std::string wildcard) {
  const DiskCache* cache = &cache_;
  // A renewal skips the disk, where it would likely find the very certificate it is to replace.
  if (!renew) {
    // Named jobs, not temporaries: g++ 12 destroys a temporary lambda passed to a coroutine twice.
    auto read = [cache, host] { return cache->Get(host); };
    auto data = co_await base::RunBlocking(base::DefaultBlockingPool(), std::move(read));
    if (data) {
      // One entry holds both key and chain, as Issue writes it, hence the same data twice. An
      // entry that does not parse, lacks the host's name or has expired counts as a miss.
      auto cert = net::tls::ParseX509KeyPair(*data, *data);
      if (cert && HasName((*cert)->Leaf(), host) && options_.Now().Before(net::tls::NotAfter((*cert)->Leaf()))) {
        co_return *cert;
      }
    }
    if (!wildcard.empty()) {
      // Counted once per budgeted order, which the budget makes rare.
      auto count = [cache] { return cache->CountHosts(); };
      std::size_t cached = co_await base::RunBlocking(base::DefaultBlockingPool(), std::move(count));
      {
        std::lock_guard lock(mu_);
        // Memory can hold more than the disk when cache writes have failed, so the larger count is
        // used.
        cached = std::max(cached, certs_.size());
      }
      if (cached >= kMaxCachedHosts) co_return base::Fail(ErrCacheFull);
    }
  }
  // Derived from Stop, not from a handshake's ctx, so a client that gives up does not end an
  // issuance others may wait for.
  auto ctx = base::Context::WithTimeout(options_.Stop, options_.IssueTimeout);
  auto cert = co_await Issue(ctx, host);
  if (!cert) co_return base::Fail(cert.error());
  co_return cert;
}

asio::awaitable<base::Result<std::shared_ptr<Client>>> Manager::AccountClient() {
  {
    std::lock_guard lock(mu_);
    if (client_) co_return client_;
  }
  const DiskCache* cache = &cache_;
  auto load = [cache]() -> base::Result<ECKeyPtr> {
    std::lock_guard lock(accountMu);
    auto pem = cache->Get(kAccountKeyEntry);
    if (pem) return ECKey::FromPEM(*pem);
    // Only a true miss creates a key. Any other read error stops here, so an existing account key
    // is not replaced because it could not be read for a moment.
    if (!base::Is(pem.error(), ErrCacheMiss)) return base::Fail(pem.error());
    auto k = ECKey::Generate();
    if (!k) return k;
    // Stored before use: a key that cannot be saved is not used for an account.
    if (auto st = cache->Put(kAccountKeyEntry, (*k)->PEM()); !st) return base::Fail(st.error());
    return k;
  };
  auto key = co_await base::RunBlocking(base::DefaultBlockingPool(), std::move(load));
  if (!key) co_return base::Fail(key.error().Wrap("acme: account key: "));
  std::lock_guard lock(mu_);
  // Checked again because another task may have created the client while this one was loading the
  // key; the first one stays and all share it.
  if (!client_) client_ = std::make_shared<Client>(options_.Client, *key);
  co_return client_;
}

asio::awaitable<base::Result<net::tls::CertificatePtr>> Manager::Issue(base::ContextPtr ctx, std::string host) {
  auto client = co_await AccountClient();
  if (!client) co_return base::Fail(client.error());
  // Counted before the request, so orders the CA turns down are included.
  ++orders_;
  std::vector<std::string> hosts{host};
  auto order = co_await (*client)->NewOrder(ctx, hosts);
  if (!order) co_return base::Fail(order.error());
  for (const auto& url : order->Authorizations) {
    if (auto st = co_await Authorize(ctx, host, url); !st) co_return base::Fail(st.error());
  }
  auto ready = co_await (*client)->WaitOrder(ctx, order->URL);
  if (!ready) co_return base::Fail(ready.error());
  if (ready->Status != "ready" && ready->Status != "valid") {
    co_return base::Fail(base::Errorf("acme: order for {} is {}{}", host, ready->Status,
                                      ready->Error.empty() ? "" : ": " + ready->Error));
  }
  // Each certificate gets a new key, renewals included, made only once the order has passed
  // authorization.
  auto key = ECKey::Generate();
  if (!key) co_return base::Fail(key.error());
  auto csr = MakeCSR(**key, hosts);
  if (!csr) co_return base::Fail(csr.error());
  // Named results, not ?: around co_await: g++ 12 miscompiles the conditional there.
  base::Result<Order> done = std::move(ready);
  // An order that is already "valid" has its certificate and skips finalization.
  if (done->Status != "valid") done = co_await (*client)->Finalize(ctx, *done, *csr);
  if (!done) co_return base::Fail(done.error());
  auto chain = co_await (*client)->FetchCertificate(ctx, done->Certificate);
  if (!chain) co_return base::Fail(chain.error());
  std::string entry = (*key)->PEM() + *chain;
  // Parsed before it is written, so an entry that does not parse never reaches the cache.
  auto cert = net::tls::ParseX509KeyPair(entry, entry);
  if (!cert) co_return base::Fail(cert.error().Wrap("acme: issued certificate: "));
  const DiskCache* cache = &cache_;
  // A failed write keeps the certificate in memory for this process; the next start orders again, so say so.
  auto write = [cache, host, entry] { return cache->Put(host, entry); };
  auto wrote = co_await base::RunBlocking(base::DefaultBlockingPool(), std::move(write));
  if (!wrote && options_.Logger) {
    options_.Logger->Error("acme_cache_write_error", {{"host", host}, {"error", wrote.error()}});
  }
  co_return *cert;
}

asio::awaitable<base::Status> Manager::Authorize(base::ContextPtr ctx, std::string host, std::string authzURL) {
  auto client = co_await AccountClient();
  if (!client) co_return base::Fail(client.error());
  auto authz = co_await (*client)->GetAuthorization(ctx, authzURL);
  if (!authz) co_return base::Fail(authz.error());
  if (authz->Status == "valid") co_return base::Ok();  // reused from an earlier order (RFC 8555 section 7.1.3)
  if (authz->Status != "pending") {
    co_return base::Fail(base::Errorf("acme: authorization for {} is {}", host, authz->Status));
  }
  // Points into authz, which must stay alive and unchanged until Accept has used the URL.
  const Challenge* ch = nullptr;
  for (const auto& c : authz->Challenges) {
    if (c.Type == "tls-alpn-01") ch = &c;
  }
  if (ch == nullptr) co_return base::Fail(base::Errorf("acme: the CA offers no tls-alpn-01 challenge for {}", host));
  auto cert = MakeChallengeCertificate(host, KeyAuthorization(ch->Token, (*client)->AccountKey()), options_.Now());
  if (!cert) co_return base::Fail(cert.error());
  {
    std::lock_guard lock(mu_);
    // Must be in place before Accept: the CA may connect as soon as it is told the challenge is
    // ready.
    challenges_[host] = *cert;
  }
  auto st = co_await (*client)->Accept(ctx, ch->URL);
  // The outcome is kept rather than returned at once, so success and failure both pass the erase
  // below.
  base::Status result = base::Ok();
  if (!st) {
    result = base::Fail(st.error());
  } else if (auto valid = co_await (*client)->WaitAuthorization(ctx, authzURL); !valid) {
    result = base::Fail(valid.error());
  }
  {
    std::lock_guard lock(mu_);
    challenges_.erase(host);
  }
  co_return result;
}

}  // namespace kavren::acme
