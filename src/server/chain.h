// The front-door handler chain, outermost first:
//   protocol logger -> global rate limiter -> WAF -> recovery -> request logging -> HTTP metrics -> router.
// The router serves "/healthz", "/readyz", "/info", the guarded "/metrics" and hands every other path to the
// edge. The rate-limit, WAF and metrics layers are supplied by their components; any left unset passes the
// request through, so the chain keeps its shape while they are absent.
//
// Built once by start-up before serving and read-only afterwards, apart from routes added to the router.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/http/http.h"
#include "server/logger.h"
#include "server/mux.h"

namespace kavren::server {

namespace http = net::http;

// Wraps a handler in one layer.
using Middleware = std::function<http::HandlerPtr(http::HandlerPtr next)>;

struct ChainParts {
  std::shared_ptr<Logger> logger;
  // Every path the router does not answer itself ("/"); null: 404 until the edge is mounted on the router.
  http::HandlerPtr edge;
  // The "/metrics" handler behind the guard; null: the guard answers 404 for requests it lets pass.
  http::HandlerPtr metrics;
  // The guard's settings: the API token, whether the metrics are public, the allowed addresses/networks.
  std::string apiToken;
  bool metricsPublic = false;
  std::vector<std::string> metricsAllowedIPs;
  // Optional layers at their places in the chain; null passes through.
  Middleware rateLimit;
  Middleware waf;
  Middleware httpMetrics;
};

struct HandlerChain {
  http::HandlerPtr head;     // the server's handler
  std::shared_ptr<Mux> mux;  // the router beneath, for routes added later (edge, ACME admin paths)
};

HandlerChain BuildHandlerChain(ChainParts parts);

}  // namespace kavren::server
