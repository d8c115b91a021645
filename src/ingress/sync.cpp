/*
 * Fetches the edge's configuration from the coordinator, checks and converts its services, and
 * publishes them as an HTTP route table, per-host WAF policies and an L4 route registry. Run
 * drives the work: syncOnce fetches and decodes, and applyConfig builds the new state aside before
 * it replaces the live one. Verdicts on the services gather in SyncStatuses and pass through
 * RouteStatusReporter at the end, after the routes are in place. A failed fetch leaves the mounted
 * routes alone and lengthens the wait in SyncBackoff, while peer and health steps keep their own
 * pace. The L4 registry and its callback have separate locks, and the callback runs with neither
 * held.
 */
#include "ingress/sync.h"
#include "ingress/mesh_addr.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/netip.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "ingress/health.h"
#include "ingress/upstream.h"
#include "net/http/http.h"
#include "net/http/reverse_proxy.h"
#include "server/logger.h"
#include "types/mesh.h"
#include "waf/vhost.h"

namespace kavren::ingress {

namespace {

using base::Quote;
using base::TrimSpace;

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
std::string trimLower(std::string_view s) { return base::ToLowerASCII(TrimSpace(s)); }

// Ranks a status for merging. A word not listed here gets the lowest rank, so any listed one
// replaces it.
int syncStatusPriority(std::string_view word) {
  if (word == "error") return 4;
  if (word == "degraded" || word == "unhealthy") return 3;
  if (word == "active" || word == "healthy") return 2;
  return 1;
}

// The statuses of one sync, one per service id, merged by priority; kept in first-seen order.
class SyncStatuses {
 public:
  // Adds a verdict or merges it into the one already held for the same trimmed id. Blank ids and
  // statuses are dropped, and so is an "error" without a message, since it would hide a more
  // useful entry while explaining nothing.
  void Set(std::string_view id, std::string_view status, std::string_view message) {
    std::string i = trimmed(id), s = trimLower(status), m = trimmed(message);
    if (i.empty() || s.empty()) return;
    if (s == "error" && m.empty()) return;
    auto it = index_.find(i);
    if (it == index_.end()) {
      // The index entry is made first: i is moved away on the next line, and items_.size() is
      // still the position the new item will get.
      index_.emplace(i, items_.size());
      items_.push_back({std::move(i), std::move(s), std::move(m), {}});
      return;
    }
    ingressStatusItem& cur = items_[it->second];
    int np = syncStatusPriority(s), cp = syncStatusPriority(cur.Status);
    // A higher rank wins whatever the order of arrival: "error" (4) followed by "active" (2) stays
    // "error". Between equal ranks the first message is kept, unless it was empty and the new one
    // is not.
    if (np > cp || (np == cp && cur.StatusMessage.empty() && !m.empty())) {
      cur.Status = std::move(s);
      cur.StatusMessage = std::move(m);
    }
  }
  const std::vector<ingressStatusItem>& Items() const { return items_; }

 private:
  std::vector<ingressStatusItem> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// 0 stands for a value that was not set. Negative seconds do not get here from applyConfig,
// because validateService refuses them first.
base::Duration secondsOr(int seconds, base::Duration fallback) {
  return seconds == 0 ? fallback : seconds * base::kSecond;
}

// The three named modes get their selector even with a single backend. With any other value, two
// or more backends are still balanced round-robin, and one or none gets no selector.
std::shared_ptr<BackendSelector> selectorFor(std::string_view loadBalance, std::size_t backends) {
  if (loadBalance == "weighted") return std::make_shared<WeightedSelector>();
  if (loadBalance == "round-robin") return std::make_shared<RoundRobinSelector>();
  if (loadBalance == "least-connections") return std::make_shared<LeastConnectionsSelector>();
  if (backends > 1) return std::make_shared<RoundRobinSelector>();
  return nullptr;
}

void logInfo(const std::shared_ptr<server::Logger>& l, std::string_view msg, const server::Fields& f) {
  if (l) l->Info(msg, f);
}
void logError(const std::shared_ptr<server::Logger>& l, std::string_view msg, const server::Fields& f) {
  if (l) l->Error(msg, f);
}

// The route's response headers to set: what the coordinator gives, less the entries that would break the
// answer, each logged. Framing and hop-by-hop fields describe this connection, not the resource (a set
// Content-Length made HTTP/2 streams reset and HTTP/1.1 bodies come out empty); names that are no tokens
// and values with CR, LF or NUL are refused as on the request side.
std::map<std::string, std::string> responseHeadersToSet(const ingressResource& s,
                                                        const std::shared_ptr<server::Logger>& logger) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : s.SetResponseHeaders) {
    // An empty reason means the header is accepted. A refused header is left out alone; the route
    // and its other headers stay.
    std::string_view reason;
    if (!net::http::IsToken(name) || !net::http::ValidFieldValue(value)) {
      reason = "invalid header field";
    } else if (base::EqualFoldASCII(name, "Content-Length") || net::http::IsHopByHopHeader(name)) {
      reason = "framing or hop-by-hop field";
    }
    if (reason.empty()) {
      out.emplace(name, value);
    } else if (logger) {
      logger->Warn("set_response_header_refused", {{"id", s.ID}, {"header", name}, {"reason", reason}});
    }
  }
  return out;
}

}  // namespace

