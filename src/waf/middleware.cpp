#include "waf/middleware.h"

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/strings.h"
#include "net/http/client_addr.h"
#include "server/logger.h"
#include "waf/allowlist.h"
#include "waf/audit.h"
#include "waf/auth_path.h"
#include "waf/block_logger.h"
#include "waf/bypass.h"
#include "waf/challenge.h"
#include "waf/client_ip.h"
#include "waf/engine.h"
#include "waf/pressure.h"
#include "waf/request_context.h"
#include "waf/status_capture.h"
#include "waf/vhost.h"
#include "waf/vhost_anomaly.h"
#include "waf/vhost_ratelimit.h"
#include "waf/waf_metrics.h"

namespace kavren::waf {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The refusals the pipeline writes itself.
constexpr std::string_view kBodyPressureThrottle =
    "429 Too Many Requests - Request throttled by WAF pressure controls\n";
constexpr std::string_view kBodyPressureIneligible =
    "429 Too Many Requests - Suspicious traffic requires browser verification or backoff\n";
constexpr std::string_view kBodyPressureBlock = "403 Forbidden - Request blocked by WAF pressure controls\n";
constexpr std::string_view kBodyCountry = "403 Forbidden - country not allowed\n";
constexpr std::string_view kBodyAllowlist = "403 Forbidden - source IP not in vhost allowlist\n";
constexpr std::string_view kBodyRate = "429 Too Many Requests - per-vhost rate limit\n";
constexpr std::string_view kBodyMethod = "405 Method Not Allowed - vhost allowlist\n";
constexpr std::string_view kBodyContentType = "415 Unsupported Media Type - vhost allowlist\n";
constexpr std::string_view kBodyAnomaly = "429 Too Many Requests - per-vhost anomaly detected\n";
constexpr std::string_view kBodyRuleBlock = "403 Forbidden - Request blocked by WAF\n";
constexpr std::string_view kBodyRuleIneligible =
    "403 Forbidden - Challenge required but this request cannot complete browser verification\n";
constexpr std::string_view kBodyCaptureTimeout = "408 Request Timeout - request body too slow for inspection\n";

constexpr std::string_view kPressureChallengeReason =
    "Request behavior looks automated or anomalous. Additional browser verification is required.";
constexpr std::string_view kRuleChallengeReason =
    "A WAF rule requires additional client verification before continuing.";

constexpr std::string_view kInstallerPaths[] = {"/install.sh", "/relay-setup.sh", "/install/relay-setup.sh",
                                                "/v1/relay/enroll-exchange", "/v1/auth/device", "/v1/auth/device/poll"};

asio::awaitable<void> refuse(http::ResponseWriter& w, int status, std::string_view body,
                             std::string_view retryAfter = {}) {
  w.Header().Set("Content-Type", kPlainText);
  if (!retryAfter.empty()) w.Header().Set("Retry-After", retryAfter);
  w.WriteHeader(status);
  // The client may be gone; there is nothing to do about a failed refusal.
  (void)co_await w.Write(body);
}

std::map<std::string, std::string> signalTable(const pressureSignals& signals) {
  std::map<std::string, std::string> out;
  for (const pressureSignal& s : signals) out.emplace(std::string(s.name), std::to_string(s.count));
  return out;
}

std::string scoreText(const pressureResult& res) { return fmt::format("score={} {}", res.Score, res.Reason); }

std::string metricRuleID(const Rule& rule) { return rule.ID.empty() ? rule.Name : rule.ID; }

// What step 5 makes of a request: no bypass; pass; pass after the host's IP allow list; or, for a static file
// fetched with a query string, the host's IP allow list and the rules on the query alone.
enum class bypassKind { kNone, kPass, kPassKeepHostAllowlist, kInspectQuery };

bool isInstallerPath(std::string_view path) {
  for (std::string_view p : kInstallerPaths) {
    if (path == p) return true;
  }
  return path.starts_with("/v1/install/");
}

bypassKind pathBypass(const http::Request& r, const MiddlewareOptions& opts, bool coordinatorInternal) {
  const std::string_view path = r.url.path;
  if (path.starts_with("/.well-known/acme-challenge/")) return bypassKind::kPass;
  if (path == "/health" || path == "/ready" || path == "/live") return bypassKind::kPass;
  if (path == "/metrics") return bypassKind::kPass;
  if (coordinatorInternal &&
      (isCoordinatorEnrollmentRequest(&r) || isCoordinatorHeartbeatRequest(&r) || path.starts_with("/v1/stream"))) {
    return bypassKind::kPass;
  }
  // Git transport and static files skip the rules but not a host's IP allow list (see bypass.h).
  if (isGitSmartHTTPTransport(&r)) return bypassKind::kPassKeepHostAllowlist;
  if (opts.BypassDashboardAPI && path.starts_with("/api/")) return bypassKind::kPass;
  if (isStaticAsset(path) && isBodilessFetch(r)) {
    // A query string reaches whatever serves the path ("/index.php/a.css?id=..."): the rules read it.
    return r.url.rawQuery.empty() ? bypassKind::kPassKeepHostAllowlist : bypassKind::kInspectQuery;
  }
  if (coordinatorInternal && (path.starts_with("/v1/quic") || isCoordinatorInternalAPIPath(path))) {
    return bypassKind::kPass;
  }
  if (isInstallerPath(path)) return bypassKind::kPass;
  return bypassKind::kNone;
}

class wafMiddleware final : public http::Handler {
 public:
  wafMiddleware(std::shared_ptr<server::Logger> logger, std::shared_ptr<BlockLogger> blockLogger,
                http::HandlerPtr next, MiddlewareOptions options, pipelineParts parts)
      : logger_(std::move(logger)),
        blockLogger_(std::move(blockLogger)),
        next_(std::move(next)),
        opts_(std::move(options)),
        parts_(std::move(parts)),
        banDuration_(opts_.FirewallBanDuration > base::Duration::zero() ? opts_.FirewallBanDuration
                                                                         : kDefaultFirewallBanDuration) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  // What one request's run has learnt, read by the after-steps.
  struct requestState {
    std::string clientIP;
    bool trustedInternal = false;
    bool outcomeBlocked = false;
    VHostConfigPtr vhost;
    // The host's policy was applied (step 8): only then does the request leave an anomaly sample. Bypassed
    // requests (static files, git transport) leave none, so their 404s cannot throttle a host.
    bool hostPolicyApplied = false;
    // The rules saw part of the body only: the request must not reach the next handler.
    bool bodyIncomplete = false;
    std::optional<bool> cleared;         // HasClearance, once asked
    std::optional<std::string> country;  // clientCountry, once asked
  };
  // The engine's question whether the client has answered a challenge, answered once per request.
  class clearanceAnswer final : public ChallengeAnswer {
   public:
    clearanceAnswer(const wafMiddleware& m, const http::Request& r, requestState& st) : m_(m), r_(r), st_(st) {}
    bool Answered() override { return m_.hasClearance(r_, st_); }

