#include "cmd/ingress/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <mutex>

#include <boost/asio/detached.hpp>

#include "agent/client.h"
#include "agent/enroll.h"
#include "agent/heartbeat.h"
#include "agent/hostfp.h"
#include "agent/http_client.h"
#include "base/duration.h"
#include "base/ticker.h"
#include "cmd/ingress/debug.h"
#include "cmd/ingress/env_help.h"
#include "config/flags.h"
#include "firewall/banset.h"
#include "firewall/host_protection.h"
#include "ingress/firewall/sync.h"
#include "ingress/access_gate.h"
#include "ingress/edge.h"
#include "ingress/ingress_metrics.h"
#include "ingress/status.h"
#include "ingress/sync.h"
#include "waf/allowlist.h"
#include "waf/audit.h"
#include "waf/block_logger.h"
#include "waf/middleware.h"
#include "waf/nft_ban.h"
#include "waf/resolver.h"
#include "waf/rule_sync.h"
#include "waf/vhost.h"
#include "waf/vhost_anomaly.h"
#include "waf/vhost_ratelimit.h"
#include "metrics/metrics.h"
#include "observability/observability.h"
#include "base/strings.h"
#include "ingress/certwatch/certwatch.h"
#include "ingress/frontdoor/sni_router.h"
#include "net/http/server.h"