// Checks one service and returns the first failure as {false, reason}, or {true, ""}. The reason
// becomes the status message the coordinator sees. applyConfig calls this after filling in the
// backends, so a single target that was turned into a backend also passes through the backend
// checks below.
std::pair<bool, std::string> validateService(const ingressResource& r) {
  std::string mode = trimLower(r.Type);
  // Protocol decides the mode only when Type is blank; a Type of "udp" with a Protocol of "http"
  // is checked as "udp".
  if (mode.empty()) mode = trimLower(r.Protocol);
  const std::string id = Quote(r.ID);
  if (r.ID.empty()) return {false, "service ID is empty"};
  static const std::unordered_set<std::string> kModes = {"", "tcp", "tls", "udp", "http", "https", "tls-passthrough"};
  if (!kModes.contains(mode)) return {false, fmt::format("service {} has invalid mode {}", id, Quote(mode))};
  if (TrimSpace(r.PublicHost).empty()) return {false, "public host is empty or invalid"};
  // 0 is allowed at this point because a service may name its upstreams through backends or a
  // local forward instead.
  if (r.TargetPort < 0 || r.TargetPort > 65535) {
    return {false, fmt::format("target_port {} is out of range (0-65535)", r.TargetPort)};
  }
  if (mode == "udp" && (r.TargetPort == 53 || r.TargetPort == 8853)) {
    return {false, fmt::format("service {}: udp target_port {} is reserved for MeshDNS (53) / local DoH stub (8853)",
                               id, r.TargetPort)};
  }
  // Stays empty when no local forward is given. One that is given but cannot be parsed refuses the
  // service, even if it has another usable target.
  std::optional<LocalForwardTarget> lf;
  if (!TrimSpace(r.LocalForward).empty()) {
    lf = parseLocalForwardBackend(r.LocalForward);
    if (!lf) return {false, fmt::format("service {} has invalid local_forward target {}", id, Quote(r.LocalForward))};
  }
  const bool peerTarget = !TrimSpace(r.TargetPeerID).empty() && r.TargetPort > 0;
  const bool directTarget = !TrimSpace(r.TargetIP).empty() && r.TargetPort > 0;
  const bool localTarget = lf && !lf->host.empty() && lf->port > 0;
  // One kind of target is enough. A peer id or an address counts only together with a port above
  // 0, while a non-empty backend list is accepted here and examined entry by entry below.
  if (!peerTarget && !directTarget && !localTarget && r.Backends.empty()) {
    return {false, fmt::format("service {} has no valid target (peer_id={}, target_ip={}, target_port={}, "
                               "local_forward={}, backends={})",
                               id, Quote(r.TargetPeerID), Quote(r.TargetIP), r.TargetPort, Quote(r.LocalForward), 0)};
  }
  for (std::size_t i = 0; i < r.Backends.size(); ++i) {
    const Backend& b = r.Backends[i];
    if (b.IP.empty()) return {false, fmt::format("service {} backend[{}] has empty IP", id, i)};
    if (b.Port < 1 || b.Port > 65535) {
      return {false, fmt::format("service {} backend[{}] port {} is out of range (1-65535)", id, i, b.Port)};
    }
    // A weight of 0 is valid, and so is 100.
    if (b.Weight < 0 || b.Weight > 100) {
      return {false, fmt::format("service {} backend[{}] weight {} is out of range (0-100)", id, i, b.Weight)};
    }
  }
  if (r.DialTimeout < 0) return {false, fmt::format("service {} dial_timeout cannot be negative ({})", id, r.DialTimeout)};
  if (r.ResponseHeaderTimeout < 0) {
    return {false,
            fmt::format("service {} response_header_timeout cannot be negative ({})", id, r.ResponseHeaderTimeout)};
  }
  if (r.IdleConnTimeout < 0) {
    return {false, fmt::format("service {} idle_conn_timeout cannot be negative ({})", id, r.IdleConnTimeout)};
  }
  // -1 and 0 both pass, since they have meanings of their own: no limit and the default limit.
  if (r.MaxRequestBodySize < -1) {
    return {false,
            fmt::format("service {} max_request_body_size cannot be less than -1 ({})", id, r.MaxRequestBodySize)};
  }
  if (!r.PathMatchType.empty() && r.PathMatchType != "prefix" && r.PathMatchType != "exact" &&
      r.PathMatchType != "regex") {
    return {false, fmt::format("service {} has invalid path_match_type {}", id, Quote(r.PathMatchType))};
  }
  if (!r.LoadBalance.empty() && r.LoadBalance != "none" && r.LoadBalance != "round-robin" &&
      r.LoadBalance != "least-connections" && r.LoadBalance != "weighted") {
    return {false, fmt::format("service {} has invalid load_balance mode {}", id, Quote(r.LoadBalance))};
  }
  return {true, ""};
}

