/*
 * Keeps certificates requested ahead of visitors and tells the coordinator how each host stands.
 * warmACMECerts runs one Pass at once and further ones on a ticker; Pass hands hosts to warmHost,
 * which calls the certificate function, derives a status and lets reportState send it if something
 * changed. attempts_ spaces the tries of a host and observed_ remembers its last delivered state;
 * both are unlocked, so passes must not overlap. The deny cache is shared with the handshake
 * wrapper.
 */
#include "acme/warmup.h"

#include "base/strings.h"
#include "base/ticker.h"

namespace kavren::acme {

constexpr base::Duration kRenewalWindow = 30 * 24 * base::kHour;

// A certificate that expires on day 90 enters the window on day 60, that exact instant included. A
// zero `now` is replaced by the present time, and an expiry that reads as zero never counts as
// due.
bool acmeRenewalWindowStarted(x509_st* cert, base::Time now) {
  if (cert == nullptr) return false;
  if (now.IsZero()) now = base::Time::Now();
  base::Time notAfter = net::tls::NotAfter(cert);
  if (notAfter.IsZero()) return false;
  return !now.Before(notAfter.Add(-kRenewalWindow));
}

// A certificate already inside the window is "issued" when first seen, as no fingerprint matches
// yet, and "renewing" when seen again. Its replacement has another fingerprint and is "issued"
// once more.
std::string deriveACMECertificateRuntimeStatus(const acmeObservedHostState& prev, x509_st* cert, base::Time now) {
  if (cert == nullptr) return "failed";
  if (acmeRenewalWindowStarted(cert, now) && !prev.LastFingerprint.empty() &&
      prev.LastFingerprint == acmeCertificateFingerprint(cert)) {
    return "renewing";
  }
  return "issued";
}

Warmup::Warmup(CertificateFn get, std::function<std::vector<std::string>()> routeHosts,
               std::shared_ptr<const StaticHosts> staticHosts, ReportFn report, server::Logger* logger,
               base::ContextPtr stop, WarmupOptions options)
    : get_(std::move(get)), routeHosts_(std::move(routeHosts)), staticHosts_(std::move(staticHosts)),
      report_(std::move(report)), logger_(logger), stop_(std::move(stop)), options_(std::move(options)) {}

asio::awaitable<void> Warmup::Pass() {
  if (staticHosts_) {
    for (const auto& h : *staticHosts_) co_await warmHost(h, false);
  }
  if (routeHosts_) {
    // The loop holds the returned list until it ends, so the references stay valid across the
    // suspensions in warmHost.
    for (const auto& h : routeHosts_()) co_await warmHost(h, true);
  }
}

asio::awaitable<void> Warmup::warmHost(const std::string& host, bool fromRoutes) {
  if (host.empty() || isWildcardHost(host)) co_return;
  // A host refused before its route existed is tried again once the route table lists it.
  if (fromRoutes) acmeDenyCache().Erase(host);
  if (acmeDenyCache().Contains(host)) co_return;
  auto mono = options_.Mono();
  // With the default gap, a host tried at minute 0 is skipped at 9:30 and tried again from minute
  // 10. The time is stored before the call, so a failed try waits just as long, and a host in both
  // lists is normally asked once in a pass.
  if (auto it = attempts_.find(host); it != attempts_.end() && mono - it->second < options_.Gap) co_return;
  attempts_[host] = mono;
  acmeObservedHostState prev = observed_[host];
  // The fingerprint is empty before a certificate has been recorded, and again after a recorded
  // failure, because reportState then stores the fingerprint of a null certificate.
  if (prev.LastFingerprint.empty()) co_await reportState(host, "pending", "", nullptr);
  HelloInfo hello{host, {}};
  auto ctx = base::Context::WithCancel(stop_);
  auto got = co_await get_(hello, ctx);
  base::Time now = options_.Now();
  if (!got) {
    const base::Error& err = got.error();
    if (isPermanentACMEDeny(&err)) acmeDenyCache().Add(host);
    if (logger_) logger_->Error("acme_cert_issue_error", {{"error", err}, {"host", host}});
    // Decided from the last known expiry, which survives failed attempts.
    std::string status = observed_[host].LastNotAfter.After(now) ? "renewing" : "failed";
    co_await reportState(host, status, err.Message(), nullptr);
    co_return;
  }
  x509_st* leaf = certificateLeaf(got->Cert);
  if (leaf == nullptr) {
    co_await reportState(host, "failed", "issued certificate could not be parsed", nullptr);
    co_return;
  }
  co_await reportState(host, deriveACMECertificateRuntimeStatus(observed_[host], leaf, now), "", leaf);
}

asio::awaitable<void> Warmup::reportState(const std::string& host, const std::string& status,
                                          const std::string& errText, x509_st* cert) {
  acmeObservedHostState& st = observed_[host];
  std::string fp = acmeCertificateFingerprint(cert);
  std::string trimmed(base::TrimSpace(errText));
  // An identical state is not sent again, which keeps a healthy host quiet from one try to the
  // next.
  if (st.LastStatus == status && st.LastError == trimmed && st.LastFingerprint == fp) co_return;
  if (report_ && !host.empty()) {
    auto req = acmeCertificateRequest(host, status, trimmed, cert);
    auto sent = co_await report_(stop_, std::move(req));
    if (!sent) {
      if (logger_) logger_->Error("acme_cert_report_error", {{"error", sent.error()}, {"host", host}, {"status", status}});
      // Leaving before the state is stored makes the next try see a difference and send the report
      // again.
      co_return;
    }
  }
  acmeObservedHostState& after = observed_[host];
  after.LastFingerprint = fp;
  after.LastStatus = status;
  after.LastError = trimmed;
  if (cert != nullptr) after.LastNotAfter = net::tls::NotAfter(cert);
}

asio::awaitable<void> warmACMECerts(base::ContextPtr stop, CertificateFn get,
                                    std::function<std::vector<std::string>()> routeHosts,
                                    std::shared_ptr<const StaticHosts> staticHosts, ReportFn report,
                                    server::Logger* logger, WarmupOptions options) {
  if (!get || !routeHosts) co_return;
  // Read before options is moved into the Warmup below; stop is copied there because the ticker
  // loop still uses it.
  base::Duration period = options.Period;
  Warmup w(std::move(get), std::move(routeHosts), std::move(staticHosts), std::move(report), logger, stop,
           std::move(options));
  co_await w.Pass();
  // Created after the first pass, so the first interval starts when that pass is done and not when
  // the task began.
  base::Ticker ticker(co_await asio::this_coro::executor, period);
  while (co_await ticker.Next(stop)) co_await w.Pass();
  ticker.Stop();
}

}  // namespace kavren::acme
