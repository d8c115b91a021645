// Process entry of the ingress node: start-up in its fixed order, serving until SIGINT or SIGTERM, then
// shutdown. Exit status 0 after a clean shutdown, 1 on any fatal start-up error.
#include <string>
#include <vector>

#include "cmd/ingress/startup.h"

int main(int argc, char** argv) {
  using namespace kavren;
  server::Logger logger(cmd::kServiceName);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  cmd::Process p(logger);
  p.cfg = cmd::LoadSettings(logger, args);
  cmd::CaptureStopSignals(p);

  cmd::StartReputationResolver(p);
  cmd::BootstrapHostProtection(p);
  cmd::EnrollAndConnect(p);
  cmd::StartObservability(p);
  cmd::BuildMetrics(p);
  cmd::BuildEdge(p);
  cmd::ConfigureL4Protector(p);
  cmd::ConfigureAuditLogging(p);
  cmd::SeedManagementAllowlist(p);
  cmd::InstallEnrollment(p);
  cmd::StartHeartbeat(p);
  cmd::StartEdgeSync(p);
  cmd::StartHealthGauges(p);
  cmd::StartFirewallSync(p);
  cmd::BuildHandlerChain(p);
  cmd::LoadIngressSettings(p);
  cmd::BuildCertificateReporter(p);
  cmd::StartTLSFrontDoor(p, cmd::ChooseTLSMode(p.cfg));

  cmd::WaitForStop(p);
  cmd::GracefulShutdown(p);
  cmd::RunCleanups(p);
  return 0;
}
