// The Edge: the ingress node's HTTP edge proxy and the owner of all routing state.
//
// Ownership: start-up makes exactly one with NewEdge, hands it its collaborators through the setters (before
// the HTTP server and the background tasks start; setters take no lock), and mounts it at "/" of the ingress
// mux. It lives until process exit.
//
// Threading: every request calls ServeHTTP on its own task; the sync, health checks, relays and debug server
// run on tasks of their own. The routing state is one immutable RouteTable published whole under the write
// side of mu_; readers (routeFor, isControlPlaneHost, snapshotRoutes) hold the read side for one lookup or one
// copy and take no other lock under it (nor mu_ again: it is not recursive). Lock order: mu_, then
// transportCacheMu_, then the mesh transport's own lock. No lock is held across co_await.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/client.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/time.h"
#include "ingress/route.h"
#include "base/rwlock.h"
#include "ingress/upstream.h"
#include "net/http/client.h"
#include "net/http/http.h"
#include "net/stream.h"
#include "server/logger.h"

namespace kavren::metrics {
struct Metrics;
}
// Collaborators built by their own components; the Edge only holds them.
namespace kavren::waf {
class AuditLogger;
class SimpleMapVHostStore;
class PerVHostRateLimiter;
class VHostAnomalyDetector;
class AuditLogger;
}  // namespace kavren::waf
namespace kavren::agent {
struct Enrollment;
struct PeerStatus;
class PeerRegistry;
class E2EManager;
}  // namespace kavren::agent
namespace kavren::ingress {

class MeshTransport;

namespace l4 {
class L4Protector;
}
class AccessGate;

// One TCP, TLS pass-through or UDP route, keyed by its public host.
struct L4Route {
  std::string Host;
  std::string Type;  // "tcp", "tls-passthrough", "udp"
  std::string TargetIP;
  int TargetPort = 0;
  std::string TargetPeerID;
  std::string Protocol;
  std::string ServiceID;
};
using L4RouteTable = std::map<std::string, L4Route>;
using L4RouteCallback = std::function<void(const L4RouteTable& added, const L4RouteTable& removed)>;

// The last status reported for a route.
struct resourceStatus {
  std::string status;
  std::string message;
  base::Time time;
};

// Trusted proxy prefixes; the Edge creates it empty and never fills it.
struct TrustedProxyConfig {
  std::vector<base::Prefix> prefixes;
};

// Hijacked (WebSocket) client connections. Each entry carries the closer that ends its session on the
// connection's own executor, so CloseAll may run on any thread.
class HijackTracker {
 public:
  void Add(const void* conn, std::function<void()> close);
  void Remove(const void* conn);
  std::size_t Count() const;
  // Closes every tracked connection and empties the set.
  void CloseAll();

 private:
  mutable std::mutex mu_;
  std::unordered_map<const void*, std::function<void()>> conns_;
};

// Optional replacement for the mesh transport's service-stream dial. The stream it returns must live on the
// caller's executor (the WebSocket relay drives both ends of a session from the client connection's worker).
using MeshServiceStreamDialer = std::function<boost::asio::awaitable<base::Result<net::StreamPtr>>(
    base::ContextPtr ctx, std::string host, std::string serviceID, std::string targetPeerID)>;

// Fixed settings of the Edge.
inline constexpr base::Duration kCoordinatorClientTimeout = 10 * base::kSecond;
inline constexpr int kCircuitThreshold = 5;
inline constexpr base::Duration kCircuitCoolDown = 15 * base::kSecond;
inline constexpr base::Duration kCircuitProbeTimeout = 15 * base::kSecond;

// What a table swap removed, for the sync's "routes_removed" line.
struct RouteSwapResult {
  std::vector<std::string> removedHosts;
  int64_t removedWildcards = 0;
};

class Edge : public net::http::Handler {
 public:
  // trust: the node's coordinator trust, for every coordinator client the Edge makes (null: the system's roots).
  Edge(std::string coordinatorURL, std::string apiToken, std::shared_ptr<server::Logger> logger,
       std::shared_ptr<metrics::Metrics> m, MonoClock clock = nullptr, agent::CoordinatorTrustPtr trust = nullptr);
  ~Edge() override;
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  // The request path: route, backend choice, protection form and access gate, mesh and circuit checks, body
  // limit, then the WebSocket relay or the reverse proxy.
  boost::asio::awaitable<void> ServeHTTP(net::http::ResponseWriter& w, net::http::Request& r) override;
  // The WebSocket branch: a raw relay over the hijacked client connection.
  boost::asio::awaitable<void> handleWebSocket(net::http::ResponseWriter& w, net::http::Request& r,
                                               TargetPtr target);

