/*
 * Keeps a certificate pair current from disk and tells the coordinator which names it covers. A
 * Watcher holds the pair under a reader-writer lock: Load fills it, Start replaces it when a
 * file's modification time moves forward, and GetCertificate hands out the held pointer. The
 * observer is a separate loop fed by callbacks: it turns the current certificate into one request
 * per normalised name and sends those whose fingerprint is new or changed. Parsing stays outside
 * the lock, so handshakes wait only for a pointer swap.
 */
#include "ingress/certwatch/certwatch.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/netip.h"
#include "base/strings.h"
#include "base/ticker.h"

namespace kavren::ingress::certwatch {
namespace {

// Ordered by seconds first, with nanoseconds only breaking a tie: {9, 900} is not later than {10,
// 5}, while {10, 6} is.
struct MTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator>(const MTime& o) const { return sec != o.sec ? sec > o.sec : nsec > o.nsec; }
};

// Follows symbolic links, so a link switched to a newer target shows that target's time.
base::Result<MTime> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("stat {}: {}", path, std::strerror(errno)));
  }
  return MTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

std::shared_ptr<Watcher> Watcher::New(std::string certFile, std::string keyFile, base::Duration interval,
                                      std::function<void()> onChange) {
  // The constructor is private, which rules out std::make_shared; this static member can still
  // call new.
  std::shared_ptr<Watcher> w(new Watcher());
  w->certFile_ = std::move(certFile);
  w->keyFile_ = std::move(keyFile);
  w->interval_ = interval;
  w->onChange_ = std::move(onChange);
  return w;
}

base::Status Watcher::Load() {
  // Files are read and parsed before the lock is taken, and cert_ is touched only after success.
  auto cert = net::tls::LoadX509KeyPair(certFile_, keyFile_);
  if (!cert) return base::Fail(cert.error());
  std::unique_lock lock(mu_);
  cert_ = std::move(*cert);
  return {};
}

base::Result<net::tls::CertificatePtr> Watcher::GetCertificate() const {
  std::shared_lock lock(mu_);
  if (!cert_) return base::Fail("certificate not loaded");
  // The caller gets its own copy of the pointer, made under the lock; a later reload replaces
  // cert_ but not what the caller holds.
  return cert_;
}

// stop_ is made with the watcher and never renewed, so a stop is final.
void Watcher::Stop() { stop_->Cancel(); }

asio::awaitable<base::Status> Watcher::Start(base::ContextPtr ctx) {
  // done ends with the caller's ctx or with Stop(), whichever comes first, so the loop has one
  // context to wait on. reg stays in the coroutine frame for as long as Start runs.
  auto done = base::Context::WithCancel(ctx);
  auto reg = stop_->OnCancel([done] { done->Cancel(); });
  if (interval_ <= base::Duration(0)) {
    co_await done->Wait();
    co_return base::Ok();
  }
  auto certTime = Stat(certFile_);
  if (!certTime) co_return base::Fail(certTime.error());
  auto keyTime = Stat(keyFile_);
  if (!keyTime) co_return base::Fail(keyTime.error());
  MTime lastCert = *certTime, lastKey = *keyTime;

  base::Ticker ticker(co_await asio::this_coro::executor, interval_);
  while (co_await ticker.Next(done)) {
    auto c = Stat(certFile_);
    auto k = Stat(keyFile_);
    // A file may be briefly absent while it is being replaced. The tick is skipped and the old
    // baseline kept, so the change is still seen once both files are back.
    if (!c || !k) continue;
    // One later time is enough. With baselines of 100 s for both, 100 and 101 reload the pair,
    // while 100 and 100 do not. A file put back with an older time does not count as a change.
    if (!(*c > lastCert) && !(*k > lastKey)) continue;
    // Loaded outside the lock; a pair caught between its two writes fails and is retried next tick.
    auto cert = net::tls::LoadX509KeyPair(certFile_, keyFile_);
    if (!cert) continue;
    {
      std::unique_lock lock(mu_);
      cert_ = std::move(*cert);
    }
    // The baseline moves only after a successful load, which is what makes a failed pair come up
    // again. It takes the times read before the load, so a write that lands during the load still
    // looks newer at the next tick.
    lastCert = *c;
    lastKey = *k;
    // Called with the lock released and the new pair in place, so the callback can call
    // GetCertificate without deadlock.
    if (onChange_) onChange_();
  }
  ticker.Stop();
  co_return base::Ok();
}

