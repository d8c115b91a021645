// Layer 2 of the front-door chain: the global rate limiter, built by BuildHandlerChain.
#include <memory>
#include <utility>

#include "cmd/ingress/startup.h"
#include "ingress/ratelimit/ratelimit.h"
#include "waf/block_logger.h"

namespace kavren::cmd {

server::Middleware BuildGlobalRateLimiter(Process& p) {
  // Trusted proxies: none until the operator's list reaches the chain (the WAF's list, shared by both).
  p.rateLimiter = ingress::ratelimit::NewComposite(ingress::ratelimit::CompositeConfigFromSettings(p.cfg),
                                                   p.sharedLogger);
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