  // ---- Upstream transports (transportCacheMu_ for one lookup or one store) ----
  base::Result<net::http::RoundTripperPtr> GetOrCreateTransport(const std::string& addr, base::Duration dialTimeout,
                                                                base::Duration responseHeaderTimeout,
                                                                base::Duration idleConnTimeout, bool allowInsecureTLS);
  // The https mesh backends' transport: our pooled client transport whose connections are service streams
  // of mesh (newMeshServiceRoundTripper), cached under "mesh-service|" + cacheID (route ID "|" trimmed
  // TargetPeerID "|" addr) and the durations and flag. One built over a transport that a rebuild replaced
  // meanwhile serves its request but is not kept.
  base::Result<net::http::RoundTripperPtr> GetOrCreateMeshServiceTransport(std::shared_ptr<MeshTransport> mesh,
                                                                           const std::string& cacheID,
                                                                           base::Duration dialTimeout,
                                                                           base::Duration responseHeaderTimeout,
                                                                           base::Duration idleConnTimeout,
                                                                           bool allowInsecureTLS);
  // Empties the cache and hands its transports over, for the caller to close their idle connections once it
  // holds no lock.
  std::unordered_map<std::string, net::http::RoundTripperPtr> TakeTransportCache();
  // The same, and closes their idle connections.
  void ClearTransportCache();
  // Drops (and closes the idle connections of) the transports no route of table uses any more: each owns
  // a TLS client context and its pooled connections. The sync calls it after every swap.
  void pruneTransportCache(const RouteTable& table);
  std::size_t TransportCacheSize() const;

  // ---- Enrollment and the mesh side (write lock of mu_) ----
  // Stores a copy of the node's identity and rebuilds the mesh side from it: the upstream transport cache is
  // emptied; the peer registry, end-to-end manager and mesh transport are replaced by ones built from e
  // (registry and manager when its end-to-end private key parses, the transport when it also carries a mesh
  // certificate and key). The new registry starts with the peer list of the last successful fetch. The old
  // transport is no longer handed out, but tasks that took it finish on it: it (and its registry) is closed
  // when its last holder lets go. Logs "incomplete_enrollment" for a mesh certificate without a usable
  // end-to-end key and "relay_client_init_failed" when the relay lookup client cannot be built. Called at
  // start-up and by the heartbeat task after every identity change.
  void SetEnrollment(agent::Enrollment e);
  // The identity last stored, or null before the first SetEnrollment.
  std::shared_ptr<const agent::Enrollment> enrollment() const;
  // Keeps the configured relay list (normalised) for the transports built later and seeds the current one
  // (outside mu_). A list empty after normalising leaves a running transport's list as it was.
  void SetRelayAddresses(const std::vector<std::string>& addrs);
  // The options of the coordinator clients the Edge makes with the node token (the relay lookup of each
  // transport SetEnrollment builds, the peer fetch); their Trust is the Edge's unless they name one. Set
  // before SetEnrollment.
  void SetCoordinatorClientOptions(agent::ClientOptions options);
  // Where the mesh transport's idle reaper runs (start-up: the control context). Start-up field, set
  // before the first SetEnrollment; without one the transport has no reaper.
  void SetMeshExecutor(boost::asio::any_io_executor ex) { meshExecutor_ = std::move(ex); }
  // The mesh transport, null while the node has no mesh identity (read lock of mu_). The holder keeps it
  // open across a rebuild until it lets go.
  std::shared_ptr<MeshTransport> currentMeshTransport() const;
  std::shared_ptr<agent::E2EManager> e2eManager() const;
  // Closes the current transport and every replaced one a holder still keeps, at once, whoever holds them
  // (shutdown, after the HTTP drain); the current one stays in place, closed, until the next SetEnrollment.
  void CloseMeshTransport();
  // A service stream to (host, service id) through the replacement dialer when one is set, else through
  // the current transport; "mesh transport unavailable" without either. The stream keeps its transport
  // open while it lives.
  boost::asio::awaitable<base::Result<net::StreamPtr>> dialMeshServiceStream(base::ContextPtr ctx,
                                                                             std::string host,
                                                                             std::string serviceID,
                                                                             std::string targetPeerID);

