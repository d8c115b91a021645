// The WAF's bypass predicates.
#include "waf/bypass.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http/http.h"
#include "support/fake_http.h"
#include "waf/vhost.h"

namespace kavren::waf {
namespace {

namespace http = net::http;

// Puts the WAF's bypass predicates through tables of requests, paths and rule names, and checks
// which ones each predicate exempts. Requests are built here and passed by pointer, so the null
// case can be asked as well. Where a predicate also depends on the middleware options, a fixture
// supplies a per-request callback that decides by host and counts its calls. The tables pin how
// exact each comparison is: where blanks are trimmed, where case is folded, and where a prefix is
// enough.
http::Request Req(const char* method, const char* target, const char* contentType = nullptr) {
  http::Request r = testing::MakeRequest(method, target);
  if (contentType != nullptr) r.header.Set("Content-Type", contentType);
  return r;
}

TEST(CoordinatorRequests, EnrollmentAndHeartbeat) {
  struct Case {
    const char* method;
    const char* path;
    bool enroll, heartbeat;
  } cases[] = {
      {"POST", "/v1/enroll", true, false},
      {"POST", "/V1/Enroll", true, false},
      {"POST", " /v1/enroll ", true, false},
      {"GET", "/v1/enroll", false, false},
      {"post", "/v1/enroll", false, false},
      {"POST", "/v1/enroll/x", false, false},
      {"POST", "/v1/HEARTBEAT", false, true},
      {"PUT", "/v1/heartbeat", false, false},
  };
  for (const Case& c : cases) {
    http::Request r = Req(c.method, "/");
    // Setting the path after the request is built lets the blanks in " /v1/enroll " reach the
    // predicate as written, without passing through a request target.
    r.url.path = c.path;
    // Each row asks both predicates, so an enrollment path is also shown not to count as a
    // heartbeat. The path is trimmed and case folded, the method is not: "/V1/Enroll" passes and
    // "post" fails.
    EXPECT_EQ(isCoordinatorEnrollmentRequest(&r), c.enroll) << c.method << " " << c.path;
    EXPECT_EQ(isCoordinatorHeartbeatRequest(&r), c.heartbeat) << c.method << " " << c.path;
  }
  EXPECT_FALSE(isCoordinatorEnrollmentRequest(nullptr));
  EXPECT_FALSE(isCoordinatorHeartbeatRequest(nullptr));
}

// Fetching refs needs GET or HEAD and a known service name, taken from the first "service" value
// after decoding, trimming and case folding: "%20GIT-UPLOAD-PACK%20" counts as git-upload-pack. A
// POST needs the content type of the very pack its path names, with parameters after ';' ignored.
TEST(GitSmartHTTP, InfoRefsAndPackPosts) {
  struct Case {
    const char* method;
    const char* target;
    const char* contentType;
    bool want;
  } cases[] = {
      {"GET", "/org/repo.git/info/refs?service=git-upload-pack", nullptr, true},
      {"HEAD", "/org/repo.git/info/refs?service=git-receive-pack", nullptr, true},
      {"GET", "/org/Repo.GIT/info/refs?service=%20GIT-UPLOAD-PACK%20", nullptr, true},
      {"GET", "/org/repo.git/info/refs?service=git-upload-pack&service=x", nullptr, true},
      {"GET", "/org/repo.git/info/refs?service=x&service=git-upload-pack", nullptr, false},  // first value only
      {"GET", "/org/repo.git/info/refs", nullptr, false},
      {"GET", "/org/repo.git/info/refs?service=git-upload-archive", nullptr, false},
      {"GET", "/org/repo/info/refs?service=git-upload-pack", nullptr, false},  // no ".git/"
      {"get", "/org/repo.git/info/refs?service=git-upload-pack", nullptr, false},
      {"POST", "/org/repo.git/git-upload-pack", "application/x-git-upload-pack-request", true},
      {"POST", "/org/repo.git/git-upload-pack", " Application/X-Git-Upload-Pack-Request ; charset=x", true},
      {"POST", "/org/repo.git/git-upload-pack", "application/x-git-receive-pack-request", false},
      {"POST", "/org/repo.git/git-upload-pack", nullptr, false},
      {"POST", "/org/repo.git/git-receive-pack", "application/x-git-receive-pack-request", true},
      {"POST", "/org/repo.git/info/refs", "application/x-git-upload-pack-request", false},
      {"PUT", "/org/repo.git/git-upload-pack", "application/x-git-upload-pack-request", false},
  };
  for (const Case& c : cases) {
    http::Request r = Req(c.method, c.target, c.contentType);
    EXPECT_EQ(isGitSmartHTTPTransport(&r), c.want) << c.method << " " << c.target;
  }
  EXPECT_FALSE(isGitSmartHTTPTransport(nullptr));
}

// Only the text after the last '/' and before its first ';' is tested. "/a.css;x/b" therefore
// yields "b" and "/a.css/" yields an empty name, and neither is an asset.
TEST(StaticAsset, SuffixesOfTheLastSegment) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/fonts/a.WOFF2", true},
      {"/a.css", true},
      {"/a.min.js", true},
      {"/img/x.jpeg", true},
      {"/app.js.map", true},
      {"/a.js ", false},  // not trimmed
      {"/a.css/", false},
      {"/a.cssx", false},
      {"/api/users", false},
      // Path parameters of the last segment are no part of its name.
      {"/a.css;jsessionid=1", true},
      {"/admin;x.css", false},
      {"/admin;.css", false},
      {"/a;v=1/b.png", true},
      {"/a.css;x/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isStaticAsset(c.path), c.want) << c.path;
}

TEST(PathLists, CoordinatorMonitoringLoopbackRules) {
  const char* internal[] = {
      "/v1/acls/sync", "/v1/heartbeat", "/v1/ingress/config", "/v1/ingress/status", "/v1/relay/register",
      "/v1/relay/heartbeat", "/v1/ingress/services", "/v1/relay/cert-renew", "/v1/waf/blocks/ingest",
      "/v1/firewall-rules/sync", "/v1/agent/reassign-relay", "/v1/firewall/mesh/observe",
      "/v1/agent/ingress-services", "/v1/ingress/config/summary", "/v1/waf/audit-events/ingest",
      "/v1/ingress/protection/state", "/v1/waf/pressure/events/ingest", "/v1/ingress/certificates/report",
  };
  for (const char* p : internal) EXPECT_TRUE(isCoordinatorInternalAPIPath(p)) << p;
  EXPECT_TRUE(isCoordinatorInternalAPIPath(" /V1/Ingress/Config "));
  // The services entry also covers what lies below it, but only past a slash, so
  // "/v1/ingress/servicesx" stays outside.
  EXPECT_TRUE(isCoordinatorInternalAPIPath("/v1/ingress/services/abc/routes"));
  // The other entries match whole paths. A trailing slash is enough to miss, and
  // "/v1/ingress/config/summary" passes above as an entry of its own.
  for (const char* p : {"/v1/ingress/config/", "/v1/ingress/servicesx", "/v1/acls", "/v1/enroll", ""}) {
    EXPECT_FALSE(isCoordinatorInternalAPIPath(p)) << p;
  }

  for (const char* p : {"/livez", "/health", "/readyz", "/healthz", "/v1/auth/session", "/v1/auth/session-versions",
                        " /HEALTHZ "}) {
    EXPECT_TRUE(isMonitoringPath(p)) << p;
  }
  // These are near misses of listed paths: one segment more, one letter more, or a shortened name.
  for (const char* p : {"/metrics", "/healthz/x", "/v1/auth/sessions", "/ready"}) {
    EXPECT_FALSE(isMonitoringPath(p)) << p;
  }

  EXPECT_TRUE(isLoopbackBypassRule("kavren.auth.host_poisoning"));
  EXPECT_TRUE(isLoopbackBypassRule("kavren.ssrf.internal_services"));
  // Rule names are compared byte for byte, unlike the paths above: neither case nor a leading
  // blank is forgiven.
  EXPECT_FALSE(isLoopbackBypassRule("Kavren.auth.host_poisoning"));
  EXPECT_FALSE(isLoopbackBypassRule(" kavren.ssrf.internal_services"));

  VHostConfig cfg;
  cfg.Host = "App.Example.com";
  // The host comes back with its case unchanged, so a caller that compares hosts has to fold it
  // first.
  EXPECT_EQ(vhostCfgHostOrEmpty(&cfg), "App.Example.com");
  EXPECT_EQ(vhostCfgHostOrEmpty(nullptr), "");
}

class CoordinatorBypass : public ::testing::Test {
 protected:
  // Options whose per-request predicate says true for requests to the host "coord.example.com".
  MiddlewareOptions PerRequest() {
    MiddlewareOptions o;
    // The callback holds a pointer to the fixture, so these options must not be used after the
    // test object is gone.
    o.CoordinatorInternalAPIBypass = [this](const http::Request& r) {
      ++predicateCalls;
      return r.host == "coord.example.com";
    };
    return o;
  }
  http::Request To(const char* host, const char* path) {
    http::Request r = Req("POST", "/");
    r.host = host;
    r.url.path = path;
    return r;
  }
  // gtest builds a new fixture object for each test, so the count starts at zero every time.
  int predicateCalls = 0;
};

TEST_F(CoordinatorBypass, InternalAPI) {
  // "/anything" is no coordinator path. This predicate goes by the options alone and leaves the
  // path check to its callers.
  http::Request coord = To("coord.example.com", "/anything");
  http::Request app = To("app.example.com", "/anything");
  MiddlewareOptions none;
  MiddlewareOptions all;
  all.BypassCoordinatorInternalAPI = true;
  MiddlewareOptions per = PerRequest();
  EXPECT_FALSE(shouldBypassCoordinatorInternalAPI(&coord, none));
  EXPECT_TRUE(shouldBypassCoordinatorInternalAPI(&app, all));
  // The global switch answers before the request is looked at, so even null passes.
  EXPECT_TRUE(shouldBypassCoordinatorInternalAPI(nullptr, all));
  EXPECT_TRUE(shouldBypassCoordinatorInternalAPI(&coord, per));
  EXPECT_FALSE(shouldBypassCoordinatorInternalAPI(&app, per));
  // The callback takes a reference, so a null request must be answered with false before it is
  // called.
  EXPECT_FALSE(shouldBypassCoordinatorInternalAPI(nullptr, per));
}

TEST_F(CoordinatorBypass, PressureControl) {
  MiddlewareOptions none;
  MiddlewareOptions per = PerRequest();
  struct Case {
    const char* host;
    const char* path;
    // The expected answers with default options and with the per-request callback. They differ
    // only where the host is the coordinator's and the path is an internal one.
    bool withNone, withPer;
  } cases[] = {
      {"app.example.com", "/V1/WAF/rules", true, true},
      {"app.example.com", " /v1/auth/session ", true, true},
      {"app.example.com", "/v1/auth/session-versions", false, false},
      {"app.example.com", "/v1/monitoringx", true, true},
      {"app.example.com", "/v1/database/backup", true, true},
      {"app.example.com", "/v1/settings", true, true},
      {"app.example.com", "/v1/waf", false, false},
      {"app.example.com", "/v1/heartbeat", false, false},
      {"coord.example.com", "/v1/heartbeat", false, true},
      {"coord.example.com", "/v1/ingress/services/7", false, true},
      {"coord.example.com", "/v1/users", false, false},
      {"app.example.com", "/", false, false},
  };
  for (const Case& c : cases) {
    http::Request r = To(c.host, c.path);
    EXPECT_EQ(shouldBypassPressureControl(&r, none), c.withNone) << c.host << c.path;
    EXPECT_EQ(shouldBypassPressureControl(&r, per), c.withPer) << c.host << c.path;
  }
  // Null is exempt here even with default options, the opposite of the internal API predicate's
  // answer.
  EXPECT_TRUE(shouldBypassPressureControl(nullptr, none));
  MiddlewareOptions all;
  all.BypassCoordinatorInternalAPI = true;
  http::Request hb = To("app.example.com", "/v1/heartbeat");
  EXPECT_TRUE(shouldBypassPressureControl(&hb, all));
  // The per-request predicate runs only for a coordinator path, not for every request.
  predicateCalls = 0;
  http::Request plain = To("coord.example.com", "/shop");
  // The host would satisfy the callback, so a count of zero proves that the path is tested first.
  // The rows above already ran the callback, hence the reset.
  EXPECT_FALSE(shouldBypassPressureControl(&plain, per));
  EXPECT_EQ(predicateCalls, 0);
}

}  // namespace
}  // namespace kavren::waf
