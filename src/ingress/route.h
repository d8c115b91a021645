// The in-memory route records of the edge and the pure functions that normalise hosts and paths, match a
// request to a route, decide ACME hosts, recognise the platform dashboard, parse local-forward targets and
// rewrite backend redirects.
//
// Route records are built by the configuration sync and never changed once a table holding them is published:
// readers share them through TargetPtr, so a request that looked a target up keeps a consistent record even
// after the next swap. Every function here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"

namespace re2 {
class RE2;
}

namespace kavren::net::http {
struct Request;
}

namespace kavren::ingress {

class BackendSelector;

// One upstream of a route (wire keys "ip", "port", "weight", "healthy").
struct Backend {
  std::string IP;
  int Port = 0;
  int Weight = 0;  // 0-100
  bool Healthy = false;
};

// One mounted HTTP route.
struct ingressTarget {
  std::string ID;
  std::string BridgeServiceID;
  std::string Name;
  std::string PublicHost;     // normalised; "*." + domain for a wildcard route
  std::string Path;           // normalised; prefix, exact path or expression text
  std::string PathMatchType;  // "prefix", "exact", "regex"; anything else matches as a prefix
  std::string TargetIP;
  int TargetPort = 0;
  std::string TargetPeerID;
  std::string Type;
  std::string Protocol;
  bool PassHostHeader = false;
  bool RewriteRedirects = false;
  std::string ProtectionMode;
  std::string PasswordHash;
  std::string PINHash;
  std::vector<std::string> AllowedUserIDs;
  std::vector<std::string> AllowedTeamIDs;
  std::string RoutingMode;
  std::string LocalForward;
  std::string LoadBalance;
  std::vector<Backend> Backends;
  std::string StickyCookieName;
  bool UseHTTP2OverMesh = false;
  bool ControlPlane = false;
  std::vector<std::string> AllowedMethods;
  std::vector<std::string> AllowedContentTypes;
  std::vector<std::string> SuppressedRules;
  int RateLimitPerSecond = 0;
  int RateLimitBurst = 0;
  bool AnomalyEnabled = false;
  std::vector<std::string> CountryAllowlist;
  std::vector<std::string> CountryDenylist;
  base::Duration DialTimeout{0};
  base::Duration ResponseHeaderTimeout{0};
  base::Duration IdleConnTimeout{0};
  int64_t MaxRequestBodySize = 0;  // 0: the default limit, -1: none
  std::map<std::string, std::string> SetRequestHeaders;
  std::map<std::string, std::string> SetResponseHeaders;
  std::vector<std::string> ClearResponseHeaders;
  base::Time UpdatedAt;
  // Balancing state shared by every copy of this target; null when the route does not balance.
  std::shared_ptr<BackendSelector> selector;
  // Compiled Path of a "regex" route; null when it did not compile (the route then never matches).
  std::shared_ptr<const re2::RE2> compiledRegex;

  // BridgeServiceID trimmed, or the trimmed ID when that is empty.
  std::string bridgeServiceID() const;
};

using TargetPtr = std::shared_ptr<const ingressTarget>;

using StringHash = base::StringHash;

// The matching key of one route, kept beside the host's targets so that a lookup reads one small array
// instead of every target record.
struct PathKey {
  enum class Kind : uint8_t { kPrefix, kExact, kRegex };
  std::string path;  // normalised Path
  Kind kind = Kind::kPrefix;
  const re2::RE2* regex = nullptr;  // owned by the target
};

// The routes of one exact host, in the order of the coordinator's service list. keys[i] belongs to
// targets[i] when Add filled them; a list filled directly (keys empty) is matched through the targets.
struct HostRoutes {
  std::vector<TargetPtr> targets;
  std::vector<PathKey> keys;
};

// The routing state of the edge: built aside by the sync and published whole.
struct RouteTable {
  // Normalised public host -> its routes.
  std::unordered_map<std::string, HostRoutes, StringHash, std::equal_to<>> routes;
  // Routes whose PublicHost begins with "*." and is longer than 2 characters, in service-list order.
  std::vector<TargetPtr> wildcardRoutes;

  // Mounts t in list order: a wildcard pattern joins wildcardRoutes (and the suffix index), any other host
  // (the bare "*." too) the exact list of its PublicHost.
  void Add(TargetPtr t);

