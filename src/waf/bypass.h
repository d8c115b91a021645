// The WAF's pure decisions about which requests skip it, or skip its abuse-pressure control, before any rule
// is evaluated; which matched rules a loopback client may ignore; which paths a "bot" rule must not block.
//
// Each predicate normalises for itself as its comment says ("trimmed" is white space at both ends, "lower-cased"
// is ASCII only, so no other script's letter folds into a listed path); prefix and equality tests compare
// bytes. They keep no state and may be called from any number of request tasks at once.
//
// The static-asset and git-transport bypasses skip the WAF's rules only: the middleware still applies a
// host's IP allow list to them, or any path ending in ".css" would reach an allow-listed host from anywhere.
// The static-asset bypass takes only bodiless GET and HEAD requests (isBodilessFetch), and the rules still read
// the query string of one that has it.
#pragma once

#include <string>
#include <string_view>

#include "waf/middleware_options.h"

namespace kavren::net::http {
struct Request;
}

namespace kavren::waf {

struct VHostConfig;

// BypassCoordinatorInternalAPI is set, or the request is not null and CoordinatorInternalAPIBypass says true
// for it.
bool shouldBypassCoordinatorInternalAPI(const net::http::Request* r, const MiddlewareOptions& opts);

// True for a null request. Otherwise on the URL path trimmed and lower-cased: it begins with "/v1/waf/",
// equals "/v1/auth/session", or begins with "/v1/monitoring", "/v1/database" or "/v1/settings"; or the
// coordinator-internal bypass applies (as above) and isCoordinatorInternalAPIPath holds.
bool shouldBypassPressureControl(const net::http::Request* r, const MiddlewareOptions& opts);

// Method exactly "POST" and the trimmed URL path equal to "/v1/enroll" (or "/v1/heartbeat") ignoring case.
bool isCoordinatorEnrollmentRequest(const net::http::Request* r);
bool isCoordinatorHeartbeatRequest(const net::http::Request* r);

// A git smart-HTTP exchange, on the URL path trimmed and lower-cased (which must contain ".git/"):
// GET or HEAD of ".../info/refs" whose first "service" query value (trimmed, lower-cased) is
// "git-upload-pack" or "git-receive-pack"; POST to ".../git-upload-pack" or ".../git-receive-pack" whose
// Content-Type (trimmed, lower-cased, cut at ";") is that service's request type. Methods are exact.
bool isGitSmartHTTPTransport(const net::http::Request* r);

// The path, trimmed and lower-cased, is one of the coordinator's node-facing API paths or begins with
// "/v1/ingress/services/".
bool isCoordinatorInternalAPIPath(std::string_view path);

// The path, lower-cased and not trimmed, ends with a static-asset suffix (".css", ".js", ".png", ".jpg",
// ".jpeg", ".gif", ".svg", ".ico", ".woff", ".woff2", ".ttf", ".eot", ".map"). Path parameters of the last
// segment (from its first ";") are cut first: servers that honour them serve "/a.css;jsessionid=1" as
// "/a.css", and serve "/admin;x.css" as "/admin", which must not pass as an asset.
bool isStaticAsset(std::string_view path);

// Method exactly "GET" or "HEAD" and a declared length of 0 (no body). Only such a request of a static-asset path
// is a static file's fetch, for the WAF's bypass and the global rate limiter's exemption alike: a body, or any
// other method, is meant for whatever serves the path, whatever its ending ("POST /submit.png", "PUT /x.map").
bool isBodilessFetch(const net::http::Request& r);

// The path, trimmed and lower-cased, is "/livez", "/health", "/readyz", "/healthz", "/v1/auth/session" or
// "/v1/auth/session-versions".
bool isMonitoringPath(std::string_view path);

// The rule id is exactly "kavren.auth.host_poisoning" or "kavren.ssrf.internal_services".
bool isLoopbackBypassRule(std::string_view ruleID);

// The record's Host, "" for none.
std::string vhostCfgHostOrEmpty(const VHostConfig* cfg);

}  // namespace kavren::waf
