// The options of the WAF middleware (waf/middleware.h): a plain record copied into the handler when it is
// built. Optional collaborators are shared pointers; a null one skips the checks and outputs that need it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/duration.h"
#include "base/netip.h"

namespace kavren::net::http {
struct Request;
}

namespace kavren::waf {

class BanEnforcer;
class VHostStore;
class PerVHostRateLimiter;
class VHostAnomalyDetector;
class IPAllowlist;
class IPCountryResolver;
class AuditLogger;

struct MiddlewareOptions {
  // When true, paths beginning "/api/" skip the WAF (start-up leaves it false).
  bool BypassDashboardAPI = false;
  // When true, the coordinator-internal bypasses apply to every request (start-up leaves it false).
  bool BypassCoordinatorInternalAPI = false;
  // When set and true for a request, the coordinator-internal bypasses apply to it (start-up passes the edge's
  // control-plane host test). Called from request tasks concurrently.
  std::function<bool(const net::http::Request&)> CoordinatorInternalAPIBypass;
  // Where direct bans go; null: none are made.
  std::shared_ptr<waf::BanEnforcer> BanEnforcer;
  // Length of a direct ban; 0 or less means 24 h.
  base::Duration FirewallBanDuration{0};
  std::shared_ptr<const waf::VHostStore> VHostStore;
  std::shared_ptr<waf::PerVHostRateLimiter> PerVHostRateLimiter;
  std::shared_ptr<waf::VHostAnomalyDetector> VHostAnomalyDetector;
  // Client networks that skip the WAF entirely; null or empty: none.
  std::shared_ptr<const waf::IPAllowlist> IPAllowlist;
  // The country of a client that no trusted proxy names, for the per-host country lists; null: the process
  // resolver's (GetResolver), or unknown without one, which an allow list of countries refuses.
  std::shared_ptr<const waf::IPCountryResolver> CountryResolver;
  std::shared_ptr<waf::AuditLogger> AuditLogger;
  // Peers whose forwarding headers name the client (client_ip.h); the edge's list, so that the WAF and the
  // edge see one client. Empty: the connection's peer is the client.
  std::vector<base::Prefix> TrustedProxies;
};

}  // namespace kavren::waf
