// The L4 side of start-up: the Edge's per-source protector, and the route callback that turns the L4 routes
// of the configuration sync into SNI-router relay routes and UDP proxies.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/duration.h"
#include "cmd/ingress/startup.h"
#include "ingress/edge.h"
#include "ingress/frontdoor/sni_router.h"
#include "ingress/l4/l4_protector.h"
#include "ingress/l4/l4_routes.h"
#include "ingress/l4/udp_proxy.h"
#include "ingress/sync.h"

namespace kavren::cmd {

namespace asio = boost::asio;

// The Edge's L4 protector from KAVREN_L4_RATE_PER_SECOND (default 50) and KAVREN_L4_MAX_CONCURRENT
// (default 200), its eviction every 60 s on the control context; info "l4_protector_configured" with the
// values as read (before 0 becomes the default).
void ConfigureL4Protector(Process& p) {
  const int rate = ingress::l4::L4RateFromEnv();
  const int maxConcurrent = ingress::l4::L4MaxConcurrentFromEnv();
  auto protector = ingress::l4::NewL4Protector(rate, maxConcurrent);
  asio::co_spawn(p.control.Context(), protector->RunEviction(p.stop.Ctx()), asio::detached);
  if (p.edge) p.edge->SetL4Protector(protector);
  p.logger.Info("l4_protector_configured", {{"rate_per_second", rate}, {"max_concurrent", maxConcurrent}});
}

// The UDP proxy set (each proxy with a shard on every worker) and the L4 route callback over the router.
// The sync loop runs already: the callback is handed the routes it has registered so far as added, and
// hears of the rest from the syncs that register them.
void InstallL4Routes(Process& p) {
  if (!p.router || !p.edge) return;
  auto* workers = &p.workers;
  p.udpProxies = std::make_shared<ingress::l4::UDPProxies>(
      p.sharedLogger, p.edge->GetCircuitBreaker(), [workers]() -> std::vector<asio::any_io_executor> {
        std::vector<asio::any_io_executor> all;
        for (std::size_t i = 0; i < workers->Size(); ++i) all.push_back(workers->At(i).get_executor());
        return all;
      });
  ingress::l4::L4Wiring w;
  w.edge = p.edge;
  w.sync = p.edgeSync;
  w.router = p.router;
  w.udp = p.udpProxies;
  w.logger = p.sharedLogger;
  // Test-only: end-to-end tests cannot wait out the 5 min idle bound of the TCP relay.
  if (int secs = ingress::l4::envInt("KAVREN_L4_TEST_IDLE_TIMEOUT", 0); secs > 0) {
    w.tcpIdleTimeout = secs * base::kSecond;
    p.logger.Warn("l4_test_idle_timeout_in_use", {{"idle_timeout", base::FormatDuration(w.tcpIdleTimeout)}});
  }
  ingress::l4::setupL4RouteCallback(std::move(w));
}

// Last phase of shutdown.
void StopUDPProxies(Process& p) {
  if (p.udpProxies) p.udpProxies->StopAllUDPProxies();
}

}  // namespace kavren::cmd