namespace kavren::cmd {

namespace {

namespace asio = boost::asio;
constexpr auto kHTTPDrainBudget = std::chrono::seconds(30);
constexpr base::Duration kEdgeSyncInterval = 10 * base::kSecond;
constexpr base::Duration kAuthCacheSweepInterval = 60 * base::kSecond;
constexpr base::Duration kWAFRuleSyncInterval = 30 * base::kSecond;
// How long the clean-ups wait, after the others have run, for a firewall install caught by the stop signal
// (it has had the whole drain already). With the 5 s maintenance report and the 30 s drain before it, the
// process ends well inside the 90 s a service manager usually gives a stop; an install still running then
// is abandoned, and its killed command ends it at once.
constexpr base::Duration kFirewallSyncStopBudget = 20 * base::kSecond;
constexpr base::Duration kFirewallAbandonWait = 5 * base::kSecond;
// After the stop signal, how long start-up waits for the identity load to end with it before it stops anyway.
constexpr auto kEnrollStopGrace = std::chrono::seconds(5);

std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

}  // namespace

config::Config LoadSettings(server::Logger& logger, std::span<const std::string> args) {
  auto cfg = config::Load(kServiceName, kDefaultListenAddr, args);
  if (!cfg) {
    // The flag listing is out already; the variables follow it. A help request still ends as a configuration
    // error, as every failed load does.
    if (cfg.error().Is(config::FlagSet::ErrHelp)) {
      const std::string help = EnvironmentHelp();
      std::fwrite(help.data(), 1, help.size(), stderr);
    }
    logger.Fatal("config_error", {{"error", cfg.error()}});
  }
  if (auto st = cfg->Validate(kServiceName); !st) logger.Fatal("config_error", {{"error", st.error()}});
  if (auto st = config::ValidateCoordinatorURL(cfg->CoordinatorURL, cfg->AllowInsecureHTTP); !st) {
    logger.Fatal("config_error", {{"error", st.error()}});
  }
  return std::move(*cfg);
}

Process::Process(server::Logger& l) : logger(l) {}
Process::~Process() = default;

void CaptureStopSignals(Process& p) {
  // Components that hold the logger keep a non-owning pointer: start-up owns it for the process's life.
  p.sharedLogger = std::shared_ptr<server::Logger>(std::shared_ptr<void>(), &p.logger);
  // A write to a closed peer must be an error code, not the end of the process.
  base::IgnoreSIGPIPE();
  // Built before the control context runs, as the watcher requires. A hang-up (a closed terminal, a service
  // manager's reload) must not end the node: nothing is reloaded, the settings come from the environment and
  // the coordinator.
  server::Logger& logger = p.logger;
  p.signals = std::make_unique<base::SignalWatcher>(p.control.Context(), p.stop, [&logger](int signal, int) {
    if (signal == SIGHUP) {
      logger.Info("sighup_ignored", {{"reason", "settings come from the environment and the coordinator"}});
    }
  });
  p.control.Start();
}

// ASN and country resolver of the WAF, only when one of its database paths is set; an error is fatal
// "waf_resolver_init_failed". Its Close becomes a clean-up.
void StartReputationResolver(Process& p) {
  const bool asn = !base::TrimSpace(p.cfg.WAFASNDBPath).empty();
  const bool country = !base::TrimSpace(p.cfg.WAFCountryDBPath).empty();
  if (!asn && !country) return;
  auto resolver = waf::NewResolver(p.sharedLogger, p.cfg.WAFASNDBPath, p.cfg.WAFCountryDBPath);
  if (!resolver) p.logger.Fatal("waf_resolver_init_failed", {{"error", resolver.error()}});
  waf::SetResolver(*resolver);
  p.cleanups.push_back([r = *resolver] { (void)r->Close(); });
  p.logger.Info("waf_reputation_resolver_enabled", {{"asn_db", asn}, {"country_db", country}});
}

// The coordinator-driven firewall rule sync with the firewall settings, built in every mode (it does nothing
// in "off"). The coordinator calls use the coordinator trust like every other one; without a URL the manager
// only handles the stored scripts (the restore at bootstrap, before the trust is loaded).
static std::shared_ptr<ingress::FirewallManager> newFirewallSync(const Process& p, std::string coordinatorURL) {
  ingress::FirewallManagerOptions options;
  options.Client.Trust = p.coordinatorTrust;
  options.AllowInsecureHTTP = p.cfg.AllowInsecureHTTP;
  return ingress::NewFirewallManager(std::move(coordinatorURL), p.cfg.APIToken, p.cfg.FirewallMode,
                                     p.cfg.FirewallChain, p.cfg.FirewallState, p.cfg.FirewallPoll, p.sharedLogger,
                                     std::move(options));
}

// Host firewall bootstrap in FirewallMode; an error is fatal "firewall_bootstrap_error". The fail2ban jails
// never ban the operator's trusted proxies or allowlisted networks, as the WAF never bans them either. Then
// the coordinator's rules installed last go back in (the base table has just replaced their chains, and a
// reboot empties the host's tables), so the host does not wait for the coordinator to have them again; a
// stored script that no longer applies is logged and the start goes on.
void BootstrapHostProtection(Process& p) {
  std::vector<std::string> neverBan;
  for (const auto& prefix : ingress::LoadIngressConfig().TrustedProxies) neverBan.push_back(prefix.Masked().String());
  if (auto allowlist = waf::buildWAFIPAllowlist(nullptr)) {
    for (auto& cidr : allowlist->CIDRs()) neverBan.push_back(std::move(cidr));
  }
  auto st = firewall::BootstrapHostProtection(p.stop.Ctx(), p.sharedLogger, p.cfg.FirewallMode, std::move(neverBan));
  if (!st) p.logger.Fatal("firewall_bootstrap_error", {{"error", st.error()}});
  (void)newFirewallSync(p, "")->RestoreInstalled();
}

// The ban-set manager behind the WAF's direct bans, when nft is on this host; otherwise none and the warning
// "waf_direct_ban_disabled".
static std::shared_ptr<firewall::BanSetManager> newLocalBanSetManager(const std::shared_ptr<server::Logger>& logger) {
  auto executor = firewall::NewNftablesExecutor(logger);
  if (executor->IsAvailable()) return firewall::NewBanSetManager(logger, executor);
  logger->Warn("waf_direct_ban_disabled", {{"reason", "nftables_unavailable"}});
  return nullptr;
}

// The start-up identity. The stop signal ends the wait too: the enrollment's calls end with it at once, but
// file I/O stuck in a hung file system would not, and must not make the node deaf to SIGTERM.
static base::Result<agent::LoadedIdentity> AwaitIdentity(Process& p) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<agent::LoadedIdentity>> result;
  std::exception_ptr failure;
  bool stopped = false;
  agent::CoordinatorTrustPtr trust = p.coordinatorTrust;
  asio::co_spawn(p.control.Context(), agent::LoadOrEnrollIdentity(p.stop.Ctx(), p.cfg, &p.logger, trust),
                 [&](std::exception_ptr ep, base::Result<agent::LoadedIdentity> r) {
                   std::lock_guard lock(mu);
                   failure = ep;
                   result.emplace(std::move(r));
                   cv.notify_all();
                 });
  auto reg = p.stop.OnStop([&] {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return result || stopped; });
  if (!result && !cv.wait_for(lock, kEnrollStopGrace, [&] { return result.has_value(); })) {
    // Ends the process at once: the load still holds references to this frame.
    p.logger.Fatal("enroll_error", {{"error", "stopped before the identity was loaded"}});
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The coordinator trust (fatal "coordinator_client_init_failed" when the mesh CA file cannot be used: the
// node never falls back to other roots), the identity loaded or enrolled (fatal "enroll_error", then info
// "enrolled"), and the coordinator client with the node token (fatal "coordinator_client_init_failed").
void EnrollAndConnect(Process& p) {
  // Validation requires a coordinator URL; the test stays so that the step reads as its contract.
  if (p.cfg.CoordinatorURL.empty()) return;
  auto trust = agent::CoordinatorTrust::Load(p.cfg.MeshCACert);
  if (!trust) p.logger.Fatal("coordinator_client_init_failed", {{"error", trust.error()}});
  p.coordinatorTrust = std::move(*trust);
  auto enrolled = AwaitIdentity(p);
  if (!enrolled) p.logger.Fatal("enroll_error", {{"error", enrolled.error()}});
  p.identity = std::move(enrolled->Record);
  p.identityUnsaved = enrolled->Unsaved;
  p.logger.Info("enrolled", {{"node_id", p.identity->ID},
                             {"mesh_ip", p.identity->MeshIP},
                             {"host_fingerprint", agent::LocalFingerprintForLog()}});
  agent::ClientOptions options;
  options.Trust = p.coordinatorTrust;
  auto client = agent::NewClientWithOptions(p.cfg.CoordinatorURL, p.identity->Token, options);
  if (!client) p.logger.Fatal("coordinator_client_init_failed", {{"error", client.error()}});
  p.nodeClient = std::move(*client);
}

// Observability with DBURL, 10 s flush and 365 days of retention (fatal "observability_error"); its Shutdown
// becomes a clean-up.
void StartObservability(Process& p) {
  auto cfg = observability::DefaultConfig(kServiceName);
  cfg.PostgresDSN = p.cfg.DBURL;
  // The storage keeps its timers on a thread of its own, so its final flush does not depend on the control
  // context still running at clean-up time.
  auto o = observability::New(cfg, &p.logger);
  if (!o) p.logger.Fatal("observability_error", {{"error", o.error()}});
  p.observability = std::move(*o);
  p.registry = p.observability->Registry;
  p.cleanups.push_back([&p] {
    if (auto st = p.observability->Shutdown(); !st) {
      p.logger.Error("observability_shutdown_error", {{"error", st.error()}});
    }
  });
}

// The named metric set on the observability registry and the ingress metric families.
void BuildMetrics(Process& p) {
  if (!p.registry) p.registry = metrics::NewMetricsRegistry(kServiceName);
  p.metrics = metrics::NewWithRegistry(kServiceName, p.registry);
  try {
    ingress::RegisterMetrics(p.registry.get());
  } catch (const std::logic_error& e) {
    // Two metrics under one name would give the exposition two TYPE lines: a build fault, caught at start.
    p.logger.Fatal("metrics_registration_error", {{"error", e.what()}});
  }
}

// The Edge with the coordinator URL, API token, logger and metric set; the metric set becomes the target of
// the relay and request recorders. The per-host limiter and detector it owns sweep idle entries every 60 s.
void BuildEdge(Process& p) {
  // Every coordinator client of the Edge (configuration sync, status, access gate, peer fetch, relay lookup)
  // takes the node's one trust.
  p.edge = ingress::NewEdge(p.cfg.CoordinatorURL, p.cfg.APIToken, p.sharedLogger, p.metrics, p.coordinatorTrust);
  // The mesh transport's idle reaper is a background task like the others.
  p.edge->SetMeshExecutor(p.control.Executor());
  ingress::SetMetricsRecorder(p.metrics);
  if (auto limiter = p.edge->PerVHostRateLimiter()) {
    asio::co_spawn(p.control.Context(), limiter->RunEviction(p.stop.Ctx()), asio::detached);
  }
  if (auto detector = p.edge->VHostAnomalyDetector()) {
    asio::co_spawn(p.control.Context(), detector->RunEviction(p.stop.Ctx()), asio::detached);
  }
}

// The Edge's audit logger: the environment's audit logger fanned out with the coordinator sink, whose Stop
// becomes a clean-up; info "waf_audit_log_sink_enabled".
void ConfigureAuditLogging(Process& p) {
  std::vector<waf::AuditLoggerPtr> sinks{waf::AuditLoggerFromEnv()};
  auto sink = waf::NewCoordinatorAuditLogger(p.cfg.CoordinatorURL, p.cfg.APIToken, 0, p.control.Executor(),
                                             p.coordinatorTrust);
  if (sink) {
    sinks.push_back(sink);
    p.cleanups.push_back([sink] { sink->Stop(); });
    p.logger.Info("waf_audit_log_sink_enabled", {{"coordinator_url", base::URLWithoutUserinfo(p.cfg.CoordinatorURL)}});
  }
  p.edge->SetAuditLogger(waf::NewMultiAuditLogger(std::move(sinks)));
}

// Seeds the management host's IP allowlist in the Edge's per-host store before any listener exists.
void SeedManagementAllowlist(Process& p) {
  std::string allowlist = EnvTrimmed("KAVREN_INGRESS_MGMT_VHOST_ALLOWLIST");
  if (allowlist.empty()) return;
  std::string vhost = EnvTrimmed("KAVREN_INGRESS_MGMT_VHOST");
  if (vhost.empty()) {
    p.logger.Warn("mgmt_vhost_unset",
                  {{"hint", "set KAVREN_INGRESS_MGMT_VHOST to the platform domain (the installer writes it to "
                            "ingress.env); allowlist seeding skipped until the routing-config sync provides the "
                            "vhost"}});
    return;
  }
  std::vector<std::string> cidrs = config::ParseList(allowlist);
  if (cidrs.empty()) {
    p.logger.Warn("mgmt_vhost_allowlist_parse_empty", {{"raw", allowlist}});
    return;
  }
  auto store = p.edge ? p.edge->VHostStore() : nullptr;
  if (!store) return;
  waf::VHostConfig updated;
  if (auto existing = store->Lookup(vhost)) updated = *existing;
  else updated.Host = vhost;
  updated.IPAllowlist = cidrs;
  store->Set(std::make_shared<const waf::VHostConfig>(std::move(updated)));
  p.logger.Info("mgmt_vhost_allowlist_configured",
                {{"vhost", vhost}, {"cidrs", cidrs}, {"cidr_count", cidrs.size()}});
}

// SetEnrollment of the Edge with the start-up identity, when there is one (this builds the mesh transport),
// then the configured relay addresses.
void InstallEnrollment(Process& p) {
  if (!p.edge) return;
  if (p.identity) p.edge->SetEnrollment(*p.identity);
  p.edge->SetRelayAddresses(config::ParseList(p.cfg.RelayAddrs));
}

// The heartbeat task (every 30 s, node-token rotation, mesh-certificate renewal), only with the node's
// coordinator client; it changes p.identity in place and hands every change to the Edge until the stop
// signal, with which it ends.
void StartHeartbeat(Process& p) {
  if (!p.nodeClient || !p.identity) return;
  // Named locals: g++ 12 can destroy a temporary passed straight into a coroutine call twice.
  agent::EnrollmentSink sink = ingress::enrollmentSinkUntil(p.edge, p.stop.Ctx());
  config::Config cfg = p.cfg;
  asio::co_spawn(p.control.Context(),
                 agent::heartbeatLoop(p.stop.Ctx(), std::move(cfg), p.nodeClient, p.identity->ID,
                                      p.identity->E2EPublicKey, *p.identity, std::move(sink), &p.logger,
                                      p.identityUnsaved),
                 asio::detached);
}

// Parameters, not lambda captures, so the coroutine frame owns what it uses.
static asio::awaitable<void> SweepAuthCache(std::shared_ptr<ingress::AccessGate> gate, base::ContextPtr ctx) {
  base::Ticker ticker(co_await asio::this_coro::executor, kAuthCacheSweepInterval);
  while (co_await ticker.Next(ctx)) gate->CleanupAuthCache();
}

// Run of the Edge with a 10 s sync interval; it also runs the access gate's session-version poll and its
// cache sweep every 60 s and the bandwidth flush. The L4 route callback comes later, with the front door,
// and is handed the routes this sync has registered by then (SetL4RouteCallback posts to the same context).
void StartEdgeSync(Process& p) {
  ingress::SyncOptions options;
  std::shared_ptr<ingress::AccessGate> gate = p.edge->GatePtr();
  options.backgroundTasks.push_back([gate](base::ContextPtr ctx) { return gate->pollSessionVersions(ctx); });
  options.backgroundTasks.push_back([gate](base::ContextPtr ctx) { return SweepAuthCache(gate, std::move(ctx)); });
  options.backgroundTasks.push_back(BandwidthFlushTask(p));
  options.executor = p.control.Executor();
  p.edgeSync = std::make_shared<ingress::EdgeSync>(p.edge, std::move(options));
  asio::co_spawn(p.control.Context(), p.edgeSync->Run(p.stop.Ctx(), kEdgeSyncInterval), asio::detached);
}

// UpdateIngressHealth at once and then every 15 s.
void StartHealthGauges(Process& p) {
  asio::co_spawn(p.control.Context(), ingress::RunIngressHealth(p.stop.Ctx()), asio::detached);
}

// The firewall rule sync's polling task. Shutdown waits for the task to end, within a bound: an install
// under way finishes (its commands have deadlines of their own) rather than being abandoned mid-way, unless
// it would hold the stop up too long.
void StartFirewallSync(Process& p) {
  p.firewallSync = newFirewallSync(p, p.cfg.CoordinatorURL);
  auto ended = std::make_shared<std::promise<void>>();
  p.firewallSyncEnded = ended->get_future().share();
  asio::co_spawn(p.control.Context(), p.firewallSync->Run(p.stop.Ctx()),
                 [ended](std::exception_ptr) { ended->set_value(); });
}

// After the other clean-ups, so the last metric flush and the audit drain never wait for the host's tools.
static void WaitForFirewallSync(Process& p) {
  if (!p.firewallSyncEnded.valid()) return;
  if (p.firewallSyncEnded.wait_for(kFirewallSyncStopBudget) == std::future_status::ready) return;
  p.logger.Warn("firewall_sync_abandoned",
                {{"reason", "an install was still running at shutdown"},
                 {"waited", base::FormatDuration(kFirewallSyncStopBudget)}});
  p.firewallSync->Abandon();
  p.firewallSyncEnded.wait_for(kFirewallAbandonWait);
}

// ---- The WAF layer of the chain ----
// The block logger (one report per client every 5 s), the ban enforcer, the global allowlist and the
// middleware over the recovery layer.
static server::Middleware BuildWAFLayer(Process& p) {
  waf::BlockLoggerOptions reportOptions;
  reportOptions.executor = p.control.Executor();
  reportOptions.stop = p.stop.Ctx();
  // The operator's trusted proxies, as the global rate limiter reads them: one client address for both layers.
  const std::vector<base::Prefix> trustedProxies = ingress::LoadIngressConfig().TrustedProxies;
  reportOptions.trustedProxies = trustedProxies;
  reportOptions.coordinatorTrust = p.coordinatorTrust;
  p.blockLogger = waf::NewHTTPBlockLogger(p.cfg.CoordinatorURL, p.cfg.APIToken, waf::kBlockReportInterval,
                                          std::move(reportOptions));
  if (p.blockLogger) {
    waf::SetBlockLoggerLogger(p.blockLogger.get(), p.sharedLogger);
    // Before the control context stops (clean-ups run first).
    p.cleanups.push_back([logger = p.blockLogger] { logger->Stop(); });
  }
  auto banManager = newLocalBanSetManager(p.sharedLogger);

  waf::MiddlewareOptions options;
  options.BypassDashboardAPI = false;
  options.BypassCoordinatorInternalAPI = false;
  std::shared_ptr<ingress::Edge> edge = p.edge;
  options.CoordinatorInternalAPIBypass = [edge](const net::http::Request& r) {
    return edge->AllowsCoordinatorInternalAPIBypass(&r);
  };
  options.BanEnforcer = waf::NewNftBanEnforcer(std::move(banManager));
  options.FirewallBanDuration = waf::kDefaultFirewallBanDuration;
  options.VHostStore = edge->VHostStore();
  options.PerVHostRateLimiter = edge->PerVHostRateLimiter();
  options.VHostAnomalyDetector = edge->VHostAnomalyDetector();
  options.IPAllowlist = waf::buildWAFIPAllowlist(&p.logger);
  options.AuditLogger = edge->AuditLogger();
  options.TrustedProxies = trustedProxies;
  return [logger = p.sharedLogger, blockLogger = p.blockLogger, options](net::http::HandlerPtr next) {
    return waf::MiddlewareWithOptions(logger, blockLogger, std::move(next), options);
  };
}

// The base router, the handler chain, the WAF rule sync and the global rate limiter's eviction task.
void BuildHandlerChain(Process& p) {
  server::ChainParts parts;
  parts.logger = p.sharedLogger;
  parts.apiToken = p.cfg.APIToken;
  parts.metricsPublic = p.cfg.MetricsPublic;
  parts.metricsAllowedIPs = config::ParseList(p.cfg.MetricsAllowedIPs);
  parts.metrics = metrics::Handler(p.metrics);
  parts.edge = p.edge;
  auto set = p.metrics;
  parts.httpMetrics = [set](net::http::HandlerPtr next) { return metrics::WrapHandler(set, std::move(next)); };
  parts.waf = BuildWAFLayer(p);
  waf::StartCoordinatorRuleSync(p.control.Executor(), p.stop.Ctx(), p.sharedLogger, p.cfg.CoordinatorURL,
                                p.cfg.APIToken, kWAFRuleSyncInterval, nullptr, p.coordinatorTrust);
  parts.rateLimit = BuildGlobalRateLimiter(p);  // after the WAF layer and its block logger
  p.chain = server::BuildHandlerChain(std::move(parts));
  p.logger.Info("waf_enabled", {{"status", "active"},
                                {"logging", "coordinator_ingest"},
                                {"rule_sync", "coordinator_poll"},
                                {"sync_interval", "30s"}});
}

// The ingress environment settings (KAVREN_INGRESS_* read directly).
void LoadIngressSettings(Process& p) {
  p.ingressCfg = ingress::LoadIngressConfig();
  for (const auto& w : p.ingressCfg.ConfigWarnings) p.logger.Warn("ingress_config_warning", {{"warning", w}});
}

// With CoordinatorURL and APIToken both set, a second coordinator client with the API token reports
// certificate state; a failure logs error "ingress_cert_reporter_init_failed" and start-up goes on.
void BuildCertificateReporter(Process& p) {
  if (base::TrimSpace(p.cfg.CoordinatorURL).empty() || base::TrimSpace(p.cfg.APIToken).empty()) return;
  agent::ClientOptions options;
  options.Trust = p.coordinatorTrust;
  auto client = agent::NewClientWithOptions(p.cfg.CoordinatorURL, p.cfg.APIToken, options);
  if (!client) {
    p.logger.Error("ingress_cert_reporter_init_failed", {{"error", client.error()}});
    return;
  }
  p.certReporter = *client;
}

TLSMode ChooseTLSMode(const config::Config& cfg) {
  if (!config::ParseList(cfg.ACMEDomains).empty() || !base::TrimSpace(cfg.ACMEEmail).empty()) return TLSMode::kACME;
  if (!cfg.TLSCert.empty() && !cfg.TLSKey.empty()) return TLSMode::kStatic;
  return TLSMode::kNone;
}


void WaitForStop(Process& p) {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto reg = p.stop.OnStop([&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return fired; });
}

// Route maintenance report, then the six logged phases; only the HTTP drain has a deadline (30 s).
void GracefulShutdown(Process& p) {
  p.logger.Info("graceful_shutdown_started", {{"phase", "initiated"}});
  if (p.edgeSync && p.edge) {
    // Bounded by the report's own 5 s limit; runs on the control context like every coordinator call.
    auto sync = p.edgeSync;
    auto edge = p.edge;
    asio::co_spawn(p.control.Context(),
                   [sync, edge]() -> asio::awaitable<void> {
                     co_await sync->StatusReporter()->PushMaintenanceStatus(*edge, "ingress graceful shutdown");
                   },
                   asio::use_future)
        .get();
  }
  p.logger.Info("graceful_shutdown_phase1", {{"action", "stopping_background_services"}});

  p.logger.Info("graceful_shutdown_phase2", {{"action", "draining_http_requests"}, {"timeout", "30s"}});
  if (p.httpServer) {
    auto server = p.httpServer;
    auto deadline = std::chrono::steady_clock::now() + kHTTPDrainBudget;
    auto done = asio::co_spawn(
        p.control.Context(),
        [server, deadline]() -> asio::awaitable<std::optional<base::Error>> {
          auto st = co_await server->Shutdown(deadline);
          if (!st) co_return st.error();
          co_return std::nullopt;
        },
        asio::use_future);
    if (auto err = done.get()) p.logger.Error("graceful_shutdown_http_drain_error", {{"error", *err}});
  }

  const std::size_t hijacked = p.edge ? p.edge->HijackTrackerCount() : 0;
  p.logger.Info("graceful_shutdown_phase3",
                {{"action", "closing_websocket_connections"}, {"hijack_count", hijacked}});
  if (p.edge) p.edge->CloseAllHijackConnections();
  p.logger.Info("graceful_shutdown_phase4", {{"action", "draining_tcp_relays"}});
  if (p.router) p.router->Drain();
  p.logger.Info("graceful_shutdown_phase5", {{"action", "closing_mesh_transport"}});
  if (p.edge) {
    // On the control context, where the heartbeat hands over identities: a hand-over either ran before this
    // close (which then closes what it built) or comes after and sees the stop signal.
    auto edge = p.edge;
    asio::co_spawn(p.control.Context(),
                   [edge]() -> asio::awaitable<void> {
                     edge->CloseMeshTransport();
                     co_return;
                   },
                   asio::use_future)
        .get();
  }
  p.logger.Info("graceful_shutdown_phase6", {{"action", "stopping_udp_proxies"}});
  StopUDPProxies(p);
  p.logger.Info("graceful_shutdown_complete");
}

void RunCleanups(Process& p) {
  for (auto it = p.cleanups.rbegin(); it != p.cleanups.rend(); ++it) (*it)();
  p.cleanups.clear();
  WaitForFirewallSync(p);
  // Connections still open after the drain end with the workers; nothing runs on them afterwards.
  if (p.httpServer) p.httpServer->Close();
  p.workers.Stop();
  // Signals stay captured until this point, so a second SIGTERM cannot cut the shutdown short.
  p.control.Stop();
  // Nothing runs any more; an exchange still in flight (a report bounded only by its own time-out) is ended
  // now, while the contexts its completion is posted to still exist.
  agent::CancelAllHTTPExchanges();
  p.signals.reset();
}

}  // namespace kavren::cmd
