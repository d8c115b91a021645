// Backend health checks of the edge: every health tick, one cycle probes the backends of all mounted HTTP
// routes (a TCP connect for local backends, an HTTP HEAD through the mesh for mesh backends), turns the results
// into one status per route and reports the changed ones through the route status reporter. The probes also
// drive the Edge's circuit breaker: a success closes a backend's circuit, a failure counts against it, and an
// open circuit is retried only by these probes once its cool-down is over.
//
// Ownership: one HealthChecker per Edge, made by EdgeSync (or start-up) and kept in a shared_ptr; a cycle's
// probe tasks hold it, so it outlives a cycle whose probes are still connecting after the deadline.
//
// Threading: checkTargets runs in the sync task (cycles never overlap each other or a sync). Its probe tasks
// run on the same executor, at most kHealthProbeSlots at once; only the collector (checkTargets itself) reads
// the results and calls shouldUpdateStatus. The breaker and the reconnect-grace table lock themselves, each
// for one lookup or update.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "ingress/edge.h"
#include "ingress/route.h"
#include "ingress/status.h"
#include "ingress/upstream.h"

namespace kavren::ingress {

// TCP connect time-out of a local backend probe.
inline constexpr base::Duration kBackendHealthTimeout = 2 * base::kSecond;
// Mesh HEAD probe bound; also the dial, response-header and idle time-outs of the probe's transport.
inline constexpr base::Duration kMeshBackendHealthTimeout = 6 * base::kSecond;
// How long a mesh backend may stay unreachable through the relay (or unauthorised at the peer's bridge)
// before it counts as unhealthy.
inline constexpr base::Duration kMeshRelayReconnectGrace = 30 * base::kSecond;
// A cycle reports what it has collected by then.
inline constexpr base::Duration kHealthCycleDeadline = 30 * base::kSecond;
// Routes probed at once; bounds the load a cycle puts on backends and on the mesh.
inline constexpr int kHealthProbeSlots = 10;

// One probed backend.
struct healthResult {
  std::string targetID;  // the route's id
  std::string addr;      // backendAddress of the backend
  std::string status;    // "healthy", "recovering" or "unhealthy"
  std::string message;
};

// The results of one route within one cycle.
struct healthAggregate {
  int64_t total = 0;
  int64_t healthy = 0;
  int64_t recovering = 0;
  int64_t unhealthy = 0;
  std::vector<std::string> unhealthyMessages;  // at most 3, trimmed, non-empty
  std::string recoveringMessage;               // the first non-empty one, trimmed
};

// Results grouped per route id, in the order each id was first seen; results with a blank id are ignored.
std::vector<std::pair<std::string, healthAggregate>> aggregateHealthResults(const std::vector<healthResult>& results);

// The route's (status, message) for one aggregate with at least one result.
std::pair<std::string, std::string> decideHealthStatus(const healthAggregate& agg);

// Trimmed targetID + "|" + trimmed addr: the key of a backend's relay grace.
std::string meshRelayRecoveryKey(std::string_view targetID, std::string_view addr);

// The peer's bridge has not yet learned that this node may reach the service: the error's text, lower-cased,
// contains both "unauthorized" and "resource id".
bool isMeshBridgeUnauthorized(const base::Error& err);

// What a mesh probe asks of the mesh transport: one HEAD to url on a transport made for this probe alone,
// whose dial, response-header and idle time-outs are all `timeout` ("https": the mesh service round tripper,
// accepting any server certificate; "http": the mesh transport with UseHTTP2 = useHTTP2).
struct MeshProbeRequest {
  std::string scheme;  // "http" or "https"
  std::string url;     // scheme "://" addr "/"
  bool useHTTP2 = false;
  base::Duration timeout = kMeshBackendHealthTimeout;
};
// Sends the probe under ctx (which carries the probe deadline, "service_id" and, when known, "target_peer_id")
// and closes any answer's body. Any answer, whatever its status code, is success.
using MeshProbeRoundTrip =
    std::function<boost::asio::awaitable<base::Status>(base::ContextPtr ctx, MeshProbeRequest request)>;

class MeshTransport;

// The probe round trip over transport: a HEAD on a round tripper made for this probe alone ("https": a new
// mesh service round tripper with all three time-outs request.timeout, accepting any backend certificate;
// else a mesh transport with those time-outs and request.useHTTP2). The answer's body is closed; its idle
// connections go with the round tripper.
MeshProbeRoundTrip meshProbeRoundTrip(std::shared_ptr<MeshTransport> transport);

struct HealthOptions {
  // Bounds of a cycle and its probes (tests shorten them).
  base::Duration cycleDeadline = kHealthCycleDeadline;
  base::Duration connectTimeout = kBackendHealthTimeout;
  base::Duration meshProbeTimeout = kMeshBackendHealthTimeout;
  base::Duration relayGrace = kMeshRelayReconnectGrace;
  int probeSlots = kHealthProbeSlots;
  // Wall clock of the status times; monotonic clock of the reconnect graces.
  base::NowFunc now = base::SystemNow();
  MonoClock monoNow;
  // The Edge's current mesh transport as a probe round trip; unset, or returning an empty function, means the
  // node has no mesh transport (every mesh backend is then "mesh transport unavailable").
  std::function<MeshProbeRoundTrip()> currentMeshTransport;
  // The peer registry's peer id for a mesh IP ("" when unknown); unset: the Edge's (peerIDForIP).
  std::function<std::string(std::string_view ip)> peerIDForIP;
};

class HealthChecker : public std::enable_shared_from_this<HealthChecker> {
 public:
  // The Edge gives the routes, the circuit breaker and the logger; status decides and sends the reports.
  static std::shared_ptr<HealthChecker> New(std::shared_ptr<Edge> edge, std::shared_ptr<RouteStatusReporter> status,
                                            HealthOptions options = {});