  // Positions in wildcardRoutes by normalised suffix ("example.com" for "*.example.com"), kept by Add, so
  // that a lookup walks the host's few label suffixes instead of the whole list. A table whose wildcard list
  // was filled directly is scanned instead; both give the same answer.
  std::unordered_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>> wildcardIndex;
  std::size_t indexedWildcards = 0;
  bool wildcardIndexUsable = true;
};

// True for "*." followed by at least one character.
bool isWildcardPattern(std::string_view host);

// Host normalisation: lower case, surrounding white space removed, port removed, labels in punycode form.
// "" when the text is empty or a label cannot be converted. "[v6]" and "[v6]:port" both give "v6"; a bare
// IPv6 literal (more than one ":") is kept whole.
std::string normalizedHost(std::string_view host);
// normalizedHost, or when that fails the lower-cased, trimmed text with any ":port" removed.
std::string normalizeHost(std::string_view host);

// Leading "/", lexically cleaned, "/" when empty.
std::string normalizePathValue(std::string_view value);

bool matchPathPrefix(std::string_view prefix, std::string_view requestPath);
bool pathMatches(std::string_view targetPath, std::string_view matchType, const re2::RE2* compiledRegex,
                 std::string_view requestPath);
// The matching target with the longest normalised Path; the first in list order among equals; null when none.
TargetPtr selectPathMatch(const std::vector<TargetPtr>& targets, std::string_view requestPath);

// Wildcard matching for routing: both sides normalised; "*.example.com" matches any name below example.com,
// never example.com itself; a pattern without "*." matches only an equal host.
bool matchesWildcardHostUnicode(std::string_view pattern, std::string_view host);
// The same rule on the texts as received (ACME policy); false for a pattern that is not a wildcard pattern.
bool matchesWildcardHost(std::string_view pattern, std::string_view host);

// The route lookup over one table: exact host first (longest path), then the wildcard list (longest suffix,
// then longest path, then list order). host must already be normalised. Allocates nothing for a normalised
// host and an already clean path.
TargetPtr lookupRoute(const RouteTable& table, std::string_view host, std::string_view requestPath);

// Compiles the expression of a "regex" route: RE2 syntax, linear-time matching, errors not logged by RE2.
base::Result<std::shared_ptr<const re2::RE2>> compilePathRegex(std::string_view pattern);

// "localhost" in any case, or an address in 127.0.0.0/8 or ::1 (brackets and blanks ignored).
bool isLoopbackHost(std::string_view value);

// The platform dashboard test of the sync, over any record with the fields Name, PublicHost, TargetPeerID,
// Type, TargetIP and TargetPort (the coordinator's service record) and its filled backend list.
bool isPlatformDashboardControlPlane(std::string_view name, std::string_view publicHost,
                                     std::string_view targetPeerID, std::string_view type,
                                     std::string_view targetIP, int targetPort, const std::vector<Backend>& backends);
template <typename Resource>
bool isPlatformDashboardControlPlaneResource(const Resource& resource, const std::vector<Backend>& backends) {
  return isPlatformDashboardControlPlane(resource.Name, resource.PublicHost, resource.TargetPeerID, resource.Type,
                                         resource.TargetIP, resource.TargetPort, backends);
}

struct LocalForwardTarget {
  std::string host;  // without brackets
  int port = 0;
};
// "host:port" (IPv6 host in brackets), port 1-65535; nullopt otherwise.
std::optional<LocalForwardTarget> parseLocalForwardBackend(std::string_view value);

// Rewrites a backend's Location header onto the public host and the route's path prefix; nullopt when the
// header must stay as the backend sent it. upstreamURL is "scheme://ip:port" of the chosen backend ("" when
// unknown); r decides the public scheme (https when it arrived over TLS) and may be null.
std::optional<std::string> rewriteLocation(std::string_view location, std::string_view requestHost,
                                           std::string_view pathPrefix, std::string_view upstreamURL,
                                           const net::http::Request* r);
bool isUnsafeRedirect(std::string_view location);
std::string joinPathPrefix(std::string_view prefix, std::string_view suffix);

}  // namespace kavren::ingress