// The port goes before the dot, since the dot is last only then: " Shop.Example.:443" becomes
// "shop.example.:443", then "shop.example.", then "shop.example". A lone "." is kept.
std::string normalizeACMEHost(std::string_view host) {
  std::string h = base::ToLowerASCII(base::TrimSpace(host));
  if (h.find(':') != std::string::npos) {
    if (auto hp = base::SplitHostPort(h)) h = base::ToLowerASCII(hp->first);
  }
  // "shop.example." names the same host; the manager serves and caches it without the root's dot, and its
  // reports and policy must speak of the same name.
  if (h.size() > 1 && h.back() == '.') h.pop_back();
  return h;
}

std::vector<std::string> certificateDNSNames(x509_st* leaf) {
  std::vector<std::string> out;
  if (!leaf) return out;
  std::set<std::string> seen;
  for (const auto& n : net::tls::DNSNames(leaf)) {
    auto h = normalizeACMEHost(n);
    // Repeats are judged after normalising, so "A.example" and "a.example." give one entry.
    if (h.empty() || !seen.insert(h).second) continue;
    out.push_back(h);
  }
  if (out.empty()) {
    auto cn = normalizeACMEHost(net::tls::CommonName(leaf));
    if (!cn.empty()) out.push_back(cn);
  }
  return out;
}

std::vector<types::CertificateRequest> staticTLSCertificateRequests(const net::tls::CertificatePtr& cert,
                                                                    base::Time now) {
  std::vector<types::CertificateRequest> out;
  if (!cert || !cert->Leaf()) return out;
  if (now.IsZero()) now = base::Time::Now();
  auto names = certificateDNSNames(cert->Leaf());
  if (names.empty()) return out;
  auto notBefore = net::tls::NotBefore(cert->Leaf());
  auto notAfter = net::tls::NotAfter(cert->Leaf());
  // One status serves all names of the certificate. The comparison is strict: an expiry equal to
  // now is already "expired".
  std::string status = notAfter.After(now) ? "issued" : "expired";
  for (const auto& name : names) {
    types::CertificateRequest r;
    r.ManagedBy = "external";
    r.Domain = name;
    r.Wildcard = name.size() > 2 && name.starts_with("*.");
    r.Status = status;
    r.Issuer = net::tls::IssuerRFC2253(cert->Leaf());
    r.IssuedAt = base::FormatRFC3339(notBefore);
    r.ExpiresAt = base::FormatRFC3339(notAfter);
    out.push_back(std::move(r));
  }
  return out;
}

// Decides whether a name is reported again. A renewal shows through the expiry and a lapse through
// the status; the issue time is not part of it. The issuer keeps its case.
std::string staticTLSCertificateRequestFingerprint(const types::CertificateRequest& r) {
  return base::ToLowerASCII(base::TrimSpace(r.Domain)) + "|" + base::ToLowerASCII(base::TrimSpace(r.Status)) +
         "|" + std::string(base::TrimSpace(r.Issuer)) + "|" + std::string(base::TrimSpace(r.ExpiresAt));
}

// The logger is held by reference across suspensions, so it must outlive this task. The table of
// reported names is local to the coroutine and needs no lock.
asio::awaitable<void> observeStaticTLSCertificates(base::ContextPtr stop, CurrentCertificateFn current,
                                                   ReportFn report, server::Logger& logger,
                                                   base::Duration interval, base::NowFunc now) {
  if (!current || !report) co_return;
  struct State {
    std::string fingerprint, status;
  };
  std::map<std::string, State> observed;
  base::Ticker ticker(co_await asio::this_coro::executor, interval);
  do {
    auto cert = current();
    if (!cert) {
      logger.Error("static_tls_cert_observe_error", {{"error", cert.error()}});
      // In a do-while loop, continue jumps to the condition, so a failed read still waits for the
      // next tick instead of spinning.
      continue;
    }
    for (auto& req : staticTLSCertificateRequests(*cert, now())) {
      auto key = base::ToLowerASCII(base::TrimSpace(req.Domain));
      if (key.empty()) continue;
      auto fp = staticTLSCertificateRequestFingerprint(req);
      std::string status(base::TrimSpace(req.Status));
      auto it = observed.find(key);
      if (it != observed.end() && it->second.fingerprint == fp && it->second.status == status) continue;
      // Copied because req is moved into the report call, and the error log below still needs both
      // values.
      auto domain = req.Domain;
      auto rawStatus = req.Status;
      auto st = co_await report(stop, std::move(req));
      if (!st) {
        logger.Error("static_tls_cert_report_error",
                     {{"error", st.error()}, {"domain", domain}, {"status", rawStatus}});
        continue;
      }
      // Recorded only after a successful report, so a name whose report failed is sent again on
      // the next pass.
      observed[key] = State{fp, status};
    }
  } while (co_await ticker.Next(stop));
  ticker.Stop();
}

}  // namespace kavren::ingress::certwatch
