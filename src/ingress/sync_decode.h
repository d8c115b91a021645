// The coordinator's configuration answer (GET /v1/ingress/config) and its strict decoder.
//
// Decoding is all or nothing: a value whose JSON type does not fit its field, a number that does not fit
// (a fraction or 80.0 for an integer, an integer beyond 32 bits for a port), or a time that is not RFC 3339
// fails the whole answer, so the sync keeps its current table. JSON null gives the zero value, absent keys the
// empty value, unknown keys are ignored. Pure; no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "ingress/route.h"

namespace kavren::ingress {

// One coordinator service, keys in wire order.
struct ingressResource {
  std::string ID;               // "id"
  std::string BridgeServiceID;  // "bridge_service_id"
  std::string Name;             // "name"
  std::string PublicHost;       // "public_host"
  std::string Path;             // "path"
  std::string PathMatchType;    // "path_match_type"
  std::string TargetIP;         // "target_ip"
  int TargetPort = 0;           // "target_port"
  std::string TargetPeerID;     // "target_peer_id"
  std::string Type;             // "type"
  std::string Protocol;         // "protocol"
  bool PassHostHeader = false;  // "pass_host_header"
  bool RewriteRedirects = false;  // "rewrite_redirects"
  std::string ProtectionMode;   // "protection_mode"
  std::string PasswordHash;     // "password_hash"
  std::string PINHash;          // "pin_hash"
  std::vector<std::string> AllowedUserIDs;  // "allowed_user_ids"
  std::vector<std::string> AllowedTeamIDs;  // "allowed_team_ids"
  std::string RoutingMode;      // "routing_mode"
  std::string LocalForward;     // "local_forward"
  std::string LoadBalance;      // "load_balance"
  std::vector<Backend> Backends;  // "backends"
  std::string StickyCookieName;   // "sticky_cookie_name"
  std::vector<std::string> AllowedMethods;       // "allowed_methods"
  std::vector<std::string> AllowedContentTypes;  // "allowed_content_types"
  std::vector<std::string> SuppressedRules;      // "suppressed_rules"
  int RateLimitPerSecond = 0;   // "rate_limit_per_second"
  int RateLimitBurst = 0;       // "rate_limit_burst"
  bool AnomalyEnabled = false;  // "anomaly_enabled"
  std::vector<std::string> CountryAllowlist;  // "country_allowlist"
  std::vector<std::string> CountryDenylist;   // "country_denylist"
  int DialTimeout = 0;            // "dial_timeout", seconds
  int ResponseHeaderTimeout = 0;  // "response_header_timeout", seconds
  int IdleConnTimeout = 0;        // "idle_conn_timeout", seconds
  int64_t MaxRequestBodySize = 0;  // "max_request_body_size"
  std::map<std::string, std::string> SetRequestHeaders;   // "set_request_headers"
  std::map<std::string, std::string> SetResponseHeaders;  // "set_response_headers"
  std::vector<std::string> ClearResponseHeaders;          // "clear_response_headers"
  base::Time UpdatedAt;  // "updated_at"
};

struct ingressConfigResponse {
  base::Time UpdatedAt;                  // "updated_at"
  std::vector<ingressResource> Services;  // "services"
};

base::Result<ingressConfigResponse> DecodeIngressConfig(std::string_view body);

}  // namespace kavren::ingress
