#include "cmd/ingress/debug.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "ingress/bandwidth.h"
#include "ingress/debug_server.h"
#include "ingress/status.h"

namespace kavren::cmd {

namespace {

// A coroutine's parameters live in its frame, so the accumulator stays alive for the task's whole run.
boost::asio::awaitable<void> RunBandwidth(std::shared_ptr<ingress::BandwidthAccumulator> acc, base::ContextPtr ctx) {
  co_await acc->Run(std::move(ctx));
}

}  // namespace

void StartDebugServer(Process& p) {
  if (!p.edge) return;
  // The route status record lives with the sync's reporter; without a sync there are no statuses to show.
  std::weak_ptr<ingress::EdgeSync> sync = p.edgeSync;
  ingress::DebugStatusSource status = [sync]() -> std::unordered_map<std::string, ingress::resourceStatus> {
    if (auto s = sync.lock()) return s->LastStatus();
    return {};
  };
  auto server = std::make_shared<ingress::DebugServer>(std::string(ingress::kDebugServerAddr), p.edge,
                                                       std::move(status), p.control.Executor());
  if (auto st = server->Start(p.stop.Ctx()); !st) {
    p.logger.Error("debug_server_error", {{"error", st.error()}});
    return;
  }
  p.logger.Info("debug_server_started", {{"addr", std::string(ingress::kDebugServerAddr)}});
}

ingress::SyncTask BandwidthFlushTask(Process& p) {
  ingress::BandwidthOptions options;
  options.trust = p.coordinatorTrust;
  auto acc = std::make_shared<ingress::BandwidthAccumulator>(p.cfg.CoordinatorURL, p.cfg.APIToken, p.sharedLogger,
                                                             std::move(options));
  return [acc](base::ContextPtr ctx) { return RunBandwidth(acc, std::move(ctx)); };
}

}  // namespace kavren::cmd
