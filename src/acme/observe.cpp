/*
 * Decides which names may get an ACME certificate and records what became of each handshake.
 * buildACMEManager passes the host policy and account settings to the manager;
 * observingACMEGetCertificate wraps the certificate callback and sends outcomes to the log and to
 * acmeRuntimeReporter::Report, which drops repeats and starts a detached SendReport for the rest.
 * Permanent refusals are remembered in the process-wide acmeDenyCache, so their repeats stay
 * quiet. Both per-host tables pair a list in recency order with a hash map of iterators into it;
 * the two must change together under the mutex.
 */
#include "acme/observe.h"

#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "server/pinner.h"

namespace kavren::acme {

std::vector<std::string> parseDomains(std::string_view value) { return base::ParseList(value); }

// The size test demands something after the "*.": "*.a" (3 characters) is a wildcard, a bare "*."
// (2) is not.
bool isWildcardHost(std::string_view host) { return host.size() > 2 && host.starts_with("*."); }

// Items that normalise to the same name become one entry, since the result is a set. A configured
// "*.example.com" is skipped and so admits no host through this set.
StaticHosts buildStaticHosts(const std::vector<std::string>& domains) {
  StaticHosts out;
  for (const auto& d : domains) {
    std::string h = normalizeACMEHost(d);
    if (h.empty() || isWildcardHost(h)) continue;
    out.insert(std::move(h));
  }
  return out;
}

base::Result<std::string> decodeACMEEABKey(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return base::Fail("empty ACME EAB HMAC key");
  for (auto decode : {&base::Base64RawURLDecode, &base::Base64URLDecode, &base::Base64RawStdDecode,
                      &base::Base64StdDecode}) {
    if (auto key = decode(v); key && !key->empty()) return key;
  }
  // Neither error repeats the value, which is a secret and would otherwise travel to wherever the
  // error is logged.
  return base::Fail("ACME EAB HMAC key must be base64 or base64url encoded");
}

// Recognition rests on the text of the two refusals in acmeHostPolicy, so the wording must change
// in both places together. The substring search still matches once a caller has put a prefix
// before the message.
bool isPermanentACMEDeny(const base::Error* err) {
  if (err == nullptr) return false;
  const auto& m = err->Message();
  return m.find("acme host is not allowed") != std::string::npos || m.find("acme host is invalid") != std::string::npos;
}

// Serves change detection: a renewed certificate with another serial or expiry compares unequal. A
// null certificate gives "", so the recorded state of a failed host has an empty fingerprint too.
std::string acmeCertificateFingerprint(x509_st* cert) {
  if (cert == nullptr) return "";
  std::string serial = "<nil>";
  // The serial belongs to the certificate and is not freed here. The BIGNUM and the decimal string
  // are new allocations, each with its own release function.
  if (const ASN1_INTEGER* s = X509_get0_serialNumber(cert)) {
    if (BIGNUM* bn = ASN1_INTEGER_to_BN(s, nullptr)) {
      char* dec = BN_bn2dec(bn);
      if (dec) serial = dec;
      OPENSSL_free(dec);
      BN_free(bn);
    }
  }
  return serial + "|" + base::FormatRFC3339(net::tls::NotAfter(cert));
}

// The pointer is borrowed: use it only while the certificate object is held, and do not free it.
x509_st* certificateLeaf(const net::tls::CertificatePtr& cert) { return cert ? cert->Leaf() : nullptr; }

bool BoundedHostSet::Add(const std::string& host) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(host); it != index_.end()) {
    // splice relinks the node without invalidating iterators, so the one stored in index_ remains
    // correct and needs no update.
    order_.splice(order_.begin(), order_, it->second);
    return false;
  }
  order_.push_front(host);
  index_.emplace(host, order_.begin());
  // With a bound of 2, adding a, b and c gives the order c, b, a, and a is dropped. The index
  // entry goes first because its key is read from the list node that pop_back destroys.
  while (index_.size() > bound_) {
    index_.erase(order_.back());
    order_.pop_back();
  }
  return true;
}

