/*
 * Compares requests with fixed tables of paths, suffixes and rule ids, so each answer depends on
 * the arguments alone. Table lookups of paths lower-case the path first, which is why the entries
 * are written in lower case; rule ids are compared as given. The coordinator bypass of pressure
 * control needs two things at once, a listed path and a permission from MiddlewareOptions, which
 * coordinatorBypassFor reads. The tables are constexpr, so concurrent calls share read-only data.
 */
#include "waf/bypass.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/strings.h"
#include "net/http/http.h"
#include "net/http/query.h"
#include "waf/vhost.h"

namespace kavren::waf {

namespace http = net::http;

namespace {

std::string trimLower(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// Whole-string, byte-for-byte match: "/health" in a table does not cover "/health/db". The caller
// normalises s beforehand.
bool isOneOf(std::string_view s, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The count is part of the type. If it exceeds the number of entries, the rest are empty views,
// and an empty path would then match as a listed one.
constexpr std::array<std::string_view, 18> kCoordinatorInternalAPIPaths = {
    "/v1/acls/sync",
    "/v1/heartbeat",
    "/v1/ingress/config",
    "/v1/ingress/status",
    "/v1/relay/register",
    "/v1/relay/heartbeat",
    "/v1/ingress/services",
    "/v1/relay/cert-renew",
    "/v1/waf/blocks/ingest",
    "/v1/firewall-rules/sync",
    "/v1/agent/reassign-relay",
    "/v1/firewall/mesh/observe",
    "/v1/agent/ingress-services",
    "/v1/ingress/config/summary",
    "/v1/waf/audit-events/ingest",
    "/v1/ingress/protection/state",
    "/v1/waf/pressure/events/ingest",
    "/v1/ingress/certificates/report",
};

// Keep the count equal to the entries: a spare slot would be an empty suffix, which every path
// ends with.
constexpr std::array<std::string_view, 13> kStaticAssetSuffixes = {
    ".css", ".js", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".ico", ".woff", ".woff2", ".ttf", ".eot", ".map",
};

constexpr std::array<std::string_view, 6> kMonitoringPaths = {
    "/livez", "/health", "/readyz", "/healthz", "/v1/auth/session", "/v1/auth/session-versions",
};

constexpr std::array<std::string_view, 2> kLoopbackBypassRules = {
    "kavren.auth.host_poisoning",
    "kavren.ssrf.internal_services",
};

// The fixed flag wins without consulting the callback; an unset callback means no bypass.
bool coordinatorBypassFor(const http::Request& r, const MiddlewareOptions& opts) {
  if (opts.BypassCoordinatorInternalAPI) return true;
  return opts.CoordinatorInternalAPIBypass && opts.CoordinatorInternalAPIBypass(r);
}

bool isCoordinatorPost(const http::Request* r, std::string_view path) {
  return r != nullptr && r->method == "POST" && base::EqualFoldASCII(base::TrimSpace(r->url.path), path);
}

// The media type of a Content-Type value: trimmed, lower-cased, without parameters.
std::string mediaType(std::string_view contentType) {
  // " Text/HTML ; charset=utf-8" gives "text/html": the second trim removes the space left in
  // front of the ";".
  std::string t = trimLower(contentType);
  if (std::size_t semi = t.find(';'); semi != std::string::npos) t.resize(semi);
  return std::string(base::TrimSpace(t));
}

}  // namespace

bool shouldBypassCoordinatorInternalAPI(const http::Request* r, const MiddlewareOptions& opts) {
  // The flag is tested before the pointer, so it also holds for a null request; the callback needs
  // a real one.
  return opts.BypassCoordinatorInternalAPI || (r != nullptr && coordinatorBypassFor(*r, opts));
}

bool shouldBypassPressureControl(const http::Request* r, const MiddlewareOptions& opts) {
  if (r == nullptr) return true;
  const std::string p = trimLower(r->url.path);
  if (p.starts_with("/v1/waf/") || p == "/v1/auth/session" || p.starts_with("/v1/monitoring") ||
      p.starts_with("/v1/database") || p.starts_with("/v1/settings")) {
    return true;
  }
  // A listed path is not enough by itself: without the flag or the callback's consent it stays
  // under pressure control.
  return isCoordinatorInternalAPIPath(p) && coordinatorBypassFor(*r, opts);
}

bool isCoordinatorEnrollmentRequest(const http::Request* r) { return isCoordinatorPost(r, "/v1/enroll"); }

bool isCoordinatorHeartbeatRequest(const http::Request* r) { return isCoordinatorPost(r, "/v1/heartbeat"); }

bool isGitSmartHTTPTransport(const http::Request* r) {
  if (r == nullptr) return false;
  const std::string p = trimLower(r->url.path);
  // A cheap test first, so that ordinary requests return before any query or header is parsed.
  if (p.find(".git/") == std::string::npos) return false;
  if (r->method == "GET" || r->method == "HEAD") {
    if (!p.ends_with(".git/info/refs")) return false;
    // "/team/app.git/info/refs?service=git-upload-pack" passes; the same path without a service
    // value does not.
    const std::string service = trimLower(http::ParseQuery(r->url.rawQuery).Get("service"));
    return service == "git-receive-pack" || service == "git-upload-pack";
  }
  if (r->method == "POST") {
    const std::string type = mediaType(r->header.Get("Content-Type"));
    // The type must belong to the service the path names: an upload-pack body type sent to
    // git-receive-pack is refused.
    if (p.ends_with(".git/git-receive-pack")) return type == "application/x-git-receive-pack-request";
    if (p.ends_with(".git/git-upload-pack")) return type == "application/x-git-upload-pack-request";
  }
  return false;
}

bool isCoordinatorInternalAPIPath(std::string_view path) {
  const std::string p = trimLower(path);
  // The table holds "/v1/ingress/services" itself; the prefix, with its slash, covers what lies
  // below it.
  return isOneOf(p, kCoordinatorInternalAPIPaths) || p.starts_with("/v1/ingress/services/");
}

bool isBodilessFetch(const http::Request& r) {
  return (r.method == "GET" || r.method == "HEAD") && r.contentLength == 0;
}

bool isStaticAsset(std::string_view path) {
  std::string p = base::ToLowerASCII(path);
  const std::size_t segment = p.rfind('/');
  // The search starts at the last "/", so for "/v;1/a.css" nothing is cut, while "/a.css;x=1" is
  // cut at index 6 to "/a.css". A path without "/" is searched from its start.
  const std::size_t params = p.find(';', segment == std::string::npos ? 0 : segment);
  if (params != std::string::npos) p.resize(params);
  return std::any_of(kStaticAssetSuffixes.begin(), kStaticAssetSuffixes.end(),
                     [&p](std::string_view suffix) { return p.ends_with(suffix); });
}

bool isMonitoringPath(std::string_view path) { return isOneOf(trimLower(path), kMonitoringPaths); }

bool isLoopbackBypassRule(std::string_view ruleID) { return isOneOf(ruleID, kLoopbackBypassRules); }

std::string vhostCfgHostOrEmpty(const VHostConfig* cfg) { return cfg != nullptr ? cfg->Host : std::string(); }

}  // namespace kavren::waf