   private:
    const wafMiddleware& m_;
    const http::Request& r_;
    requestState& st_;
  };
  // The country the host's policy and the audit events read is the one the engine's conditions read.
  class countryAnswer final : public CountrySource {
   public:
    countryAnswer(const wafMiddleware& m, const http::Request& r, requestState& st) : m_(m), r_(r), st_(st) {}
    const std::string& Country() override { return m_.clientCountry(r_, st_); }

   private:
    const wafMiddleware& m_;
    const http::Request& r_;
    requestState& st_;
  };

  Engine& engine() const { return parts_.engine ? *parts_.engine : GetEngine(); }
  challengeManager& challenge() const { return parts_.challenge ? *parts_.challenge : GetChallengeManager(); }
  authPathDetector& authPath() const { return parts_.authPath ? *parts_.authPath : GetAuthPathDetector(); }
  Metrics& metrics() const { return parts_.metrics ? *parts_.metrics : WAFMetrics(); }
  base::Time now() const { return parts_.now ? parts_.now() : base::Time::Now(); }
  // The detector scores no trusted-internal request ("allow", score 0, nothing counted): step 2 has found out
  // already whether r is one, so the detector is asked only about the others.
  bool scoresPressure(const requestState& st) const { return parts_.pressure || !st.trustedInternal; }
  pressureResult evaluatePressure(const http::Request& r, std::string_view clientIP) const {
    if (parts_.pressure) return parts_.pressure(r, clientIP);
    return GetPressureDetector().Score(r, clientIP);
  }

  asio::awaitable<void> pass(http::ResponseWriter& w, http::Request& r) { co_await next_->ServeHTTP(w, r); }
  // Passing after inspection: a request whose body the rules saw only in part is refused instead.
  asio::awaitable<void> passInspected(http::ResponseWriter& w, http::Request& r, const requestState& st);
  bool hasClearance(const http::Request& r, requestState& st) const {
    if (!st.cleared) st.cleared = challenge().HasClearance(r, st.clientIP);
    return *st.cleared;
  }
  // The client's country as the WAF believes it: a trusted proxy's header, else the configured country
  // resolver, else the process resolver; "" when none can tell.
  const std::string& clientCountry(const http::Request& r, requestState& st) const;
  // Steps 3 to 11 (the after-steps are the caller's).
  asio::awaitable<void> run(http::ResponseWriter& w, http::Request& r, requestState& st);
  // A refusal decided (and logged, counted and audited) by a check that does not suspend; the caller writes
  // it. Most requests pass these checks, and a coroutine per check cost a frame each.
  struct refusal {
    int status = 0;
    std::string_view body;
    std::string retryAfter;
  };
  // The per-host checks of step 8.
  std::optional<refusal> hostPolicy(const http::Request& r, requestState& st);
  std::optional<refusal> hostAllowlist(const http::Request& r, requestState& st);
  asio::awaitable<void> matched(http::ResponseWriter& w, http::Request& r, requestState& st, const Rule& rule);
  void afterSteps(const statusCapturingWriter& sw, const http::Request& r, requestState& st);