// Multiplies the wait by kBackoffFactor in floating point, drops any fraction of a tick and caps
// the result at max.
base::Duration NextSyncBackoff(base::Duration backoff, base::Duration max) {
  auto next = base::Duration(static_cast<int64_t>(static_cast<double>(backoff.count()) * kBackoffFactor));
  return std::min(next, max);
}

// A success resets the wait to the minimum. A failure grows the wait first and then applies it, so
// the first failure after a success waits min_ times the factor (at most max_), not min_ itself.
// now must come from the same clock that is later passed to ShouldSync.
void SyncBackoff::Record(bool ok, TimePoint now) {
  if (ok) {
    backoff_ = min_;
    return;
  }
  backoff_ = NextSyncBackoff(backoff_, max_);
  nextSyncAfter_ = now + backoff_;
}

// Fills each option the caller left unset with one backed by the Edge, so tests or other owners
// can replace a single step. calls_ is set before status_, which reports through it, and both
// before the health checker, which is handed status_.
EdgeSync::EdgeSync(std::shared_ptr<Edge> edge, SyncOptions options)
    : edge_(std::move(edge)), opts_(std::move(options)) {
  calls_ = opts_.calls ? opts_.calls
                       : std::make_shared<const CoordinatorCalls>(edge_->coordinatorURL(), edge_->apiToken(),
                                                                  kCoordinatorClientTimeout, edge_->coordinatorTrust());
  status_ = std::make_shared<RouteStatusReporter>(calls_, edge_->logger());
  if (!opts_.peerSync) {
    opts_.peerSync = [edge = edge_](base::ContextPtr ctx) { return edge->peerSync(std::move(ctx)); };
  }
  // A raw pointer is enough here, because edge_ holds the Edge for as long as this object and its
  // options exist.
  if (!opts_.hasMeshTransport) {
    opts_.hasMeshTransport = [edge = edge_.get()] { return edge->currentMeshTransport() != nullptr; };
  }
  if (!opts_.checkTargets) {
    HealthOptions health;
    health.now = opts_.now;
    // Each probe takes the transport current at that moment (the checker keeps the Edge alive).
    health.currentMeshTransport = [edge = edge_.get()]() -> MeshProbeRoundTrip {
      auto t = edge->currentMeshTransport();
      // With no mesh transport the result is an empty function, so the lack of one is visible to
      // the checker.
      if (!t) return {};
      return meshProbeRoundTrip(std::move(t));
    };
    // The checker is owned by the lambda that captures it and lives as long as opts_.checkTargets
    // does.
    auto checker = HealthChecker::New(edge_, status_, std::move(health));
    opts_.checkTargets = [checker](base::ContextPtr ctx) { return checker->checkTargets(std::move(ctx)); };
  }
}

// Returns a copy taken under the shared lock, so callers can walk it while a sync changes the
// registry.
L4RouteTable EdgeSync::GetL4Routes() const {
  std::shared_lock lock(l4RoutesMu_);
  return l4Routes_;
}

