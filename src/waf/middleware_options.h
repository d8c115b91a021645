// The options of the WAF middleware. Only the two fields the coordinator-internal bypass predicates read are
// here so far; the middleware adds the rest of its options to this struct when it is built.
#pragma once

#include <functional>

namespace kavren::net::http {
struct Request;
}

namespace kavren::waf {

struct MiddlewareOptions {
  // When true, the coordinator-internal bypasses apply to every request (start-up leaves it false).
  bool BypassCoordinatorInternalAPI = false;
  // When set and true for a request, the coordinator-internal bypasses apply to it (start-up passes the edge's
  // control-plane host test). Called from request tasks concurrently.
  std::function<bool(const net::http::Request&)> CoordinatorInternalAPIBypass;
};

}  // namespace kavren::waf
