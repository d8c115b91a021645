#include "ingress/l4/l4_routes.h"

#include "base/netip.h"
#include "base/strings.h"
#include "ingress/l4/l4_protector.h"
#include "ingress/mesh/transport.h"
#include "ingress/mesh_addr.h"
#include "ingress/sync.h"
#include "net/tcp.h"
#include "waf/audit.h"
#include "waf/waf_metrics.h"

namespace kavren::ingress::l4 {
namespace {

namespace asio = boost::asio;

// The address part of "ip:port" (as the router reports it); the text itself when it has no port.
std::string SourceIP(std::string_view remoteAddr) {
  auto hp = base::SplitHostPort(remoteAddr);
  if (hp) return hp->first;
  return std::string(base::TrimSpace(remoteAddr));
}

struct RelayParams {
  std::shared_ptr<L4Protector> protector;
  std::shared_ptr<waf::AuditLogger> audit;
  std::shared_ptr<RelayLogger> logger;
  TCPRelayConfig relay;
  std::string host;
};

// One relayed connection: admission, relay, release. Parameters by value: the coroutine frame owns them.
asio::awaitable<void> RelayConnection(RelayParams p, frontdoor::PeekedConn conn) {
  const std::string source = SourceIP(conn.remoteAddr);
  bool admitted = false;
  if (p.protector && !source.empty()) {
    auto [allowed, retryAfter] = p.protector->Accept(source);
    (void)retryAfter;
    if (!allowed) {
      waf::WAFMetrics().L4ConnectionRateLimited->WithLabelValues({"rate"}).Inc();
      if (p.logger) {
        p.logger->Info(p.relay.Lines->connectionDenied.For(source), "l4_connection_denied",
                       {{"host", p.host}, {"client_ip", source}, {"reason", "rate"}});
      }
      if (p.audit) {
        waf::AuditEvent ev;
        ev.Action = std::string(waf::kAuditL4RateLimit);
        ev.Host = p.host;
        ev.VHost = p.host;
        ev.ClientIP = source;
        ev.Reason = "rate";
        p.audit->Record(std::move(ev));
      }
      boost::system::error_code ec;
      conn.socket.close(ec);
      co_return;
    }
    admitted = true;
  }
  waf::WAFMetrics().L4ConcurrentConnections->Inc();
  // The router's listener gave the socket no-delay and accept gave its peer: nothing to set or look up.
  net::StreamPtr client = conn.peer.port() != 0 ? net::MakeTcpStream(std::move(conn.socket), conn.peer)
                                                 : net::MakeTcpStream(std::move(conn.socket));
  co_await TCPRelay(std::move(client), std::move(p.relay));
  waf::WAFMetrics().L4ConcurrentConnections->Dec();
  if (admitted) p.protector->Release(source);
}

void InstallRoute(const L4Wiring& w, const L4Route& route) {
  if (route.Type == "udp") {
    if (w.router) w.router->RemoveRoute(route.Host);
    if (w.udp) w.udp->AddUDPRoute(route);
    return;
  }
  if (w.udp) w.udp->RemoveUDPRoute(route.Host);
  if (w.router) w.router->AddRoute({route.Host, route.Type, nullptr, l4RelayFunction(w, route)});
}

void LogRoute(const std::shared_ptr<RelayLogger>& logger, std::string_view event, const L4Route& route) {
  if (!logger) return;
  logger->Info(event, {{"host", route.Host},
                       {"type", route.Type},
                       {"target", l4TargetAddr(route)},
                       {"service_id", route.ServiceID}});
}

}  // namespace

BackendDialer MeshServiceDialer(const std::shared_ptr<Edge>& edge, const L4Route& route) {
  std::string ip(base::TrimSpace(route.TargetIP));
  std::string service(base::TrimSpace(route.ServiceID));
  std::string peer(base::TrimSpace(route.TargetPeerID));
  // A mesh target goes through the mesh even when the route names no peer (the dial then finds the peer by
  // the target's mesh IP) or no service (the dial then fails): this node has no tunnel interface, so a TCP
  // dial of a mesh address would leave the client's bytes on the default route in clear text.
  if (!edge || ip.empty() || !isMeshAddress(ip)) return nullptr;
  std::weak_ptr<Edge> weak = edge;
  return [weak, ip, service, peer](base::ContextPtr ctx) -> asio::awaitable<base::Result<net::StreamPtr>> {
    auto e = weak.lock();
    if (!e) co_return base::Fail(base::Errorf("mesh transport not configured for L4 route {}", service));
    std::string peerID = peer.empty() ? e->peerIDForIP(ip) : peer;
    // The stream dial seam (tests, and nodes whose mesh side dials itself) comes first.
    if (e->meshServiceStreamDialer()) {
      co_return co_await e->meshServiceStreamDialer()(std::move(ctx), ip, service, std::move(peerID));
    }
    // Taken at each call: an enrollment that came after the route was installed counts.
    if (!e->currentMeshTransport()) {
      co_return base::Fail(base::Errorf("mesh transport not configured for L4 route {}", service));
    }
    if (!MeshTransport::isMeshIP(ip)) {
      co_return base::Fail(base::Errorf("L4 route {} target {} is not a mesh IP", service, ip));
    }
    co_return co_await e->dialMeshServiceStream(std::move(ctx), ip, service, std::move(peerID));
  };
}

frontdoor::TCPRelayFn l4RelayFunction(const L4Wiring& w, const L4Route& route) {
  RelayParams p;
  p.protector = w.edge ? w.edge->L4Protector() : nullptr;
  p.audit = w.edge ? w.edge->AuditLogger() : nullptr;
  p.logger = w.logger;
  p.host = route.Host;
  const std::string target = l4TargetAddr(route);
  p.relay = DefaultTCPRelayConfig(target);
  if (w.tcpIdleTimeout > base::Duration::zero()) p.relay.IdleTimeout = w.tcpIdleTimeout;
  p.relay.Logger = w.logger;
  p.relay.Lines = w.lines ? w.lines : ProcessTCPRelayLines();
  p.relay.ServiceID = route.ServiceID;
  p.relay.Host = route.Host;
  p.relay.Mode = route.Type;
  p.relay.CircuitBreaker = w.edge ? w.edge->GetCircuitBreaker() : nullptr;
  p.relay.BackendAddrKey = target;
  p.relay.DialBackend = MeshServiceDialer(w.edge, route);
  // Not a coroutine itself: the returned frame owns a copy of the parameters, never the lambda.
  return [p = std::move(p)](frontdoor::PeekedConn conn) { return RelayConnection(p, std::move(conn)); };
}

L4RouteCallback setupL4RouteCallback(L4Wiring wiring) {
  // The sync keeps the callback, so the callback holds the sync weakly (no cycle).
  std::shared_ptr<EdgeSync> sync = std::move(wiring.sync);
  std::weak_ptr<EdgeSync> weakSync = sync;
  auto w = std::make_shared<const L4Wiring>(std::move(wiring));
  L4RouteCallback cb = [w, weakSync](const L4RouteTable& added, const L4RouteTable& removed) {
    const auto& logger = w->logger;
    auto sync = weakSync.lock();
    L4RouteTable current = sync ? sync->GetL4Routes() : added;
    // Removals, and UDP proxies whose route changed, go first: a port they hold may be the one a new or
    // changed route binds.
    for (const auto& [host, route] : removed) {
      if (host == "*") continue;
      if (w->udp) w->udp->RemoveUDPRoute(host);
      if (w->router) w->router->RemoveRoute(host);
      if (logger) logger->Info("l4_route_removed", {{"host", host}, {"type", route.Type}});
    }
    if (w->udp) {
      for (const auto& [host, route] : current) w->udp->StopChanged(route);
    }
    for (const auto& [host, route] : added) {
      if (host == "*") continue;
      InstallRoute(*w, route);
      LogRoute(logger, "l4_route_added", route);
    }
    for (const auto& [host, route] : current) {
      if (host == "*" || added.contains(host)) continue;
      InstallRoute(*w, route);
      LogRoute(logger, "l4_route_updated", route);
    }
  };
  if (sync) sync->SetL4RouteCallback(cb);
  return cb;
}

}  // namespace kavren::ingress::l4