void EdgeSync::SetL4RouteCallback(L4RouteCallback cb) {
  // One step on the executor of the sync's L4 diff: a diff that came first found no callback and left its
  // routes to this replay; one that comes later finds the callback, and the replayed routes registered
  // already, so it does not add them again.
  auto installAndReplay = [this, cb = std::move(cb)] {
    {
      // The lock covers the assignment alone. The replay below runs without it and without
      // l4RoutesMu_, so a callback may call GetL4Routes without deadlocking.
      std::unique_lock lock(l4CallbackMu_);
      l4RouteCallback_ = cb;
    }
    L4RouteTable registered = GetL4Routes();
    if (cb && !registered.empty()) cb(registered, {});
  };
  // With an executor the replay happens later and uses this object, which must still exist by
  // then. Without one it runs before SetL4RouteCallback returns.
  if (opts_.executor) {
    boost::asio::post(opts_.executor, std::move(installAndReplay));
  } else {
    installAndReplay();
  }
}

// Runs one fetch and apply. True means that a configuration was decoded and applied, even if some
// of its services were refused or the status report was lost. False means that nothing was
// changed; Run feeds the result to the backoff.
boost::asio::awaitable<bool> EdgeSync::syncOnce(base::ContextPtr ctx) {
  if (!calls_->Enabled()) co_return false;
  auto req = calls_->Build({"GET", std::string(kIngressConfigPath), "", {200}, false});
  if (!req) co_return false;
  const auto& logger = edge_->logger();
  auto resp = co_await calls_->Send(ctx, std::move(*req));
  if (!resp) {
    logError(logger, "ingress_sync_error", {{"error", resp.error()}});
    co_return false;
  }
  if (resp->Status != 200) {
    logError(logger, "ingress_sync_error", {{"error", fmt::format("status {}", resp->Status)}});
    co_return false;
  }
  auto config = DecodeIngressConfig(resp->Body);
  if (!config) {
    logError(logger, "ingress_sync_error", {{"error", config.error()}});
    co_return false;
  }
  // applyConfig takes the configuration by reference; it stays alive in this coroutine's frame for
  // the whole await.
  co_await applyConfig(ctx, *config);
  co_return true;
}