  // ---- Mesh peers (read lock of mu_ for the pointer; the registry locks itself) ----
  // The registry and the token the peer fetch presents both come from SetEnrollment; null without an
  // end-to-end key.
  std::shared_ptr<agent::PeerRegistry> peerRegistry() const;
  // The id of the mesh peer that owns ip; "" without a registry or when no peer owns it.
  std::string peerIDForIP(std::string_view ip) const;
  // The peer fetch: GET /v1/peers with the node token through a new coordinator client, the list handed to
  // the registry. Nothing without a coordinator URL or a node token; a failure is logged
  // ("peer_sync_client_init_failed", "peer_sync_error") and leaves the registry as it was. Runs on the
  // sync's task; holds no lock across the fetch.
  boost::asio::awaitable<void> peerSync(base::ContextPtr ctx);
  // Replaces the mesh transport's service-stream dial (tests, and nodes whose mesh side dials itself).
  void SetMeshServiceStreamDialer(MeshServiceStreamDialer d) { meshServiceStreamDialer_ = std::move(d); }
  const MeshServiceStreamDialer& meshServiceStreamDialer() const { return meshServiceStreamDialer_; }

  // The access gate of every route (sessions, lockout, protection page).
  ingress::AccessGate& Gate() { return *gate_; }
  const std::shared_ptr<ingress::AccessGate>& GatePtr() const { return gate_; }

  // ---- Accessors (start-up; no lock) ----
  // Where the WAF and the L4 handlers record audit events (waf/audit.h); never null.
  std::shared_ptr<waf::AuditLogger> AuditLogger() const { return auditLogger_; }
  // A null logger stores the no-op logger.
  void SetAuditLogger(std::shared_ptr<waf::AuditLogger> l);
  // Who may name the client in forwarding headers; the WAF resolves the client with the same list.
  const std::vector<base::Prefix>& TrustedProxies() const { return trustedProxy_.prefixes; }
  std::shared_ptr<waf::SimpleMapVHostStore> VHostStore() const { return vhostStore_; }
  std::shared_ptr<waf::PerVHostRateLimiter> PerVHostRateLimiter() const { return perVHostRateLimiter_; }
  void SetPerVHostRateLimiter(std::shared_ptr<waf::PerVHostRateLimiter> l) { perVHostRateLimiter_ = std::move(l); }
  std::shared_ptr<waf::VHostAnomalyDetector> VHostAnomalyDetector() const { return vhostAnomalyDetector_; }
  void SetVHostAnomalyDetector(std::shared_ptr<waf::VHostAnomalyDetector> d) { vhostAnomalyDetector_ = std::move(d); }
  std::shared_ptr<l4::L4Protector> L4Protector() const { return l4Protector_; }
  void SetL4Protector(std::shared_ptr<l4::L4Protector> p) { l4Protector_ = std::move(p); }
  void SetMetrics(std::shared_ptr<metrics::Metrics> m);
  std::shared_ptr<metrics::Metrics> Metrics() const { return metrics_; }
  std::shared_ptr<CircuitBreaker> GetCircuitBreaker() const { return circuitBreaker_; }
  std::size_t HijackTrackerCount() const { return hijackTracker_.Count(); }
  void CloseAllHijackConnections() { hijackTracker_.CloseAll(); }
  HijackTracker& Hijacks() { return hijackTracker_; }
  // True when r's Host is a control-plane host (the WAF's coordinator-internal API bypass).
  bool AllowsCoordinatorInternalAPIBypass(const net::http::Request* r) const;
  const std::string& coordinatorURL() const { return coordinatorURL_; }
  const agent::CoordinatorTrustPtr& coordinatorTrust() const { return coordinatorTrust_; }
  const std::string& apiToken() const { return apiToken_; }
  const std::shared_ptr<server::Logger>& logger() const { return logger_; }

  // Closes the hijacked connections and the mesh transport, empties the auth cache, the session versions and
  // both route tables; afterwards every request finds no route.
  void Close();

  // ---- Routing (read lock of mu_ for one lookup) ----
  // host must already be normalised (normalizeHost); null when no route matches.
  TargetPtr routeFor(std::string_view host, std::string_view requestPath) const;
  bool isControlPlaneHost(std::string_view host) const;
  // Every mounted target: the exact-host lists (table order) then the wildcard list in its order.
  std::vector<TargetPtr> snapshotRoutes() const;
  // Distinct normalised hosts that may get ACME certificates (no wildcard patterns), in no fixed order.
  std::vector<std::string> ACMEHosts() const;
  bool IsACMEHostAllowed(std::string_view host) const;
  // The route that allows host an ACME certificate: host itself (normalised) for an exact route, else the
  // longest wildcard pattern that covers it; none when no route does.
  std::optional<std::string> ACMERouteFor(std::string_view host) const;
  // Publishes a new table and lastSync in one step under the write lock.
  RouteSwapResult swapRoutes(std::shared_ptr<const RouteTable> table, base::Time lastSync);
  base::Time lastSync() const;

  // ---- Upstream choice ----
  // The backend for a request to target; an empty IP or a port of 0 or less means none is usable.
  Backend selectBackend(const ingressTarget& target, const net::http::Request& r) const;
  Backend selectBackend(const ingressTarget& target, const net::http::Header& requestHeader) const;

