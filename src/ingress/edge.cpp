/*
 * Builds the edge proxy's shared state and answers routing questions from it: which target serves
 * a host, which hosts may get certificates, and which backend takes a request. The whole routing
 * state is one immutable table behind a pointer; swapRoutes exchanges the pointer under the write
 * lock, and readers look up under the read lock or copy the pointer and walk the table without it.
 * Backend choice combines the health flag in the table with the live circuit breaker state. Close
 * ends hijacked sessions first and publishes an empty table last.
 */
#include "ingress/edge.h"

#include <chrono>
#include <unordered_set>

#include "base/strings.h"
#include "ingress/access_gate.h"
#include "ingress/coord_calls.h"
#include "ingress/ingress_metrics.h"
#include "waf/audit.h"
#include "waf/vhost.h"
#include "waf/vhost_anomaly.h"
#include "waf/vhost_ratelimit.h"

namespace kavren::ingress {

// A second Add for the same conn replaces its closer; the earlier one is dropped without being
// run.
void HijackTracker::Add(const void* conn, std::function<void()> close) {
  std::lock_guard lock(mu_);
  conns_[conn] = std::move(close);
}

void HijackTracker::Remove(const void* conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

std::size_t HijackTracker::Count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void HijackTracker::CloseAll() {
  // The closers run outside the lock, so a closer that ends its session synchronously may call Remove.
  std::unordered_map<const void*, std::function<void()>> conns;
  {
    std::lock_guard lock(mu_);
    // The swap hands each closer to exactly one CloseAll, even when two run at once. A connection
    // added while the closers run lands in the emptied map and waits for the next CloseAll.
    conns.swap(conns_);
  }
  for (auto& [conn, close] : conns) {
    // Calling an empty std::function would throw and leave the remaining connections open.
    if (close) close();
  }
}

namespace {

// Every per-host WAF table is keyed the way the edge routes.
std::string hostKey(std::string_view host) { return normalizeHost(host); }

// Strips every trailing slash, so a path can be appended with one of its own: "a//" becomes "a",
// and "//" becomes empty.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Members are initialised in the order the header declares them, so vhostStore_ must stay declared
// ahead of the rate limiter and the anomaly detector, which both take it. routes_ starts as an
// empty table, not null, because lookups dereference it unchecked.
Edge::Edge(std::string coordinatorURL, std::string apiToken, std::shared_ptr<server::Logger> logger,
           std::shared_ptr<metrics::Metrics> m, MonoClock clock, agent::CoordinatorTrustPtr trust)
    : coordinatorURL_(trimTrailingSlashes(std::move(coordinatorURL))),
      apiToken_(std::move(apiToken)),
      coordinatorTrust_(std::move(trust)),
      logger_(std::move(logger)),
      routes_(std::make_shared<const RouteTable>()),
      vhostStore_(waf::NewSimpleMapVHostStore(hostKey)),
      perVHostRateLimiter_(waf::NewPerVHostRateLimiter(vhostStore_, hostKey)),
      vhostAnomalyDetector_(waf::NewVHostAnomalyDetector(vhostStore_, hostKey)),
      circuitBreaker_(std::make_shared<CircuitBreaker>(kCircuitThreshold, kCircuitCoolDown, std::move(clock))),
      auditLogger_(std::make_shared<waf::NoOpAuditLogger>()),
      metrics_(std::move(m)) {
  circuitBreaker_->SetProbeTimeout(kCircuitProbeTimeout);
  coordinatorClientOptions_.Trust = coordinatorTrust_;
  // The gate is built in the body from members that are already set. It gets its own coordinator
  // caller, with the same URL, token and trust as the Edge.
  AccessGateOptions gateOptions;
  gateOptions.coordinatorURL = coordinatorURL_;
  gateOptions.apiToken = apiToken_;
  gateOptions.coordinator = std::make_shared<CoordinatorCallsCaller>(
      std::make_shared<const CoordinatorCalls>(coordinatorURL_, apiToken_, kCoordinatorClientTimeout,
                                               coordinatorTrust_));
  gateOptions.logger = logger_;
  gateOptions.trustedProxies = trustedProxy_.prefixes;
  gate_ = std::make_shared<AccessGate>(std::move(gateOptions));
}

Edge::~Edge() = default;

std::shared_ptr<Edge> NewEdge(std::string coordinatorURL, std::string apiToken,
                              std::shared_ptr<server::Logger> logger, std::shared_ptr<metrics::Metrics> m,
                              agent::CoordinatorTrustPtr trust) {
  // Draw the sticky-cookie key at start-up rather than on the first sticky request.
  processStickySigner();
  return std::make_shared<Edge>(std::move(coordinatorURL), std::move(apiToken), std::move(logger), std::move(m),
                                nullptr, std::move(trust));
}

void Edge::SetAuditLogger(std::shared_ptr<waf::AuditLogger> l) {
  auditLogger_ = l ? std::move(l) : std::make_shared<waf::NoOpAuditLogger>();
}

// The recorder set through SetMetricsRecorder must be the same object as metrics_, so both change
// here. The member takes a copy first because the second call moves m away.
void Edge::SetMetrics(std::shared_ptr<metrics::Metrics> m) {
  metrics_ = m;
  SetMetricsRecorder(std::move(m));
}

bool Edge::AllowsCoordinatorInternalAPIBypass(const net::http::Request* r) const {
  return r != nullptr && isControlPlaneHost(r->host);
}

void Edge::Close() {
  hijackTracker_.CloseAll();
  CloseMeshTransport();
  gate_->Clear();
  // Built before the lock is taken, so the allocation does not hold up readers.
  auto empty = std::make_shared<const RouteTable>();
  std::unique_lock lock(mu_);
  routes_ = std::move(empty);
}

// The returned pointer keeps its table alive for the caller, even if a swap replaces it straight
// afterwards.
std::shared_ptr<const RouteTable> Edge::table() const {
  std::shared_lock lock(mu_);
  return routes_;
}

TargetPtr Edge::routeFor(std::string_view host, std::string_view requestPath) const {
  std::shared_lock lock(mu_);
  return lookupRoute(*routes_, host, requestPath);
}

// Looks at exact-host routes only, so a host covered just by a wildcard is not a control-plane
// host. One control-plane target under the host is enough, whatever path it serves.
bool Edge::isControlPlaneHost(std::string_view host) const {
  std::string h = normalizeHost(host);
  if (h.empty()) return false;
  std::shared_lock lock(mu_);
  auto it = routes_->routes.find(std::string_view(h));
  if (it == routes_->routes.end()) return false;
  for (const TargetPtr& t : it->second.targets) {
    if (t->ControlPlane) return true;
  }
  return false;
}

std::vector<TargetPtr> Edge::snapshotRoutes() const {
  // The table is immutable: copying the pointer under the lock is the copy of the whole table.
  std::shared_ptr<const RouteTable> t = table();
  std::vector<TargetPtr> out;
  for (const auto& [host, list] : t->routes) out.insert(out.end(), list.targets.begin(), list.targets.end());
  out.insert(out.end(), t->wildcardRoutes.begin(), t->wildcardRoutes.end());
  return out;
}

std::vector<std::string> Edge::ACMEHosts() const {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const TargetPtr& t : snapshotRoutes()) {
    std::string h = normalizeHost(t->PublicHost);
    if (h.empty() || isWildcardPattern(h)) continue;
    // Several routes can share one host, for example with different paths; only the first insert
    // of a name succeeds, so each host is listed once.
    if (seen.insert(h).second) out.push_back(std::move(h));
  }
  return out;
}

std::optional<std::string> Edge::ACMERouteFor(std::string_view host) const {
  std::string h = normalizeHost(host);
  // A name that is itself a pattern is turned away here; otherwise it would equal a wildcard
  // route's own host below and count as an exact match.
  if (h.empty() || isWildcardPattern(h)) return std::nullopt;
  std::optional<std::string> wildcard;
  for (const TargetPtr& t : snapshotRoutes()) {
    std::string p = normalizeHost(t->PublicHost);
    if (p.empty()) continue;
    if (p == h) return p;
    // A wildcard hit does not end the loop, since an exact match wins wherever it stands. Among
    // covering patterns the longer wins: "*.b.a" (5 characters) beats "*.a" (3). Equal lengths
    // keep the first found.
    if (isWildcardPattern(p) && matchesWildcardHost(p, h) && (!wildcard || p.size() > wildcard->size())) {
      wildcard = std::move(p);
    }
  }
  return wildcard;
}

bool Edge::IsACMEHostAllowed(std::string_view host) const { return ACMERouteFor(host).has_value(); }

RouteSwapResult Edge::swapRoutes(std::shared_ptr<const RouteTable> table, base::Time lastSync) {
  // Keeps routes_ non-null, which every reader relies on.
  if (!table) table = std::make_shared<const RouteTable>();
  std::shared_ptr<const RouteTable> old;
  // A second reference, because table is moved into routes_ and the comparison below still needs
  // the new table.
  std::shared_ptr<const RouteTable> next = table;
  {
    std::unique_lock lock(mu_);
    old = std::move(routes_);
    routes_ = std::move(table);
    lastSync_ = lastSync;
  }
  // Both tables are immutable, so the difference to what this swap replaced is computed after the lock is
  // released; the write lock covers only the exchange. The old table is freed here too when this was its last
  // holder.
  RouteSwapResult result;
  for (const auto& [host, list] : old->routes) {
    if (!next->routes.contains(std::string_view(host))) result.removedHosts.push_back(host);
  }
  // A net count, signed on purpose: going from 2 wildcard routes to 5 gives -3, where unsigned
  // subtraction would wrap. Replacing one pattern by another gives 0.
  result.removedWildcards =
      static_cast<int64_t>(old->wildcardRoutes.size()) - static_cast<int64_t>(next->wildcardRoutes.size());
  return result;
}

base::Time Edge::lastSync() const {
  std::shared_lock lock(mu_);
  return lastSync_;
}

Backend Edge::selectBackend(const ingressTarget& target, const net::http::Request& r) const {
  return selectBackend(target, r.header);
}

Backend Edge::selectBackend(const ingressTarget& target, const net::http::Header& requestHeader) const {
  // A target without a backend list is its own single backend, marked healthy.
  if (target.Backends.empty()) return Backend{target.TargetIP, target.TargetPort, 0, true};
  if (!target.StickyCookieName.empty()) {
    // The cookie's pin holds only while that IP and port are still listed, healthy and not behind
    // an open circuit. Otherwise the request falls through to normal selection.
    if (auto pinned = getStickyBackend(requestHeader, target.StickyCookieName)) {
      for (const Backend& b : target.Backends) {
        if (b.IP == pinned->ip && b.Port == pinned->port && b.Healthy &&
            circuitBreaker_->State(backendAddress(b.IP, b.Port)) != CircuitState::CircuitOpen) {
          return b;
        }
      }
    }
  }
  if (target.selector) {
    std::vector<const Backend*> candidates;
    candidates.reserve(target.Backends.size());
    for (const Backend& b : target.Backends) {
      if (b.Healthy && circuitBreaker_->State(backendAddress(b.IP, b.Port)) != CircuitState::CircuitOpen) {
        // The candidates point into target.Backends, so nothing is copied until the choice is
        // made.
        candidates.push_back(&b);
      }
    }
    if (!candidates.empty()) {
      const Backend* chosen = target.selector->Select(candidates);
      return chosen != nullptr ? *chosen : Backend{};
    }
  }
  // Reached without a selector, or when every backend is unhealthy or has an open circuit. The
  // first backend is then returned regardless of its state.
  return target.Backends.front();
}

}  // namespace kavren::ingress