// Works in a fixed order: convert the services, write the WAF policies, swap the HTTP table,
// update the L4 registry, notify the callback, then report statuses. A service that fails a check
// is skipped with an "error" status and does not stop the others. Since the new state replaces the
// old, a route that was mounted before and is refused now is taken down.
boost::asio::awaitable<void> EdgeSync::applyConfig(base::ContextPtr ctx, const ingressConfigResponse& config) {
  const auto& logger = edge_->logger();
  // Settings are read anew for each configuration, so a change takes effect at the next sync. The
  // mesh state is sampled once, so all services of one pass are judged alike.
  const IngressConfig settings = opts_.loadConfig ? opts_.loadConfig() : IngressConfig{};
  const bool meshTransport = opts_.hasMeshTransport && opts_.hasMeshTransport();

  auto table = std::make_shared<RouteTable>();
  std::vector<L4Route> newL4Routes;
  std::unordered_map<int, std::string> udpPorts;  // target port -> host of the "udp" route that has it
  SyncStatuses statuses;

  for (const ingressResource& service : config.Services) {
    // A working copy, because the backend fill below writes to it.
    ingressResource s = service;
    const std::string host = normalizeHost(s.PublicHost);
    if (host.empty()) {
      statuses.Set(s.ID, "error", "public host is empty or invalid");
      continue;
    }
    // Backend fill: a local forward, else the single target.
    if (s.Backends.empty() && !TrimSpace(s.LocalForward).empty()) {
      // TargetIP and TargetPort are overwritten too, because an L4 relay dials those and not the
      // backend list: "localhost:8080" gives host localhost, port 8080, weight 1, healthy. If the
      // text does not parse, nothing is filled in here and validateService refuses the service.
      if (auto lf = parseLocalForwardBackend(s.LocalForward)) {
        s.Backends.push_back({lf->host, lf->port, 1, true});
        s.TargetIP = lf->host;
        s.TargetPort = lf->port;
      }
    }
    // The single target is entered as healthy, so it counts as 1 of 1 in the status choice below.
    if (s.Backends.empty() && !s.TargetIP.empty() && s.TargetPort > 0) {
      s.Backends.push_back({s.TargetIP, s.TargetPort, 1, true});
    }
    if (auto [ok, reason] = validateService(s); !ok) {
      statuses.Set(s.ID, "error", reason);
      logInfo(logger, "service_skipped", {{"id", s.ID}, {"name", trimmed(s.Name)}, {"reason", reason}});
      continue;
    }
    const int total = static_cast<int>(s.Backends.size());
    // Compared with total below: all healthy, some or none select the status text.
    const int healthy = static_cast<int>(std::count_if(s.Backends.begin(), s.Backends.end(), [](const Backend& b) {
      return !b.IP.empty() && b.Port > 0 && b.Healthy;
    }));

    auto t = std::make_shared<ingressTarget>();
    t->ID = s.ID;
    t->BridgeServiceID = trimmed(s.BridgeServiceID);
    t->Name = trimmed(s.Name);
    t->PublicHost = host;
    t->Path = normalizePathValue(s.Path);
    t->PathMatchType = trimLower(s.PathMatchType);
    t->TargetIP = s.TargetIP;
    t->TargetPort = s.TargetPort;
    t->TargetPeerID = s.TargetPeerID;
    t->Type = s.Type;
    t->Protocol = s.Protocol;
    t->PassHostHeader = s.PassHostHeader;
    t->RewriteRedirects = s.RewriteRedirects;
    t->ProtectionMode = trimLower(s.ProtectionMode);
    t->PasswordHash = trimmed(s.PasswordHash);
    t->PINHash = trimmed(s.PINHash);
    t->AllowedUserIDs = s.AllowedUserIDs;
    t->AllowedTeamIDs = s.AllowedTeamIDs;
    t->RoutingMode = trimLower(s.RoutingMode);
    t->LocalForward = trimmed(s.LocalForward);
    t->LoadBalance = trimLower(s.LoadBalance);
    t->Backends = s.Backends;
    t->StickyCookieName = trimmed(s.StickyCookieName);
    // This comes from the edge's own settings, not from the service, so it is the same for every
    // route of the pass.
    t->UseHTTP2OverMesh = settings.HTTP2Enabled;
    t->ControlPlane = isPlatformDashboardControlPlaneResource(s, s.Backends);
    t->AllowedMethods = s.AllowedMethods;
    t->AllowedContentTypes = s.AllowedContentTypes;
    t->SuppressedRules = s.SuppressedRules;
    t->RateLimitPerSecond = s.RateLimitPerSecond;
    t->RateLimitBurst = s.RateLimitBurst;
    t->AnomalyEnabled = s.AnomalyEnabled;
    t->CountryAllowlist = s.CountryAllowlist;
    t->CountryDenylist = s.CountryDenylist;
    t->MaxRequestBodySize = s.MaxRequestBodySize;
    t->SetRequestHeaders = s.SetRequestHeaders;
    t->SetResponseHeaders = responseHeadersToSet(s, logger);
    t->ClearResponseHeaders = s.ClearResponseHeaders;
    t->UpdatedAt = s.UpdatedAt;

    // The normalised path is what gets compiled, not the text as received.
    if (t->PathMatchType == "regex" && t->Path != "/") {
      auto re = compilePathRegex(t->Path);
      if (re) {
        t->compiledRegex = *re;
      } else {
        // The route is still mounted, with compiledRegex null. The "error" set here outranks the
        // "active" or "degraded" set further down, so the report keeps naming the bad expression.
        statuses.Set(s.ID, "error", "invalid regex path matcher");
        logInfo(logger, "invalid_regex", {{"id", s.ID}, {"pattern", t->Path}, {"error", re.error()}});
      }
    }
    // Filled in after validation, which accepts an empty match type.
    if (t->PathMatchType.empty()) t->PathMatchType = "prefix";
    // A log entry for the operator; the route is mounted all the same.
    if (s.AllowedUserIDs.empty() && s.AllowedTeamIDs.empty()) {
      logInfo(logger, "resource_public_no_acl", {{"id", s.ID}, {"name", t->Name}, {"host", host}});
    }
    t->DialTimeout = secondsOr(s.DialTimeout, 30 * base::kSecond);
    t->ResponseHeaderTimeout = secondsOr(s.ResponseHeaderTimeout, 60 * base::kSecond);
    t->IdleConnTimeout = secondsOr(s.IdleConnTimeout, 90 * base::kSecond);
    t->selector = selectorFor(t->LoadBalance, t->Backends.size());

    // L4 services go to the registry and not to the HTTP table: each path through this block ends
    // in continue. The record is dropped at the first failed check, before it reaches newL4Routes.
    if (s.Type == "tcp" || s.Type == "tls-passthrough" || s.Type == "udp") {
      L4Route l4{host, s.Type, s.TargetIP, s.TargetPort, s.TargetPeerID, s.Protocol, s.ID};
      const bool mesh = !TrimSpace(l4.TargetPeerID).empty();
      if (mesh) {
        // A peer route may arrive before its mesh address is known. It is refused for now and
        // tried again with each later configuration, so it comes up once the address is there.
        if (TrimSpace(l4.TargetIP).empty()) {
          statuses.Set(s.ID, "error", "mesh L4 route is waiting for target mesh IP resolution");
          continue;
        }
        if (!isMeshAddress(l4.TargetIP)) {
          statuses.Set(s.ID, "error", "mesh L4 route target is not a mesh IP");
          continue;
        }
        if (l4.Type == "udp") {
          statuses.Set(s.ID, "error", "UDP mesh L4 routes are not supported by the ingress mesh service bridge");
          continue;
        }
      }
      // A mesh address is reached over the mesh only, with or without a peer id: this node has no tunnel
      // interface, so datagrams to it would leave on the default route in clear text, and a TCP route's dial
      // needs the mesh transport.
      const bool viaMesh = mesh || isMeshAddress(l4.TargetIP);
      // Catches what the peer branch above cannot see: a UDP target with a mesh address but no
      // peer id.
      if (viaMesh && l4.Type == "udp") {
        statuses.Set(s.ID, "error", "UDP mesh L4 routes are not supported by the ingress mesh service bridge");
        continue;
      }
      // A relay dials TargetIP:TargetPort only; a service that names its upstreams through "backends" alone
      // could never carry a connection, so it is refused instead of being reported active.
      if (TrimSpace(l4.TargetIP).empty() || l4.TargetPort <= 0) {
        statuses.Set(s.ID, "error", "L4 route has no target");
        continue;
      }
      // "*" is the SNI router's HTTPS fallback: an L4 route there would take every TLS connection that has no
      // route of its own, and its removal would leave them with none.
      if (host == "*") {
        statuses.Set(s.ID, "error", "L4 route host \"*\" is reserved for the HTTPS fallback");
        logError(logger, "l4_route_refused", {{"host", host}, {"service_id", s.ID}, {"reason", "reserved host"}});
        continue;
      }
      // One UDP proxy binds one port: a second route on the same target port could never be served.
      if (l4.Type == "udp") {
        // emplace keeps the first owner of a port. If a.example takes UDP port 5000 and b.example
        // asks for it later in the list, b.example is refused; a second route of a.example passes,
        // because the registry holds one record per host anyway.
        auto [owner, fresh] = udpPorts.emplace(l4.TargetPort, host);
        if (!fresh && owner->second != host) {
          std::string msg = fmt::format("UDP port {} is already used by the L4 route of {}", l4.TargetPort, owner->second);
          statuses.Set(s.ID, "error", msg);
          logError(logger, "l4_route_refused", {{"host", host}, {"service_id", s.ID}, {"reason", msg}});
          continue;
        }
      }
      // Registered before its status is chosen: a "degraded" route is still served, and the status
      // merely tells the coordinator why traffic may fail. A missing mesh transport is named
      // first, since healthy backends do not help without it.
      newL4Routes.push_back(std::move(l4));
      if (viaMesh && !meshTransport) {
        statuses.Set(s.ID, "degraded", "L4 mesh route registered, but mesh transport is unavailable on this ingress edge");
      } else if (healthy == 0) {
        statuses.Set(s.ID, "degraded", "L4 route registered, but all configured backends are marked unhealthy");
      } else if (healthy < total) {
        // With three backends of which one is marked unhealthy, the message says 2/3.
        statuses.Set(s.ID, "degraded", fmt::format("L4 route registered with {}/{} healthy backends", healthy, total));
      } else {
        // This text lacks "awaiting health probe", so the reporter does not treat it as a
        // placeholder and lets it replace an earlier verdict.
        statuses.Set(s.ID, "active", "L4 route registered on ingress edge");
      }
      continue;
    }

    // A non-empty text is the reason for refusal, and the route is left out of the table.
    if (std::string err = meshTargetConfigError(*t); !err.empty()) {
      statuses.Set(s.ID, "error", err);
      continue;
    }
    if (targetHasMeshBackend(*t) && !meshTransport) {
      statuses.Set(s.ID, "degraded", "Mesh route mounted, but mesh transport is unavailable on this ingress edge");
    } else if (healthy == 0) {
      statuses.Set(s.ID, "degraded", "Route mounted, but all configured backends are marked unhealthy");
    } else if (healthy < total) {
      statuses.Set(s.ID, "degraded", fmt::format("Route mounted with {}/{} healthy backends", healthy, total));
    } else {
      // isAwaitingHealthProbeStatus looks for the end of this message. If the wording changes
      // without it, each sync can overwrite the health checker's verdicts with "active".
      statuses.Set(s.ID, "active", "Route mounted on ingress edge; awaiting health probe");
    }
    // Comes last, because t is moved away and the checks above still read it.
    table->Add(std::move(t));
  }

  // Per-host WAF policies go in before the table that routes to their hosts is published, so a new host is
  // never served without its policy. Set replaces a host's whole entry: the last route of a host decides.
  std::shared_ptr<waf::SimpleMapVHostStore> store = opts_.vhostStore ? opts_.vhostStore : edge_->VHostStore();
  if (store) {
    auto writePolicy = [&store](const ingressTarget& t) {
      auto cfg = std::make_shared<waf::VHostConfig>();
      cfg->Host = t.PublicHost;
      cfg->AllowedMethods = t.AllowedMethods;
      cfg->AllowedContentTypes = t.AllowedContentTypes;
      cfg->SuppressedRules = t.SuppressedRules;
      cfg->RateLimitPerSecond = t.RateLimitPerSecond;
      cfg->RateLimitBurst = t.RateLimitBurst;
      cfg->AnomalyEnabled = t.AnomalyEnabled;
      cfg->CountryAllowlist = t.CountryAllowlist;
      cfg->CountryDenylist = t.CountryDenylist;
      // The configuration carries no address allow list; keep the one start-up put on the host.
      if (auto prev = store->Lookup(t.PublicHost)) cfg->IPAllowlist = prev->IPAllowlist;
      store->Set(std::move(cfg));
    };
    // Hosts come in no particular order, which is harmless as each has its own entry. Within a
    // host the list order holds, and that decides which policy remains.
    for (const auto& [host, list] : table->routes) {
      for (const TargetPtr& t : list.targets) writePolicy(*t);
    }
    for (const TargetPtr& t : table->wildcardRoutes) writePolicy(*t);
  }

  // A second reference, taken before table is moved into the swap; the pruning needs the mounted
  // routes afterwards. Pruning follows the swap so that it goes by the routes now in force.
  std::shared_ptr<const RouteTable> mounted = table;
  RouteSwapResult swapped = edge_->swapRoutes(std::move(table), config.UpdatedAt);
  edge_->pruneTransportCache(*mounted);

  // L4 registry: the new routes replace the old records; hosts no longer present are removed.
  L4RouteTable added, removedL4;
  {
    // One exclusive lock covers the whole exchange, so GetL4Routes sees the old set or the new one
    // and no mixture. With hosts {a, b} registered and {b, c} arriving, the registry becomes {b,
    // c}, added is {c} and removedL4 is {a}.
    std::unique_lock lock(l4RoutesMu_);
    std::unordered_set<std::string> oldL4Hosts;
    // The old hosts are noted before the loop below writes the new records; afterwards new and old
    // could not be told apart.
    for (const auto& [h, r] : l4Routes_) oldL4Hosts.insert(h);
    L4RouteTable newL4Map;
    for (const L4Route& r : newL4Routes) {
      newL4Map.insert_or_assign(r.Host, r);
      l4Routes_.insert_or_assign(r.Host, r);
    }
    for (auto it = l4Routes_.begin(); it != l4Routes_.end();) {
      if (!newL4Map.contains(it->first)) {
        // The record is copied out before the erase, so the callback learns what the removed route
        // pointed to.
        removedL4.insert(*it);
        it = l4Routes_.erase(it);
      } else {
        ++it;
      }
    }
    // Holds hosts that are new to the registry; two new routes for the same host leave the later
    // one, as in the registry.
    for (const L4Route& r : newL4Routes) {
      if (!oldL4Hosts.contains(r.Host)) added.insert_or_assign(r.Host, r);
    }
  }
  L4RouteCallback cb;
  {
    std::shared_lock lock(l4CallbackMu_);
    // Copied so that the call below runs without the lock.
    cb = l4RouteCallback_;
  }
  // Also called with both maps empty when L4 routes exist but no host came or went, so a callback
  // must accept an empty change.
  if (cb && (!newL4Routes.empty() || !removedL4.empty())) cb(added, removedL4);

  if (!swapped.removedHosts.empty() || swapped.removedWildcards > 0) {
    logInfo(logger, "routes_removed",
            {{"exact_routes_removed", swapped.removedHosts.size()},
             {"wildcard_routes_removed", swapped.removedWildcards},
             {"routes", swapped.removedHosts}});
  }

  if (!statuses.Items().empty()) {
    // One time for the whole report, used both for the repeat check and as the time of each item.
    const base::Time now = opts_.now ? opts_.now() : base::Time::Now();
    std::vector<ingressStatusItem> report;
    for (const ingressStatusItem& item : statuses.Items()) {
      // Accepting an item records it as well, so this must run once per item and be followed by
      // the push.
      if (status_->shouldUpdateStatus(item.ID, item.Status, item.StatusMessage, now).first) {
        report.push_back({item.ID, item.Status, item.StatusMessage, now});
      }
    }
    if (!report.empty()) co_await status_->pushStatus(ctx, std::move(report));
  }
}

