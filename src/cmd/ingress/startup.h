// Start-up of the ingress node: every long-lived object is built here, in one fixed order, and handed its
// collaborators directly. main() calls the steps in the order they are declared. A failing fatal step logs at
// level "fatal" through Logger::Fatal and ends the process with status 1 without clean-ups; all of them lie
// before serving starts.
//
// Threading: the steps run on the main thread. Background tasks run on the control context and end when the
// stop signal fires.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "agent/coordinator_trust.h"
#include "agent/identity.h"
#include "base/context.h"
#include "base/runtime.h"
#include "base/signals.h"
#include "config/config.h"
#include "ingress/ingress_config.h"
#include "net/http/http.h"
#include "server/chain.h"
#include "server/logger.h"

namespace kavren::agent {
class Client;
}
namespace kavren::metrics {
struct Metrics;
class MetricsRegistry;
}
namespace kavren::net::http {
class Server;
}
namespace kavren::ingress {
class Edge;
class EdgeSync;
}
namespace kavren::observability {
class Observability;
}
namespace kavren::ingress::frontdoor {
class SNIRouter;
}
namespace kavren::ingress::l4 {
class UDPProxies;
}
namespace kavren::ingress::certwatch {
class Watcher;
}
namespace kavren::acme {
class Manager;
}
namespace kavren::waf {
class httpBlockLogger;
}
namespace kavren::ingress::ratelimit {
class Composite;
}
namespace kavren::ingress {
class FirewallManager;
}

namespace kavren::cmd {

inline constexpr char kServiceName[] = "ingress";
inline constexpr char kDefaultListenAddr[] = "0.0.0.0:8443";

// What start-up holds for the life of the process; components receive these by reference.
struct Process {
  explicit Process(server::Logger& l);

  server::Logger& logger;
  config::Config cfg;
  base::StopSignal stop;
  base::ControlContext control;  // background tasks and signal delivery
  std::unique_ptr<base::SignalWatcher> signals;
  // Clean-ups registered by the steps, run in reverse order after shutdown.
  std::vector<std::function<void()>> cleanups;

  // Components shared by reference (the logger through a non-owning pointer for those that hold one).
  std::shared_ptr<server::Logger> sharedLogger;
  base::WorkerPool workers;  // one io_context per thread: each public connection lives on one
  std::unique_ptr<observability::Observability> observability;
  std::shared_ptr<metrics::MetricsRegistry> registry;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<ingress::Edge> edge;
  std::shared_ptr<ingress::EdgeSync> edgeSync;
  server::HandlerChain chain;
  ingress::IngressConfig ingressCfg;
  // The one TLS trust of every coordinator call (the mesh CA file when set), loaded by EnrollAndConnect.
  agent::CoordinatorTrustPtr coordinatorTrust;
  std::shared_ptr<agent::Client> certReporter;  // null: certificate state is not reported
  // The identity (start-up step 3) and the coordinator client with its node token (the heartbeat's).
  std::optional<agent::Enrollment> identity;
  bool identityUnsaved = false;  // the identity file does not hold it yet: the heartbeat task writes it
  std::shared_ptr<agent::Client> nodeClient;
  // Block and pressure reports of the WAF and the global rate limiter; null without a coordinator URL.
  std::shared_ptr<waf::httpBlockLogger> blockLogger;
  std::shared_ptr<ingress::ratelimit::Composite> rateLimiter;  // layer 2 of the chain
  std::shared_ptr<ingress::FirewallManager> firewallSync;  // the coordinator's firewall rules (step 5)
  std::shared_future<void> firewallSyncEnded;               // ready once its task has ended

  // The TLS front door.
  std::vector<boost::asio::ip::tcp::acceptor> listeners;  // one per worker, on the worker's context
  std::shared_ptr<ingress::frontdoor::SNIRouter> router;
  std::shared_ptr<net::http::Server> httpServer;
  std::shared_ptr<ingress::certwatch::Watcher> certWatcher;
  std::shared_ptr<acme::Manager> acmeManager;
  std::shared_ptr<ingress::l4::UDPProxies> udpProxies;  // the "udp" routes' proxies
  ~Process();
};

// Which certificate source the TLS front door uses.
enum class TLSMode { kACME, kStatic, kNone };

// Loads the settings for "ingress" from the environment and args, validates them and checks the coordinator
// URL. Any failure is fatal "config_error" with the error text in "error".
config::Config LoadSettings(server::Logger& logger, std::span<const std::string> args);

// SIGPIPE ignored; SIGINT and SIGTERM fire the stop signal and stay captured until ReleaseSignals.
void CaptureStopSignals(Process& p);

// Steps of start-up, in order.
void StartReputationResolver(Process& p);
void BootstrapHostProtection(Process& p);
void EnrollAndConnect(Process& p);
void StartObservability(Process& p);
void BuildMetrics(Process& p);
void BuildEdge(Process& p);
void ConfigureL4Protector(Process& p);  // cmd/ingress/l4.cpp
void ConfigureAuditLogging(Process& p);
void SeedManagementAllowlist(Process& p);
void InstallEnrollment(Process& p);
void StartHeartbeat(Process& p);
void StartEdgeSync(Process& p);
void StartHealthGauges(Process& p);
void StartFirewallSync(Process& p);
void BuildHandlerChain(Process& p);
// The global rate limiter's layer (both classes from the settings, p.blockLogger for its pressure reports),
// its eviction tasks and the line "rate_limit_enabled"; called by BuildHandlerChain.
server::Middleware BuildGlobalRateLimiter(Process& p);
void LoadIngressSettings(Process& p);
void BuildCertificateReporter(Process& p);
TLSMode ChooseTLSMode(const config::Config& cfg);
void StartTLSFrontDoor(Process& p, TLSMode mode);
// Called by the front door once the router has its "*" route (cmd/ingress/l4.cpp).
void InstallL4Routes(Process& p);

// Blocks until SIGINT or SIGTERM (or a Fire()) has fired the stop signal.
void WaitForStop(Process& p);
// Drains and closes the serving components in their shutdown phases.
void GracefulShutdown(Process& p);
// Its last phase: every UDP proxy stopped (cmd/ingress/l4.cpp).
void StopUDPProxies(Process& p);
// Runs the registered clean-ups in reverse order, then releases the signal capture and stops the control
// context.
void RunCleanups(Process& p);

}  // namespace kavren::cmd
