// Layer 2 of the front-door chain: the global rate limiter, built by BuildHandlerChain.
#include <memory>
#include <utility>

#include "cmd/ingress/startup.h"
#include "ingress/ingress_config.h"
#include "ingress/ratelimit/ratelimit.h"
#include "waf/block_logger.h"

namespace kavren::cmd {

server::Middleware BuildGlobalRateLimiter(Process& p) {
  // The operator's trusted proxies ("KAVREN_INGRESS_TRUSTED_PROXIES", the list the WAF's client address
  // follows): clients behind them get buckets of their own. Its warnings are logged by LoadIngressSettings.
  ingress::ratelimit::Options options;
  options.trustedProxies = ingress::LoadIngressConfig().TrustedProxies;
  p.rateLimiter = ingress::ratelimit::NewComposite(ingress::ratelimit::CompositeConfigFromSettings(p.cfg),
                                                   p.sharedLogger, std::move(options));
  // The WAF's block logger, when start-up built one, carries the refusals' pressure reports.
  if (p.blockLogger) p.rateLimiter->SetBlockLogger(p.blockLogger);
  p.rateLimiter->RunEvictionLoop(p.control.Executor(), p.stop.Ctx());
  const auto snap = p.rateLimiter->Snapshot();
  const auto& def = snap.at(std::string(ingress::ratelimit::kDefaultClass));
  const auto& auth = snap.at(std::string(ingress::ratelimit::kAuthClass));
  p.logger.Info("rate_limit_enabled", {{"rpm", def.RPM},
                                       {"burst", def.Burst},
                                       {"auth_rpm", auth.RPM},
                                       {"auth_burst", auth.Burst},
                                       {"on", def.Enabled}});
  return [limiter = p.rateLimiter](net::http::HandlerPtr next) { return limiter->Middleware(std::move(next)); };
}

}  // namespace kavren::cmd