boost::asio::awaitable<void> EdgeSync::peerSync(base::ContextPtr ctx) {
  if (!calls_->Enabled() || !opts_.peerSync) co_return;
  co_await opts_.peerSync(std::move(ctx));
}

// Runs until ctx ends. The first round goes in order, configuration, then peers, then health, so
// that peers and probes meet mounted routes; background tasks start after it. An interval of zero
// or less is replaced by the default.
boost::asio::awaitable<void> EdgeSync::Run(base::ContextPtr ctx, base::Duration syncInterval) {
  if (syncInterval <= base::Duration::zero()) syncInterval = kDefaultSyncInterval;
  co_await syncOnce(ctx);
  co_await peerSync(ctx);
  if (opts_.checkTargets) co_await opts_.checkTargets(ctx);

  auto ex = co_await boost::asio::this_coro::executor;
  for (const SyncTask& task : opts_.backgroundTasks) {
    // Run does not wait for these tasks or see their failures; they get the same ctx and must end
    // with it themselves.
    if (task) boost::asio::co_spawn(ex, task(ctx), boost::asio::detached);
  }

  // Two tickers of fixed phase, at most one pending tick each, driven from one timer so that a tick that fell
  // due while a step ran is taken afterwards and later missed ones are dropped.
  const base::Duration healthInterval = std::min(syncInterval, opts_.healthInterval);
  const auto start = std::chrono::steady_clock::now();
  auto nextConfig = start + syncInterval;
  // The health period is at most the sync period: with a sync every 10 s and a health setting of
  // 30 s, health also runs every 10 s.
  auto nextHealth = start + healthInterval;
  SyncBackoff backoff(syncInterval, opts_.minBackoff, opts_.maxBackoff);
  // This clock serves the backoff alone. The tickers read the steady clock directly, so replacing
  // it does not speed them up.
  auto mono = opts_.monoNow ? opts_.monoNow : [] { return std::chrono::steady_clock::now(); };

  while (!ctx->Done()) {
    auto now = std::chrono::steady_clock::now();
    auto wake = std::min(nextConfig, nextHealth);
    // A sleep cut short by ctx ends the loop before another step starts.
    if (wake > now && !co_await base::SleepFor(wake - now, ctx)) co_return;
    now = std::chrono::steady_clock::now();
    // If both ticks are due, the configuration goes first. The health tick stays due, so the next
    // round takes it without sleeping.
    if (now >= nextConfig) {
      nextConfig = base::detail::StepTicker(nextConfig, now, syncInterval).next;
      // A tick that falls inside the backoff is used up, and the next chance is a later tick. If a
      // failure at 0 s sets a wait of 25 s and ticks come every 10 s, those at 10 s and 20 s are
      // skipped and the one at 30 s syncs.
      if (!calls_->Enabled() || !backoff.ShouldSync(mono())) continue;
      bool ok = co_await syncOnce(ctx);
      backoff.Record(ok, mono());
      // Called after Record, so the listener gets the wait that results from this attempt.
      if (opts_.onConfigSync) opts_.onConfigSync(ok, backoff.Backoff());
    } else if (now >= nextHealth) {
      nextHealth = base::detail::StepTicker(nextHealth, now, healthInterval).next;
      // Peers are refreshed before the probes, so that the health step works with the newest peer
      // state.
      co_await peerSync(ctx);
      if (opts_.checkTargets) co_await opts_.checkTargets(ctx);
    }
  }
}

}  // namespace kavren::ingress
