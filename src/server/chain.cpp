/*
 * Assembles the router and its layers from the inside out: each step wraps the handler built so
 * far, so the layer applied last sees a request first. Reordering the steps changes which layers
 * cover which.
 */
#include "server/chain.h"

#include <utility>

#include "server/alpn_logger.h"
#include "server/metrics_guard.h"
#include "server/middleware.h"

namespace kavren::server {

namespace {

http::HandlerPtr Apply(const Middleware& layer, http::HandlerPtr next) {
  if (!layer) return next;
  // Passes a copy, since next is still needed when the layer returns null.
  http::HandlerPtr wrapped = layer(next);
  return wrapped ? wrapped : next;
}

http::HandlerPtr NotFoundHandler() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    co_await http::Error(w, "404 page not found", 404);
  });
}

}  // namespace

HandlerChain BuildHandlerChain(ChainParts parts) {
  std::shared_ptr<Mux> mux = NewMuxWithReady("ingress", nullptr);
  mux->Handle("/", parts.edge);
  mux->Handle("/metrics", ProtectMetricsWithIPAllowlist(parts.metrics ? parts.metrics : NotFoundHandler(),
                                                        parts.apiToken, parts.metricsPublic,
                                                        parts.metricsAllowedIPs));

  http::HandlerPtr h = Apply(parts.httpMetrics, mux);
  h = WrapHandlerWithLogging(std::move(h), parts.logger);
  // Covers logging, metrics and router; the layers added below run outside it.
  h = WrapHandlerWithRecovery(std::move(h), parts.logger);
  h = Apply(parts.waf, std::move(h));
  h = Apply(parts.rateLimit, std::move(h));
  h = wrapWithALPNLogger(std::move(h), parts.logger);
  // The chain already shares ownership of the router, so moving mux out leaves head intact.
  return HandlerChain{std::move(h), std::move(mux)};
}

}  // namespace kavren::server