// A lookup does not refresh the host's place in the order; only Add does. A host that is merely
// looked up can therefore still be evicted as the oldest.
bool BoundedHostSet::Contains(const std::string& host) const {
  std::lock_guard lock(mu_);
  return index_.contains(host);
}

void BoundedHostSet::Erase(const std::string& host) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(host); it != index_.end()) {
    // The list node is reached through the iterator kept in the index entry, so it has to go
    // before that entry does.
    order_.erase(it->second);
    index_.erase(it);
  }
}

std::size_t BoundedHostSet::Size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

BoundedHostSet& acmeDenyCache() {
  static auto* set = new BoundedHostSet();  // never destroyed: handshakes may still run at exit
  return *set;
}

HostPolicy acmeHostPolicy(std::shared_ptr<const StaticHosts> staticHosts, std::string cacheDir, RouteForFn routeFor) {
  return [staticHosts, cacheDir, routeFor](const base::ContextPtr&, const std::string& raw) -> base::Result<HostAdmission> {
    std::string host = normalizeACMEHost(raw);
    // The name is checked before it can become a path below.
    if (host.empty() || isWildcardHost(host) || !ValidACMEHost(host)) return base::Fail("acme host is invalid");
    // Configured hosts are settled by a set lookup and cost no file system access. A null set just
    // moves on to the next test.
    if (staticHosts && staticHosts->contains(host)) return HostAdmission{};
    if (!cacheDir.empty()) {
      struct stat st {};
      // With cacheDir "/var/acme" the host "a.example" is looked up as "/var/acme/a.example"; a
      // slash already at the end is not doubled. Existence is enough, the entry is not read here.
      std::string path = cacheDir + (cacheDir.back() == '/' ? "" : "/") + host;
      if (::stat(path.c_str(), &st) == 0) return HostAdmission{};
    }
    if (auto route = routeFor ? routeFor(host) : std::nullopt) {
      // For "a.example.com" covered by "*.example.com" the pattern travels along in the admission;
      // an exact route gives the same plain admission as a configured host.
      if (isWildcardHost(*route)) return HostAdmission{std::move(*route)};
      return HostAdmission{};
    }
    return base::Fail("acme host is not allowed");
  };
}

base::Result<std::shared_ptr<Manager>> buildACMEManager(HostPolicy policy, const ACMESettings& s,
                                                        base::ContextPtr stop, asio::any_io_executor executor,
                                                        server::Logger* logger) {
  std::string kid(base::TrimSpace(s.EABKeyID));
  std::string hmac(base::TrimSpace(s.EABHMACKey));
  // True when exactly one of the two is blank. Trimming beforehand makes a value of spaces count
  // as missing.
  if (kid.empty() != hmac.empty()) {
    return base::Fail("both KAVREN_INGRESS_ACME_EAB_KEY_ID and KAVREN_INGRESS_ACME_EAB_HMAC_KEY are required together");
  }
  ManagerOptions o;
  if (!kid.empty()) {
    auto key = decodeACMEEABKey(hmac);
    if (!key) return base::Fail(key.error());
    o.Client.EAB = ExternalAccountBinding{kid, std::move(*key)};
  }
  // An explicit URL wins over Staging; the flag matters only while DirectoryURL is empty.
  o.Client.DirectoryURL = !s.DirectoryURL.empty() ? s.DirectoryURL
                          : s.Staging             ? std::string(kStagingDirectoryURL)
                                                  : std::string(kDefaultDirectoryURL);
  if (!s.CABundleFile.empty()) {
    auto pinner = server::NewCertificatePinner(s.CABundleFile);
    if (!pinner) return base::Fail(pinner.error().Wrap("acme CA bundle: "));
    o.Client.RootCAsPEM = pinner->CAPoolPEM();
  }
  o.Client.Email = std::string(base::TrimSpace(s.Email));
  o.CacheDir = s.CacheDir;
  o.Policy = std::move(policy);
  o.Stop = std::move(stop);
  o.Logger = logger;
  return Manager::New(std::move(o), std::move(executor));
}