  AuditEvent auditEvent(const http::Request& r, requestState& st, std::string_view action, int status) const;
  void audit(AuditEvent e) const {
    if (opts_.AuditLogger) opts_.AuditLogger->Record(std::move(e));
  }
  void securityEvent(std::string_view event, std::string_view clientIP, const server::Fields& fields) const {
    if (logger_) server::LogSecurityEvent(*logger_, event, clientIP, "waf", fields);
  }
  // Addresses the node never bans: its own loopback callers, the proxies it trusts, the global allowlist.
  bool banProtected(std::string_view clientIP) const;
  // Hands the client to the enforcer unless it is protected or already handed over for this ban. Gives
  // whether the client is (or already was) handed over.
  asio::awaitable<bool> handOffBan(std::string_view clientIP, std::string_view reason);

  const std::shared_ptr<server::Logger> logger_;
  const std::shared_ptr<BlockLogger> blockLogger_;
  const http::HandlerPtr next_;
  const MiddlewareOptions opts_;
  const pipelineParts parts_;
  const base::Duration banDuration_;
  recentBanCache recentBans_;

  // Refusals any client drives per request: the host policy's per host, the others per id.
  mutable server::LineBound bodyCaptureLines_;     // "waf_body_capture_incomplete"
  mutable server::LineBound banFailedLines_;       // "waf_direct_ban_failed"
  mutable server::LineBounds ipAllowlistLines_;    // "waf_vhost_ip_allowlist_blocked"
  mutable server::LineBounds countryLines_;        // "waf_vhost_country_blocked"
  mutable server::LineBounds rateLimitedLines_;    // "waf_vhost_rate_limited"
  mutable server::LineBounds methodLines_;         // "waf_vhost_method_blocked"
  mutable server::LineBounds contentTypeLines_;    // "waf_vhost_content_type_blocked"
  mutable server::LineBounds anomalyLines_;        // "waf_vhost_anomaly_throttled"
};

AuditEvent wafMiddleware::auditEvent(const http::Request& r, requestState& st, std::string_view action,
                                     int status) const {
  AuditEvent e;
  e.Action = std::string(action);
  e.Host = r.host;
  e.ClientIP = st.clientIP;
  e.Method = r.method;
  e.Path = r.url.path;
  e.UserAgent = std::string(r.header.First("User-Agent"));
  e.Country = clientCountry(r, st);
  e.Status = status;
  return e;
}

const std::string& wafMiddleware::clientCountry(const http::Request& r, requestState& st) const {
  if (st.country) return *st.country;
  if (opts_.CountryResolver && !peerSpeaksForOthers(r, opts_.TrustedProxies)) {
    st.country = base::ToUpperASCII(opts_.CountryResolver->Resolve(st.clientIP));
  } else {
    st.country = requestCountry(r, st.clientIP, opts_.TrustedProxies);
  }
  return *st.country;
}

asio::awaitable<void> wafMiddleware::passInspected(http::ResponseWriter& w, http::Request& r,
                                                   const requestState& st) {
  if (!st.bodyIncomplete) {
    co_await pass(w, r);
    co_return;
  }
  // The capture waits a bounded time (kBodyCaptureWait) for the start of the body that the rules read, then
  // refuses what has not come. Waiting on until the body's end would have no bound at all: the server gives a
  // body no time-out (long uploads must work), so a client trickling bytes would hold the request, its capture
  // buffer and, once passed, a backend for as long as it liked. Passing the rest uninspected would let a
  // payload sent after a pause through. The connection is closed after the answer, as the body is unread.
  if (logger_) {
    logger_->Info(bodyCaptureLines_, "waf_body_capture_incomplete",
                  {{"client_ip", st.clientIP}, {"path", r.url.path}, {"method", r.method}});
  }
  w.Header().Set("Content-Type", kPlainText);
  if (r.protoMajor == 1) w.Header().Set("Connection", "close");
  w.WriteHeader(408);
  // Bound to names first: g++ 12 mishandles a class temporary awaited inside a condition.
  base::Status wrote = co_await w.Write(kBodyCaptureTimeout);
  if (wrote) {
    base::Status flushed = co_await w.Flush();
    (void)flushed;
  }
}

bool wafMiddleware::banProtected(std::string_view clientIP) const {
  if (!base::ParseAddr(base::TrimSpace(clientIP))) return true;  // nothing a firewall could name
  if (isLoopbackIP(clientIP)) return true;
  if (http::IsTrusted(opts_.TrustedProxies, clientIP)) return true;
  return opts_.IPAllowlist && opts_.IPAllowlist->Allow(clientIP);
}

asio::awaitable<bool> wafMiddleware::handOffBan(std::string_view clientIP, std::string_view reason) {
  if (banProtected(clientIP)) co_return false;
  if (!opts_.BanEnforcer) co_return true;
  const base::Time at = now();
  if (!recentBans_.Claim(clientIP, at.Add(banDuration_), at)) co_return true;
  base::Status st = co_await opts_.BanEnforcer->AddBan(clientIP, banDuration_, reason);
  if (!st) {
    // Tried again by a blocked request after the back-off, not by every one.
    recentBans_.Remember(clientIP, at.Add(kBanRetryAfterFailure), at);
    if (logger_) {
      logger_->Warn(banFailedLines_, "waf_direct_ban_failed",
                    {{"client_ip", clientIP}, {"reason", reason}, {"error", st.error()}});
    }
  }
  co_return true;
}

asio::awaitable<void> wafMiddleware::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // 1. Global allowlist: such clients skip everything here, the after-steps included.
  if (opts_.IPAllowlist && opts_.IPAllowlist->Size() > 0) {
    const std::string& client = requestClientIP(r, opts_.TrustedProxies);
    if (opts_.IPAllowlist->Allow(client)) {
      if (opts_.AuditLogger) {
        requestState st;
        st.clientIP = client;
        // The cheapest path of all asks no resolver: the country is a trusted proxy's word or unknown.
        st.country = proxiedCountry(r, opts_.TrustedProxies);
        audit(auditEvent(r, st, kAuditIPAllowlistBypass, 200));
      }
      co_await pass(w, r);
      co_return;
    }
  }