 private:
  std::shared_ptr<const RouteTable> table() const;
  // A transport for one request whose connections come from the service-stream dial replacement (the
  // node has it but no mesh transport).
  base::Result<net::http::RoundTripperPtr> meshDialerTransport(const ingressTarget& t, bool https);
  // The cache lookup both kinds share: the worker's own copy, then the shared cache, then build() stored
  // under the lock; an entry for which stillCurrent() is false once stored is dropped again.
  template <typename Build, typename StillCurrent>
  base::Result<net::http::RoundTripperPtr> cachedTransport(const std::string& key, Build&& build,
                                                           StillCurrent&& stillCurrent);

  const std::string coordinatorURL_;
  const std::string apiToken_;
  const agent::CoordinatorTrustPtr coordinatorTrust_;
  const std::shared_ptr<server::Logger> logger_;
  // Lines a client can trigger on every request, each bounded to one per interval and backend address
  // (ingress_proxy_error apart for failures the client caused itself, so that a flood of resets hides no
  // backend's errors).
  server::LineBounds circuitOpenLines_;
  server::LineBounds proxyErrorLines_;
  server::LineBounds clientProxyErrorLines_;
  server::LineBounds websocketCircuitOpenLines_;
  server::LineBounds websocketDialErrorLines_;

  // Writer-preferring so that a swap is not held off by a steady stream of lookups; sharded so that
  // concurrent lookups on different workers do not contend on one cache line.
  mutable base::ShardedSharedMutex mu_;
  // Guarded by mu_.
  std::shared_ptr<const RouteTable> routes_;
  base::Time lastSync_;
  std::shared_ptr<const agent::Enrollment> enrollment_;
  std::shared_ptr<agent::PeerRegistry> peerRegistry_;
  std::string nodeToken_;
  agent::ClientOptions coordinatorClientOptions_;
  std::shared_ptr<agent::E2EManager> e2eManager_;
  // A holder's handle: its release closes the transport once no task holds it any more.
  std::shared_ptr<MeshTransport> meshTransport_;
  // Replaced handles still held by a task (expired ones are pruned at each rebuild), for the shutdown close.
  std::vector<std::weak_ptr<MeshTransport>> replacedTransports_;
  std::vector<std::string> relayAddrs_;
  // The last list the peer fetch delivered, so that a rebuilt registry is not blind until the next fetch.
  std::shared_ptr<const std::vector<agent::PeerStatus>> lastPeers_;

  // Synchronise themselves.
  std::shared_ptr<waf::SimpleMapVHostStore> vhostStore_;
  std::shared_ptr<waf::PerVHostRateLimiter> perVHostRateLimiter_;
  std::shared_ptr<waf::VHostAnomalyDetector> vhostAnomalyDetector_;
  std::shared_ptr<CircuitBreaker> circuitBreaker_;
  HijackTracker hijackTracker_;

  // Start-up fields.
  std::shared_ptr<l4::L4Protector> l4Protector_;
  std::shared_ptr<waf::AuditLogger> auditLogger_;
  std::shared_ptr<metrics::Metrics> metrics_;
  MeshServiceStreamDialer meshServiceStreamDialer_;
  std::optional<boost::asio::any_io_executor> meshExecutor_;
  const TrustedProxyConfig trustedProxy_;

  std::shared_ptr<ingress::AccessGate> gate_;

  // The shared transport cache; each worker reads a copy of its own (see GetOrCreateTransport), made anew
  // whenever the generation moves, which it does whenever entries leave.
  mutable std::mutex transportCacheMu_;
  std::unordered_map<std::string, net::http::RoundTripperPtr> transportCache_;
  std::atomic<uint64_t> transportGeneration_{0};
  static uint64_t newEdgeID();
  const uint64_t edgeID_ = newEdgeID();
};

// The heartbeat's identity sink: hands each identity to edge until stop is done and ignores it afterwards,
// so that a rotation or renewal that ends after the stop signal builds no open transport behind the
// shutdown's close. Saving the identity stays the heartbeat's job.
std::function<void(const agent::Enrollment&)> enrollmentSinkUntil(std::shared_ptr<Edge> edge,
                                                                 base::ContextPtr stop);

// The one Edge of the process, with empty route tables and the fixed defaults above.
std::shared_ptr<Edge> NewEdge(std::string coordinatorURL, std::string apiToken,
                              std::shared_ptr<server::Logger> logger, std::shared_ptr<metrics::Metrics> m,
                              agent::CoordinatorTrustPtr trust = nullptr);

}  // namespace kavren::ingress