// Without a certificate the issuer and both dates keep their defaults, as in pending and failed
// reports. The certificate pointer is not stored, so Report can send the record after its caller
// has let go of the certificate.
types::CertificateRequest acmeCertificateRequest(const std::string& host, const std::string& status,
                                                 const std::string& errText, x509_st* cert) {
  types::CertificateRequest r;
  r.ManagedBy = "acme";
  r.Domain = host;
  r.Status = status;
  r.LastError = errText;
  if (cert != nullptr) {
    r.Issuer = net::tls::IssuerRFC2253(cert);
    r.IssuedAt = base::FormatRFC3339(net::tls::NotBefore(cert));
    r.ExpiresAt = base::FormatRFC3339(net::tls::NotAfter(cert));
  }
  return r;
}

acmeRuntimeReporter::acmeRuntimeReporter(ReportFn reporter, server::Logger* logger, asio::any_io_executor executor,
                                         base::NowFunc now, std::size_t bound)
    : reporter_(std::move(reporter)), logger_(logger), executor_(std::move(executor)), now_(std::move(now)),
      bound_(bound) {}

// The reporter has to be owned by a shared_ptr, because Report calls shared_from_this, which
// throws on an object without such an owner.
std::shared_ptr<acmeRuntimeReporter> newACMERuntimeReporter(ReportFn reporter, server::Logger* logger,
                                                            asio::any_io_executor executor) {
  return std::make_shared<acmeRuntimeReporter>(std::move(reporter), logger, std::move(executor));
}

std::size_t acmeRuntimeReporter::Tracked() const {
  std::lock_guard lock(mu_);
  return observed_.size();
}

namespace {

asio::awaitable<void> SendReport(std::shared_ptr<acmeRuntimeReporter> self, ReportFn send, server::Logger* logger,
                                 types::CertificateRequest req, std::atomic<std::size_t>* inFlight,
                                 std::function<void()> onSent) {
  (void)self;  // held so the counter and the state outlive the send
  // Copied before req is moved into the send, since the error line still needs both.
  std::string host = req.Domain, status = req.Status;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kReportTimeout);
  auto st = co_await send(ctx, std::move(req));
  if (!st) {
    if (logger) logger->Error("acme_runtime_cert_report_error", {{"error", st.error()}, {"host", host}, {"status", status}});
  } else {
    onSent();
  }
  // Reached after a refused send as well as a successful one, giving back the slot that Report
  // reserved.
  --*inFlight;
}

}  // namespace

// Records the outcome under the lock and starts the send after releasing it. Handshakes of the
// same host arriving during the send find that state and are dropped as repeats.
void acmeRuntimeReporter::Report(const std::string& rawHost, std::string status, std::string errText,
                                 x509_st* cert) {
  if (!reporter_) return;
  std::string host = normalizeACMEHost(rawHost);
  if (host.empty() || isWildcardHost(host)) return;
  status = std::string(base::TrimSpace(status));
  if (status.empty()) status = "pending";
  errText = std::string(base::TrimSpace(errText));
  std::string fp = acmeCertificateFingerprint(cert);
  base::Time now = now_();
  {
    std::lock_guard lock(mu_);
    auto it = observed_.find(host);
    if (it != observed_.end()) {
      const auto& s = it->second.state;
      order_.splice(order_.begin(), order_, it->second.pos);
      // An unchanged outcome 29 s after the recorded one is dropped, one at 30 s goes out. A
      // dropped call leaves LastAttempt alone, so steady traffic cannot postpone the next report
      // for ever.
      if (s.LastFingerprint == fp && s.LastStatus == status && s.LastError == errText &&
          now.Sub(s.LastAttempt) < kReportDedupWindow) {
        return;
      }
    } else {
      order_.push_front(host);
      it = observed_.emplace(host, Slot{{}, order_.begin()}).first;
      // The new host sits at the front and the loop takes from the back, so with a bound of at
      // least 1 the iterator `it` survives: erasing other entries does not invalidate it.
      while (observed_.size() > bound_) {
        observed_.erase(order_.back());
        order_.pop_back();
      }
    }
    it->second.state = acmeRuntimeReportState{fp, status, errText, now};
  }
  // Reserving and testing are one atomic step, so parallel callers cannot overshoot. fetch_add
  // returns the old count: the 256th send sees 255 and runs, the 257th sees 256 and undoes its
  // reservation.
  if (inFlight_.fetch_add(1) >= kMaxReportsInFlight) {
    --inFlight_;
    ++dropped_;
    return;
  }
  auto req = acmeCertificateRequest(host, status, errText, cert);
  // The callback looks the host up again because it may have been evicted during the send. It
  // never inserts, which keeps the table within its bound.
  std::weak_ptr<acmeRuntimeReporter> weak = weak_from_this();
  auto onSent = [weak, host, fp, status, errText, now] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    if (auto it = self->observed_.find(host); it != self->observed_.end()) {
      it->second.state = acmeRuntimeReportState{fp, status, errText, now};
    }
  };
  asio::co_spawn(executor_, SendReport(shared_from_this(), reporter_, logger_, std::move(req), &inFlight_, onSent),
                 asio::detached);
}