  // 2. The after-steps are armed from here on.
  statusCapturingWriter sw(w);
  requestState st;
  st.clientIP = requestClientIP(r, opts_.TrustedProxies);
  st.trustedInternal = IsTrustedInternalRequest(&r, opts_.TrustedProxies);
  std::exception_ptr failure;
  try {
    co_await run(w, r, st);
  } catch (...) {
    failure = std::current_exception();
  }
  afterSteps(sw, r, st);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> wafMiddleware::run(http::ResponseWriter& w, http::Request& r, requestState& st) {
  const std::string& client = st.clientIP;

  // 3. The challenge verification endpoint (HandleVerify answers its path only: other requests are spared
  // the coroutine).
  if (r.url.path == kChallengeVerifyPath && co_await challenge().HandleVerify(w, r, client)) co_return;

  // 4, 5. Path bypasses.
  const bool coordinatorInternal = shouldBypassCoordinatorInternalAPI(&r, opts_);
  const bypassKind bypass = pathBypass(r, opts_, coordinatorInternal);
  switch (bypass) {
    case bypassKind::kNone:
      break;
    case bypassKind::kPassKeepHostAllowlist:
    case bypassKind::kInspectQuery:
      if (std::optional<refusal> no = hostAllowlist(r, st)) {
        co_await refuse(w, no->status, no->body, no->retryAfter);
        co_return;
      }
      if (bypass == bypassKind::kInspectQuery) break;
      co_await pass(w, r);
      co_return;
    case bypassKind::kPass:
      co_await pass(w, r);
      co_return;
  }
  // A static file fetched with a query string skips pressure and the host's rate and anomaly controls, as a
  // static file does: only its query goes to the rules.
  const bool wholeRequest = bypass == bypassKind::kNone;

  // 7. Abuse pressure.
  if (wholeRequest && scoresPressure(st) && !shouldBypassPressureControl(&r, opts_)) {
    pressureResult res = evaluatePressure(r, client);
    Metrics& m = metrics();
    const std::string_view path = r.url.path;
    if (res.Score > 0) {
      m.DDoSIndicators->Inc();
      securityEvent("waf_pressure_signal", client,
                    {{"score", res.Score}, {"reason", res.Reason}, {"path", path}, {"method", r.method},
                     {"signals", signalTable(res.Signals)}});
    }
    if (res.Action != "allow") {
      if (auto* reporter = dynamic_cast<PressureReporter*>(blockLogger_.get())) {
        reporter->ReportPressure(newPressureEvent(res, r, client, now()));
      }
    }
    if (res.Action == "throttle") {
      m.RateLimitedRequests->Inc({{"limit_type", "abuse_pressure"}, {"client_ip_range", subnetRateLabel(client)}});
      m.RateLimitViolationsTotal->Inc();
      AuditEvent e = auditEvent(r, st, kAuditPressureThrottle, 429);
      e.Reason = scoreText(res);
      audit(std::move(e));
      co_await refuse(w, 429, kBodyPressureThrottle, kPressureRetryAfter);
      co_return;
    }
    if (res.Action == "challenge" && !(res.Score < 5 && hasClearance(r, st))) {
      if (challengeEligibleRequest(r)) {
        securityEvent("waf_pressure_challenge", client,
                      {{"score", res.Score}, {"reason", res.Reason}, {"path", path}, {"method", r.method},
                       {"signals", signalTable(res.Signals)}});
        AuditEvent e = auditEvent(r, st, kAuditPressureChallenge, 403);
        e.Reason = scoreText(res);
        audit(std::move(e));
        // The score less three, not added to the base: 3 gives 0, which the manager makes its base difficulty.
        const int difficulty = res.Score - 3;
        co_await challenge().ServeChallengeWithDifficulty(w, r, client, kPressureChallengeReason, difficulty);
        co_return;
      }
      m.RateLimitedRequests->Inc(
          {{"limit_type", "abuse_pressure_challenge"}, {"client_ip_range", subnetRateLabel(client)}});
      m.RateLimitViolationsTotal->Inc();
      AuditEvent e = auditEvent(r, st, kAuditPressureChallenge, 429);
      e.Reason = "ineligible_after_challenge";
      audit(std::move(e));
      co_await refuse(w, 429, kBodyPressureIneligible, kPressureRetryAfter);
      co_return;
    }
    if (res.Action == "block") {
      m.RateLimitedRequests->Inc(
          {{"limit_type", "abuse_pressure_block"}, {"client_ip_range", subnetRateLabel(client)}});
      m.RateLimitViolationsTotal->Inc();
      m.RequestsBlockedTotal->Inc({{"attack_type", "abuse_pressure"}, {"rule_id", "kavren.abuse-pressure"}});
      st.outcomeBlocked = true;
      const bool hostBan = co_await handOffBan(client, "waf_abuse_pressure");
      securityEvent("waf_pressure_block", client,
                    {{"score", res.Score}, {"reason", res.Reason}, {"path", path}, {"method", r.method},
                     {"signals", signalTable(res.Signals)}, {"host_ban", hostBan}});
      if (blockLogger_) {
        Rule rule;
        rule.Name = "Abuse-Pressure-Block";
        rule.Category = "abuse";
        rule.Description = res.Reason;
        rule.Severity = 8;
        rule.Action = "block";
        blockLogger_->LogBlock(client, rule, r);
      }
      AuditEvent e = auditEvent(r, st, kAuditPressureBlock, 403);
      e.Reason = scoreText(res);
      e.HostBan = hostBan;
      audit(std::move(e));
      co_await refuse(w, 403, kBodyPressureBlock);
      co_return;
    }
  }

  // 8. Per-host policy.
  if (wholeRequest) {
    if (std::optional<refusal> no = hostPolicy(r, st)) {
      co_await refuse(w, no->status, no->body, no->retryAfter);
      co_return;
    }
  }

  // 9. Inspection.
  Metrics& m = metrics();
  clearanceAnswer answer(*this, r, st);
  countryAnswer country(*this, r, st);
  InspectOptions inspect;
  inspect.queryOnly = !wholeRequest;
  inspect.trustedProxies = &opts_.TrustedProxies;
  inspect.clearance = &answer;
  inspect.country = &country;
  const auto started = std::chrono::steady_clock::now();
  MatchResult match = co_await engine().Inspect(r, client, inspect);
  st.bodyIncomplete = match.BodyIncomplete;
  m.InspectionLatencySeconds->Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  m.RequestsInspectedTotal->Inc();
  if (r.contentLength > 0) m.RequestBodyInspectedTotal->Inc();
  if (!r.header.Empty()) m.RequestHeadersInspectedTotal->Inc();

  // 10. No match.
  if (!match.Matched) {
    m.RequestsAllowedTotal->Inc();
    co_await passInspected(w, r, st);
    co_return;
  }
  // 11. A match.
  co_await matched(w, r, st, match.Rule);
}

std::optional<wafMiddleware::refusal> wafMiddleware::hostAllowlist(const http::Request& r, requestState& st) {
  if (!opts_.VHostStore) return std::nullopt;
  if (!st.vhost) st.vhost = opts_.VHostStore->Lookup(r.host);
  const VHostConfig* cfg = st.vhost.get();
  if (cfg == nullptr || cfg->IPAllowlist.empty() || st.trustedInternal || ipAllowed(cfg, st.clientIP)) {
    return std::nullopt;
  }
  if (logger_) {
    logger_->Info(ipAllowlistLines_.For(cfg->Host), "waf_vhost_ip_allowlist_blocked",
                  {{"host", cfg->Host},
                   {"client_ip", st.clientIP},
                   {"path", r.url.path},
                   {"method", r.method},
                   {"allowlist", cfg->IPAllowlist}});
  }
  metrics().RequestsBlockedTotal->Inc({{"attack_type", "vhost_ip_allowlist"}, {"rule_id", "vhost_allowlist"}});
  AuditEvent e = auditEvent(r, st, kAuditVHostIPAllowlistBlock, 403);
  e.VHost = cfg->Host;
  e.Reason = "ip_not_in_allowlist";
  e.RuleID = "kavren.auth.mgmt_vhost_allowlist";
  e.RuleName = "MgmtVHostAllowlist";
  e.Country.clear();
  audit(std::move(e));
  st.outcomeBlocked = true;
  return refusal{403, kBodyAllowlist, {}};
}

std::optional<wafMiddleware::refusal> wafMiddleware::hostPolicy(const http::Request& r, requestState& st) {
  if (!opts_.VHostStore) return std::nullopt;
  st.vhost = opts_.VHostStore->Lookup(r.host);
  const VHostConfig* cfg = st.vhost.get();
  if (cfg == nullptr) return std::nullopt;
  st.hostPolicyApplied = true;
  const std::string& client = st.clientIP;
  const std::string_view path = r.url.path;
  Metrics& m = metrics();

  // 8.1 Country. The lists are enforced whether or not a resolver was configured: without one the country is
  // unknown, which an allow list refuses (a list of allowed countries must not let in a client nobody could
  // place) and a deny list lets pass.
  if ((!cfg->CountryAllowlist.empty() || !cfg->CountryDenylist.empty()) &&
      !countryListsAllow(cfg, clientCountry(r, st))) {
    const std::string country = clientCountry(r, st);
    if (logger_) {
      logger_->Info(countryLines_.For(cfg->Host), "waf_vhost_country_blocked",
                    {{"host", cfg->Host}, {"client_ip", client}, {"path", path}, {"method", r.method}});
    }
    m.RequestsBlockedTotal->Inc({{"attack_type", "vhost_country"}, {"rule_id", "vhost_allowlist"}});
    AuditEvent e = auditEvent(r, st, kAuditVHostCountryBlock, 403);
    e.VHost = cfg->Host;
    e.Reason = "country=" + country;
    e.Country = country;
    audit(std::move(e));
    st.outcomeBlocked = true;
    return refusal{403, kBodyCountry, {}};
  }
  // 8.2 IP allowlist.
  if (std::optional<refusal> no = hostAllowlist(r, st)) return no;
  // 8.3 Rate.
  if (opts_.PerVHostRateLimiter && !st.trustedInternal) {
    PerVHostRateLimiter::Decision d = opts_.PerVHostRateLimiter->Allow(r.host, client);
    if (d.limited && !d.allowed) {
      const std::string_view reason = d.retryAfter <= base::Duration::zero() ? "capacity" : "rate";
      if (logger_) {
        logger_->Info(rateLimitedLines_.For(cfg->Host), "waf_vhost_rate_limited",
                      {{"host", cfg->Host},
                       {"client_ip", client},
                       {"path", path},
                       {"method", r.method},
                       {"retry_after", base::Seconds(d.retryAfter)}});
      }
      m.PerVHostRateLimitedRequests->Inc({{"vhost", cfg->Host}, {"reason", std::string(reason)}});
      AuditEvent e = auditEvent(r, st, kAuditVHostRateLimit, 429);
      e.VHost = cfg->Host;
      e.Reason = std::string(reason);
      audit(std::move(e));
      st.outcomeBlocked = true;
      return refusal{429, kBodyRate, retryAfterHeader(d.retryAfter)};
    }
  }
  // 8.4 Method.
  if (!methodAllowed(cfg, r.method)) {
    if (logger_) {
      logger_->Info(methodLines_.For(cfg->Host), "waf_vhost_method_blocked",
                    {{"host", cfg->Host}, {"method", r.method}, {"path", path}, {"allowed", cfg->AllowedMethods}});
    }
    m.RequestsBlockedTotal->Inc({{"attack_type", "vhost_method"}, {"rule_id", "vhost_allowlist"}});
    AuditEvent e = auditEvent(r, st, kAuditVHostMethodBlock, 405);
    e.VHost = cfg->Host;
    e.Reason = "method=" + r.method;
    audit(std::move(e));
    st.outcomeBlocked = true;
    return refusal{405, kBodyMethod, {}};
  }
  // 8.5 Content type.
  if (!contentTypeAllowed(cfg, r)) {
    const std::string_view ctype = r.header.First("Content-Type");
    if (logger_) {
      logger_->Info(contentTypeLines_.For(cfg->Host), "waf_vhost_content_type_blocked",
                    {{"host", cfg->Host}, {"ctype", ctype}, {"path", path}, {"allowed", cfg->AllowedContentTypes}});
    }
    m.RequestsBlockedTotal->Inc({{"attack_type", "vhost_content_type"}, {"rule_id", "vhost_allowlist"}});
    AuditEvent e = auditEvent(r, st, kAuditVHostContentTypeBlock, 415);
    e.VHost = cfg->Host;
    e.Reason = "content_type=" + std::string(ctype);
    audit(std::move(e));
    st.outcomeBlocked = true;
    return refusal{415, kBodyContentType, {}};
  }
  // 8.6 Anomaly.
  if (opts_.VHostAnomalyDetector && !st.trustedInternal) {
    VHostAnomalyDetector::Verdict v = opts_.VHostAnomalyDetector->Check(r.host);
    m.VHostAnomalyScore->Set({{"vhost", cfg->Host}}, v.score);
    if (v.throttle) {
      if (logger_) {
        logger_->Info(anomalyLines_.For(cfg->Host), "waf_vhost_anomaly_throttled",
                      {{"host", cfg->Host},
                       {"client_ip", client},
                       {"path", path},
                       {"method", r.method},
                       {"score", v.score},
                       {"retry_after", base::Seconds(v.retryAfter)}});
      }
      m.VHostAnomalyThrottled->Inc({{"vhost", cfg->Host}});
      AuditEvent e = auditEvent(r, st, kAuditVHostAnomalyThrottle, 429);
      e.VHost = cfg->Host;
      e.Reason = fmt::format("score={:.2f}", v.score);
      audit(std::move(e));
      st.outcomeBlocked = true;
      return refusal{429, kBodyAnomaly, retryAfterHeader(v.retryAfter)};
    }
  }
  return std::nullopt;
}

asio::awaitable<void> wafMiddleware::matched(http::ResponseWriter& w, http::Request& r, requestState& st,
                                             const Rule& rule) {
  const std::string& client = st.clientIP;
  const std::string_view path = r.url.path;
  const VHostConfig* cfg = st.vhost.get();
  Metrics& m = metrics();
  const std::string ruleMetricID = metricRuleID(rule);
  const std::string severity = std::to_string(rule.Severity);
  const std::string categoryReason = "category=" + rule.Category;
  // The audit event of a rule decision: the host's policy name, the category as reason, the rule.
  auto ruleEvent = [&](std::string_view action, int status) {
    AuditEvent e = auditEvent(r, st, action, status);
    e.VHost = vhostCfgHostOrEmpty(cfg);
    e.Reason = categoryReason;
    e.RuleID = rule.ID;
    e.RuleName = rule.Name;
    return e;
  };

  // 11.1 Suppressed for this host.
  if (cfg != nullptr && ruleSuppressed(cfg, rule.ID)) {
    securityEvent("waf_vhost_suppressed", client,
                  {{"rule", rule.Name}, {"rule_id", rule.ID}, {"category", rule.Category}, {"severity", rule.Severity},
                   {"vhost", cfg->Host}, {"path", path}, {"method", r.method}});
    m.RulesTriggeredTotal->Inc({{"rule_id", ruleMetricID + ":suppressed"}, {"severity", severity}});
    audit(ruleEvent(kAuditVHostRuleSuppressed, 200));
    co_await passInspected(w, r, st);
    co_return;
  }
  // 11.2 Bot rules never refuse monitoring paths or the node's own callers.
  if (rule.Category == "bot" && (st.trustedInternal || isMonitoringPath(path))) {
    co_await passInspected(w, r, st);
    co_return;
  }
  // 11.3 Host-pattern rules that a loopback client may ignore.
  if (isLoopbackIP(client) && isLoopbackBypassRule(rule.ID)) {
    if (logger_) {
      logger_->Info("waf_host_pattern_loopback_bypass", {{"rule_id", rule.ID},
                                                         {"rule_name", rule.Name},
                                                         {"client_ip", client},
                                                         {"path", path},
                                                         {"host", r.host}});
    }
    co_await passInspected(w, r, st);
    co_return;
  }
  // 11.4 The action.
  std::string action = trimSpaceLower(rule.Action);
  if (action.empty()) action = "block";
  const bool eligible = action == "block" && ShouldEscalateRuleToFirewall(rule);
  // 11.5 Ban.
  bool hostBan = false;
  if (eligible) {
    std::string reason = "waf_" + action;
    if (rule.Category == "scanner") reason = "waf_scanner";
    else if (rule.Category == "abuse") reason = "waf_abuse_pressure";
    hostBan = co_await handOffBan(client, reason);
  }
  // 11.6 The security event of every action.
  securityEvent("waf_" + action, client,
                {{"rule", rule.Name}, {"category", rule.Category}, {"severity", rule.Severity}, {"action", action},
                 {"path", path}, {"method", r.method}, {"host_ban", hostBan}});
  if (action == "block") {
    // 11.7, 11.9.
    if (blockLogger_) blockLogger_->LogBlock(client, rule, r);
    m.RequestsBlockedTotal->Inc({{"attack_type", rule.Category}, {"rule_id", ruleMetricID}});
    if (rule.Category == "lfi") m.PathTraversalAttempts->Inc();
    else if (rule.Category == "rce") m.CommandInjectionAttempts->Inc();
    else if (rule.Category == "xss") m.XSSAttempts->Inc();
    else if (rule.Category == "sqli") m.SQLInjectionAttempts->Inc();
    m.RulesTriggeredTotal->Inc({{"rule_id", ruleMetricID}, {"severity", severity}});
    AuditEvent e = ruleEvent(kAuditWAFBlock, 403);
    e.HostBan = hostBan;
    audit(std::move(e));
    st.outcomeBlocked = true;
    co_await refuse(w, 403, kBodyRuleBlock);
    co_return;
  }
  if (action == "log") {
    // 11.8.
    audit(ruleEvent(kAuditWAFLog, 200));
    co_await passInspected(w, r, st);
    co_return;
  }
  if (action == "challenge") {
    // 11.10. (Only a rule ends here that the engine met while the client had no clearance, or without the
    // question asked: a cleared client's challenge rules are passed over by the engine, so that the rules
    // after them still apply.)
    if (hasClearance(r, st)) {
      co_await passInspected(w, r, st);
      co_return;
    }
    AuditEvent e = ruleEvent(kAuditWAFChallenge, 403);
    if (challengeEligibleRequest(r)) {
      audit(std::move(e));
      co_await challenge().ServeChallenge(w, r, client, kRuleChallengeReason);
      co_return;
    }
    e.Reason += " (ineligible)";
    audit(std::move(e));
    co_await refuse(w, 403, kBodyRuleIneligible);
    co_return;
  }
  // 11.11 "skip" and anything else.
  co_await passInspected(w, r, st);
}

void wafMiddleware::afterSteps(const statusCapturingWriter& sw, const http::Request& r, requestState& st) {
  const int captured = sw.status();
  // 1. Login failures on the two authentication paths.
  if (captured == 401 && !st.trustedInternal) {
    const std::string path = trimSpaceLower(r.url.path);
    if (path == kAuthLoginPath || path == kAuthSessionPath) {
      authPathOutcome out = authPath().RecordWithEscalation(st.clientIP, path, now());
      if (out.fired && opts_.AuditLogger) {
        auto [ruleID, ruleName] = authPathRuleFor(path);
        AuditEvent e = auditEvent(r, st, kAuditWAFLog, 401);
        e.Reason = "auth_path_401_threshold";
        e.RuleID = std::string(ruleID);
        e.RuleName = std::string(ruleName);
        audit(std::move(e));
      }
    }
  }
  // 2. The per-host anomaly sample.
  if (opts_.VHostAnomalyDetector && st.hostPolicyApplied && st.vhost->AnomalyEnabled && !st.trustedInternal) {
    const int status = captured == 0 ? 200 : captured;
    opts_.VHostAnomalyDetector->Record(r.host, st.outcomeBlocked, status >= 400);
  }
}

}  // namespace