  // One health cycle: probes every mounted HTTP route (L4 routes are not probed), waits for the probes or the
  // cycle deadline, whichever comes first, and reports the changed statuses with ctx. A route none of whose
  // results arrived before the deadline keeps its previous status. Returns early, without a report, when ctx
  // ends.
  boost::asio::awaitable<void> checkTargets(base::ContextPtr ctx);

  // Probes every backend of route one after the other (the single target when the route lists none) and
  // passes each result to deliver, unless the cycle deadline has passed; then the rest of the route is not
  // probed. A route with an empty id is probed (it feeds the breaker) but delivers nothing.
  boost::asio::awaitable<void> probeTarget(base::ContextPtr taskCtx, base::ContextPtr cycleCtx, TargetPtr route,
                                           std::function<void(healthResult)> deliver);

  // One mesh backend: a HEAD through transport under a probe deadline within ctx. (status, message).
  boost::asio::awaitable<std::pair<std::string, std::string>> probeMeshBackend(base::ContextPtr ctx,
                                                                               const ingressTarget& route,
                                                                               const Backend& backend,
                                                                               std::string addr,
                                                                               MeshProbeRoundTrip transport);

  // A relay that cannot reach the backend's peer: "recovering" within the grace from the first such failure,
  // then "unhealthy" (counted in the breaker). The bridge-authorisation grace works the same under its own key.
  std::pair<std::string, std::string> recordMeshRelayRecovering(std::string_view targetID, std::string_view addr);
  std::pair<std::string, std::string> recordMeshBridgeAuthRecovering(std::string_view targetID,
                                                                     std::string_view addr);
  // Forgets both graces of the backend.
  void clearMeshRelayRecovery(std::string_view targetID, std::string_view addr);

  // The mesh peer to name when dialling backend: the route's trimmed TargetPeerID, else the registry's id for
  // the backend's trimmed IP, else "".
  std::string targetPeerIDForBackend(const ingressTarget& route, const Backend& backend) const;

 private:
  HealthChecker(std::shared_ptr<Edge> edge, std::shared_ptr<RouteStatusReporter> status, HealthOptions options);
  std::pair<std::string, std::string> recordRecovering(const std::string& key, std::string_view addr,
                                                       std::string_view recoveringMessage,
                                                       std::string_view lateMessage);
  boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> probeTCP(base::ContextPtr taskCtx,
                                                                                      const Backend& backend,
                                                                                      const std::string& addr);

  std::shared_ptr<Edge> edge_;
  std::shared_ptr<RouteStatusReporter> status_;
  HealthOptions opts_;

  std::mutex recoveryMu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> recoverySince_;
};

}  // namespace kavren::ingress