CertificateFn observingACMEGetCertificate(CertificateFn inner, std::shared_ptr<acmeRuntimeReporter> reporter,
                                          std::string challengeType, server::Logger* logger,
                                          std::shared_ptr<SuppressingGate> denials) {
  if (!denials) denials = std::make_shared<SuppressingGate>(kDenialBurst, kDenialRefill);
  // One line per visitor's handshake would let any client write them at will: per host, one per interval.
  auto solvedLines = std::make_shared<server::LineBounds>();
  // The captures live in the closure and not in the coroutine frame, so the returned function must
  // stay alive until a call it started has finished. Copies of it share one gate and one set of
  // line bounds.
  return [inner, reporter, challengeType, logger, denials, solvedLines](
             HelloInfo hello, base::ContextPtr ctx) -> asio::awaitable<base::Result<Served>> {
    auto result = co_await inner(hello, ctx);
    // The CA's validation handshakes are not visitors: the challenge certificate is no issued certificate.
    if (IsChallengeHello(hello)) co_return result;
    std::string host = normalizeACMEHost(hello.ServerName);
    if (host.empty() || isWildcardHost(host)) co_return result;
    if (!result) {
      const base::Error& err = result.error();
      const bool permanent = isPermanentACMEDeny(&err);
      // Add returns false for a host already known as denied, so repeats leave here before they
      // spend anything from the gate.
      if (permanent && !acmeDenyCache().Add(host)) co_return result;
      // Any visitor can send names that fail: what they cost in reports and lines is bounded.
      auto suppressed = denials->Admit();
      if (!suppressed) co_return result;
      if (reporter) reporter->Report(host, "failed", err.Message(), nullptr);
      if (logger) {
        server::Fields fields{{"host", host}, {"challenge_type", challengeType}, {"error", err}};
        if (permanent) {
          fields.emplace("note", "host is not in the ACME allowlist; subsequent denials suppressed (permanent denial)");
        }
        if (*suppressed > 0) fields.emplace("suppressed", *suppressed);
        logger->Warn("acme_challenge_failed", fields);
      }
      co_return result;
    }
    // Over the order budget: the manager has logged it; there is no certificate of the host to report.
    if (result->Fallback) co_return result;
    x509_st* leaf = certificateLeaf(result->Cert);
    if (leaf == nullptr) {
      if (reporter) reporter->Report(host, "failed", "issued certificate could not be parsed", nullptr);
      co_return result;
    }
    // Runs for every handshake served with a readable leaf and relies on the reporter to thin out
    // the repeats.
    if (reporter) reporter->Report(host, "issued", "", leaf);
    if (logger) {
      logger->Info(solvedLines->For(host), "acme_challenge_solved",
                   {{"host", host}, {"challenge_type", challengeType}, {"serial", net::tls::SerialHex(leaf)},
                    {"expires", base::FormatRFC3339(net::tls::NotAfter(leaf))},
                    {"issuer", net::tls::IssuerCommonName(leaf)}});
    }
    co_return result;
  };
}

}  // namespace kavren::acme
