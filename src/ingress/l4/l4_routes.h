// The L4 route wiring: the callback that the configuration sync calls after every sync with L4 routes. It
// installs each "tcp" and "tls-passthrough" route as an SNI-router route whose relay function admits the
// connection through the Edge's L4Protector and runs the TCP relay, and each "udp" route as a UDP proxy; a
// removed route loses both. Every call re-installs every current route, so changed routes take effect.
//
// The sync never registers a route for host "*" (it would replace the router's HTTPS fallback); the
// callback skips one as well, so the fallback cannot be touched through this path.
//
// Threading: the callback runs in the sync task and holds no lock of its own; the relay functions run in the
// router's connection tasks, each on its connection's worker.
#pragma once

#include <memory>

#include "base/duration.h"
#include "ingress/edge.h"
#include "ingress/frontdoor/sni_router.h"
#include "ingress/l4/tcp_relay.h"
#include "ingress/l4/udp_proxy.h"

namespace kavren::ingress {
class EdgeSync;
}

namespace kavren::ingress::l4 {

// What the callback and its relay functions use.
struct L4Wiring {
  std::shared_ptr<Edge> edge;          // L4 protector, circuit breaker, audit logger, mesh transport
  std::shared_ptr<EdgeSync> sync;      // GetL4Routes, SetL4RouteCallback
  std::shared_ptr<frontdoor::SNIRouter> router;
  std::shared_ptr<UDPProxies> udp;
  std::shared_ptr<RelayLogger> logger;
  base::Duration tcpIdleTimeout{};  // <= 0: the relay's 5 min
};

// Builds the callback, installs it with SetL4RouteCallback of the sync (which hands it the routes the sync
// holds already, as added), and returns it.
L4RouteCallback setupL4RouteCallback(L4Wiring wiring);

// For a route whose target IP is a mesh address: a dial function for a service stream (Edge's
// dialMeshServiceStream) to the route's service on the peer it names, else the peer that owns the IP; none
// for every other route, which the relay dials over TCP. The Edge's current mesh transport is taken at each
// call; without one the dial fails with "mesh transport not configured for L4 route <service id>".
BackendDialer MeshServiceDialer(const std::shared_ptr<Edge>& edge, const L4Route& route);

// The relay function of one route (exposed for tests).
frontdoor::TCPRelayFn l4RelayFunction(const L4Wiring& wiring, const L4Route& route);

}  // namespace kavren::ingress::l4