asio::awaitable<base::Status> NoOpBanEnforcer::AddBan(std::string_view ip, base::Duration duration,
                                                      std::string_view reason) {
  if (logger_) {
    logger_->Info(lines_, "waf_direct_ban_skipped",
                  {{"client_ip", ip}, {"reason", reason}, {"duration", base::FormatDuration(duration)}});
  }
  co_return base::Ok();
}

bool recentBanCache::Banned(std::string_view ip, base::Time now) const {
  std::lock_guard lock(mu_);
  auto it = until_.find(std::string(ip));
  return it != until_.end() && now.Before(it->second);
}

void recentBanCache::Remember(std::string_view ip, base::Time until, base::Time now) {
  std::lock_guard lock(mu_);
  rememberLocked(ip, until, now);
}

void recentBanCache::rememberLocked(std::string_view ip, base::Time until, base::Time now) {
  auto it = until_.find(std::string(ip));
  if (it != until_.end()) {
    it->second = until;
    return;
  }
  if (until_.size() >= maxEntries_) {
    std::erase_if(until_, [&now](const auto& entry) { return !now.Before(entry.second); });
    if (until_.size() >= maxEntries_) return;
  }
  until_.emplace(std::string(ip), until);
}

bool recentBanCache::Claim(std::string_view ip, base::Time until, base::Time now) {
  std::lock_guard lock(mu_);
  auto it = until_.find(std::string(ip));
  if (it != until_.end() && now.Before(it->second)) return false;
  rememberLocked(ip, until, now);
  return true;
}

std::size_t recentBanCache::Size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

const std::string& requestClientIP(http::Request& r, const std::vector<base::Prefix>& trusted) {
  if (r.clientIP.empty()) r.clientIP = getClientIP(r, trusted);
  return r.clientIP;
}

std::string retryAfterHeader(base::Duration retryAfter) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(retryAfter).count();
  return std::to_string((whole < 0 ? 0 : whole) + 1);
}

http::HandlerPtr MiddlewareWithOptions(std::shared_ptr<server::Logger> logger, std::shared_ptr<BlockLogger> blockLogger,
                                       http::HandlerPtr next, MiddlewareOptions options) {
  return newMiddlewareWithParts(std::move(logger), std::move(blockLogger), std::move(next), std::move(options), {});
}

http::HandlerPtr newMiddlewareWithParts(std::shared_ptr<server::Logger> logger,
                                        std::shared_ptr<BlockLogger> blockLogger, http::HandlerPtr next,
                                        MiddlewareOptions options, pipelineParts parts) {
  return std::make_shared<wafMiddleware>(std::move(logger), std::move(blockLogger), std::move(next),
                                         std::move(options), std::move(parts));
}

}  // namespace kavren::waf
