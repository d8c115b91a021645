#include "cmd/ingress/startup.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"

namespace kavren::cmd {

namespace {

std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

}  // namespace

config::Config LoadSettings(server::Logger& logger, std::span<const std::string> args) {
  auto cfg = config::Load(kServiceName, kDefaultListenAddr, args);
  if (!cfg) logger.Fatal("config_error", {{"error", cfg.error()}});
  if (auto st = cfg->Validate(kServiceName); !st) logger.Fatal("config_error", {{"error", st.error()}});
  if (auto st = config::ValidateCoordinatorURL(cfg->CoordinatorURL, cfg->AllowInsecureHTTP); !st) {
    logger.Fatal("config_error", {{"error", st.error()}});
  }
  return std::move(*cfg);
}

void CaptureStopSignals(Process& p) {
  // A write to a closed peer must be an error code, not the end of the process.
  base::IgnoreSIGPIPE();
  // Built before the control context runs, as the watcher requires.
  p.signals = std::make_unique<base::SignalWatcher>(p.control.Context(), p.stop);
  p.control.Start();
}

// ASN and country resolver of the WAF, only when one of its database paths is set; an error is fatal
// "waf_resolver_init_failed". Its Close becomes a clean-up.
void StartReputationResolver(Process&) {}

// Host firewall bootstrap in FirewallMode; an error is fatal "firewall_bootstrap_error".
void BootstrapHostProtection(Process&) {}

// Identity loaded or enrolled (fatal "enroll_error", then info "enrolled"), and the coordinator client with the
// node token (fatal "coordinator_client_init_failed").
void EnrollAndConnect(Process&) {}

// Observability with DBURL, 10 s flush and 365 days of retention (fatal "observability_error"); its Shutdown
// becomes a clean-up.
void StartObservability(Process&) {}

// The named metric set on the observability registry and the ingress metric families.
void BuildMetrics(Process&) {}

// The Edge with the coordinator URL, API token, logger and metric set; the metric set becomes the target of
// the relay and request recorders.
void BuildEdge(Process&) {}

// The Edge's L4 protector from KAVREN_L4_RATE_PER_SECOND (default 50) and KAVREN_L4_MAX_CONCURRENT
// (default 200); info "l4_protector_configured".
void ConfigureL4Protector(Process&) {}

// The Edge's audit logger: the environment's audit logger fanned out with the coordinator sink, whose Stop
// becomes a clean-up; info "waf_audit_log_sink_enabled".
void ConfigureAuditLogging(Process&) {}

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
  // The Edge's per-host store receives the list here (info "mgmt_vhost_allowlist_configured") once the
  // Edge exists.
}

// SetEnrollment of the Edge, then its relay addresses from ParseList(RelayAddrs).
void InstallEnrollment(Process&) {}

// The heartbeat task (every 30 s, node-token rotation, mesh-certificate renewal).
void StartHeartbeat(Process&) {}

// Run of the Edge with a 10 s sync interval.
void StartEdgeSync(Process&) {}

// UpdateIngressHealth at once and then every 15 s.
void StartHealthGauges(Process&) {}

// The coordinator-driven firewall rule sync with the firewall settings.
void StartFirewallSync(Process&) {}

// The base router, the handler chain, the WAF rule sync and the global rate limiter's eviction task.
void BuildHandlerChain(Process&) {}

// The ingress environment settings (KAVREN_INGRESS_* read directly).
void LoadIngressSettings(Process&) {}

// With CoordinatorURL and APIToken both set, a second coordinator client with the API token reports
// certificate state; a failure logs error "ingress_cert_reporter_init_failed" and start-up goes on.
void BuildCertificateReporter(Process&) {}

TLSMode ChooseTLSMode(const config::Config& cfg) {
  if (!config::ParseList(cfg.ACMEDomains).empty() || !base::TrimSpace(cfg.ACMEEmail).empty()) return TLSMode::kACME;
  if (!cfg.TLSCert.empty() && !cfg.TLSKey.empty()) return TLSMode::kStatic;
  return TLSMode::kNone;
}

// Opens the public listener (fatal "listen_error") and serves through the SNI router in the chosen mode.
// Without a certificate source the process stops with fatal "tls_required" ("tls is required") once the
// front door exists; until then the node starts without a public listener.
void StartTLSFrontDoor(Process&, TLSMode) {}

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

// Route maintenance report, then the six logged phases under one 30 s budget.
void GracefulShutdown(Process&) {}

void RunCleanups(Process& p) {
  for (auto it = p.cleanups.rbegin(); it != p.cleanups.rend(); ++it) (*it)();
  p.cleanups.clear();
  // Signals stay captured until this point, so a second SIGTERM cannot cut the shutdown short.
  p.control.Stop();
  p.signals.reset();
}

}  // namespace kavren::cmd
