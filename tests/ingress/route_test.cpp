/*
 * Table-driven checks of the ingress routing helpers: hosts and paths are brought to one canonical
 * form, a target is picked by host and then by path, and redirects coming from a backend are
 * rewritten for the outside. Targets built by makeTarget go either straight into selectPathMatch
 * or, through makeTable, into a route table that lookupRoute searches; idOf turns the chosen
 * pointer into comparable text. Host text has to be canonical before a lookup, which is why the
 * host tests come first. The loopback, dashboard and backend address checks stand apart, and the
 * tests share no mutable state.
 */
#include "ingress/route.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "net/http/http.h"

namespace kavren::ingress {
namespace {

// One input with two expected results, because the two functions part ways on failure:
// normalizedHost answers with an empty string, while normalizeHost falls back to the tidied text.
struct HostCase {
  std::string in;
  std::string normalized;  // normalizedHost
  std::string normalize;   // normalizeHost
};

TEST(NormalizeHost, Table) {
  const HostCase cases[] = {
      {"Example.COM:8443", "example.com", "example.com"},
      {"  EXAMPLE.com  ", "example.com", "example.com"},
      {"example.com", "example.com", "example.com"},
      // A trailing dot is kept: the fully qualified form is its own key.
      {"example.com.", "example.com.", "example.com."},
      {"Example.com.:443", "example.com.", "example.com."},
      {"example.com..", "example.com..", "example.com.."},
      {"bücher.example", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"BÜCHER.Example:8080", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"XN--BCHER-KVA.example", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"*.bücher.example", "*.xn--bcher-kva.example", "*.xn--bcher-kva.example"},
      {"127.0.0.1:80", "127.0.0.1", "127.0.0.1"},
      {"[::1]:443", "::1", "::1"},
      {"[::1]", "::1", "::1"},
      {"::1", "::1", "::1"},
      {"[2001:DB8::1]:8443", "2001:db8::1", "2001:db8::1"},
      {"", "", ""},
      {"   ", "", ""},
      {":8080", "", ""},
      // An "xn--" label that does not decode fails the conversion; the fallback keeps the text.
      {"xn--abc-!.example", "", "xn--abc-!.example"},
      {"XN--ABC-!.example:99", "", "xn--abc-!.example"},
  };
  // Both functions see the same input, so a row shows whether they agree. The fallback still
  // trims, strips the port and lowercases: "XN--ABC-!.example:99" gives "" from the first and
  // "xn--abc-!.example" from the second.
  for (const auto& c : cases) {
    EXPECT_EQ(normalizedHost(c.in), c.normalized) << "normalizedHost(" << c.in << ")";
    EXPECT_EQ(normalizeHost(c.in), c.normalize) << "normalizeHost(" << c.in << ")";
  }
}

TEST(NormalizeHost, IsIdempotent) {
  for (const char* h : {"Example.COM:8443", "[::1]:443", "bücher.example", "*.Example.com", "xn--abc-!.x:1",
                        "fe80::1%eth0", "a.b.c."}) {
    // A second pass must find nothing more to strip. "[::1]:443" becomes "::1", and that result
    // must not then lose ":1" as if it were a port; the same holds for "fe80::1%eth0".
    std::string once = normalizeHost(h);
    EXPECT_EQ(normalizeHost(once), once) << h;
  }
}

TEST(NormalizeHost, OverlongUnicodeHostFallsBackWithoutConversion) {
  // The host is 2008 bytes long: 2000 for the first label, then a dot and the 7 bytes of "bücher".
  // The fallback returns it with the "ü" intact rather than in "xn--" form, and equality with the
  // input holds because there is no case, space or port to tidy.
  std::string host(2000, 'a');
  host += ".bücher";
  EXPECT_EQ(normalizedHost(host), "");
  EXPECT_EQ(normalizeHost(host), host);
}

TEST(NormalizePathValue, Table) {
  // Results start with one slash and end without one, except for the root itself. Going up from
  // the root stays there, so "/../x" gives "/x", while "..." is an ordinary segment name and is
  // kept.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},       {".", "/"},          {"  ", "/"},         {"api/", "/api"},   {"/a/../b", "/b"},
      {"/a//b/", "/a/b"}, {"/../x", "/x"},   {" /x ", "/x"},      {"/./foo", "/foo"}, {"/foo/", "/foo"},
      {"/", "/"},      {"//", "/"},         {"/a/b/..", "/a"},   {"a/./b/./", "/a/b"}, {"/a/.../b", "/a/.../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizePathValue(in), want) << "[" << in << "]";
}

// A prefix matches whole segments: "/api" covers "/api" and "/api/v1" but not "/apiv1". Both sides
// are cleaned first, so a prefix without its leading slash and a path with doubled slashes still
// match, and an empty path counts as the root.
TEST(MatchPathPrefix, Table) {
  struct Case {
    const char* prefix;
    const char* path;
    bool want;
  } cases[] = {
      {"/api", "/api", true},     {"/api", "/api/v1", true}, {"/api", "/apiv1", false}, {"/", "/anything", true},
      {"/", "", true},            {"/api/", "/api/x", true}, {"api", "/api/x", true},   {"/api", "/ap", false},
      {"/api", "/api/", true},    {"/a/b", "/a", false},     {"/api", "//api//x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPathPrefix(c.prefix, c.path), c.want) << c.prefix << " " << c.path;
}

// Stores host and path exactly as given, so tests must pass them in the form the code under test
// expects. The type defaults to "prefix".
TargetPtr makeTarget(std::string id, std::string host, std::string path, std::string type = "prefix") {
  auto t = std::make_shared<ingressTarget>();
  t->ID = std::move(id);
  t->PublicHost = std::move(host);
  t->Path = std::move(path);
  t->PathMatchType = std::move(type);
  // A failed compilation is not reported here: compiledRegex just stays null, and the broken-route
  // tests depend on such a target being mountable yet never chosen.
  if (t->PathMatchType == "regex") {
    auto re = compilePathRegex(t->Path);
    if (re) t->compiledRegex = *re;
  }
  return t;
}

// A miss is a null pointer; mapping it to a fixed word lets hits and misses be compared as plain
// strings.
std::string idOf(const TargetPtr& t) { return t ? t->ID : "<none>"; }

TEST(SelectPathMatch, LongestPrefixWinsAndTiesKeepListOrder) {
  std::vector<TargetPtr> targets = {makeTarget("root", "h", "/"), makeTarget("api", "h", "/api"),
                                    makeTarget("api2", "h", "/api")};
  // "api" and "api2" tie at four characters and both beat "/", so the earlier entry wins. For
  // "/apix" neither fits on a segment boundary and the root target takes it.
  EXPECT_EQ(idOf(selectPathMatch(targets, "/api/x")), "api");
  EXPECT_EQ(idOf(selectPathMatch(targets, "/api")), "api");
  EXPECT_EQ(idOf(selectPathMatch(targets, "/apix")), "root");
  EXPECT_EQ(idOf(selectPathMatch(targets, "")), "root");
  EXPECT_EQ(idOf(selectPathMatch({}, "/")), "<none>");
}

// The request path is cleaned before the comparison, so "/foo/" and "//foo" equal "/foo". No
// prefix rule applies: "/foo/bar" finds nothing.
TEST(SelectPathMatch, ExactRouteServesOnlyItsCleanPath) {
  std::vector<TargetPtr> targets = {makeTarget("foo", "h", "/foo", "exact")};
  for (const char* p : {"/foo", "/foo/", "/./foo", "//foo"}) EXPECT_EQ(idOf(selectPathMatch(targets, p)), "foo") << p;
  for (const char* p : {"/foo/bar", "/fo", "/"}) EXPECT_EQ(idOf(selectPathMatch(targets, p)), "<none>") << p;
}

TEST(SelectPathMatch, RegexRoutes) {
  std::vector<TargetPtr> targets = {makeTarget("ver", "h", "/^/v[0-9]+/", "regex"),
                                    makeTarget("adm", "h", "/admin$", "regex")};
  // Normalisation prefixes "/" to the expression; anchors in it decide.
  EXPECT_EQ(targets[0]->Path, "/^/v[0-9]+/");
  auto anchored = makeTarget("a", "h", "^/v[0-9]+/x", "regex");
  // The expression is searched within the path, so "^" is what ties it to the start: "/v2/x"
  // matches, "/w/v2/x" does not.
  EXPECT_EQ(idOf(selectPathMatch({anchored}, "/v2/x")), "a");
  EXPECT_EQ(idOf(selectPathMatch({anchored}, "/w/v2/x")), "<none>");
  // Unanchored: matches anywhere.
  auto loose = makeTarget("l", "h", "admin", "regex");
  EXPECT_EQ(idOf(selectPathMatch({loose}, "/x/admin/y")), "l");
  // An expression that did not compile never matches.
  auto broken = makeTarget("b", "h", "[", "regex");
  EXPECT_EQ(broken->compiledRegex, nullptr);
  EXPECT_EQ(idOf(selectPathMatch({broken}, "/[")), "<none>");
  // A path with an invalid UTF-8 byte is searched in its U+FFFD form.
  auto any = makeTarget("any", "h", "^/a.b$", "regex");
  // The literal is split because in "\xffb" the letter b would be read as another hex digit. The
  // single bad byte is replaced by one character, which the one "." in the expression can then
  // match.
  EXPECT_EQ(idOf(selectPathMatch({any}, "/a\xff" "b")), "any");
}

// A bad expression comes back as an empty result, so callers have to test it before taking the
// value, as makeTarget does.
TEST(CompilePathRegex, ReportsErrors) {
  EXPECT_FALSE(compilePathRegex("(").has_value());
  EXPECT_TRUE(compilePathRegex("^/ok$").has_value());
}

// Both sides are normalised before comparing, so case, port and Unicode spelling do not matter. A
// wildcard needs at least one label in front of its suffix and a dot between them, which rules out
// "example.com" and "badexample.com". A pattern without a star asks for equality, and an empty
// pattern or host never matches.
TEST(WildcardHost, UnicodeVariantForRouting) {
  struct Case {
    const char* pattern;
    const char* host;
    bool want;
  } cases[] = {
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "badexample.com", false},
      {"*.Example.COM", "A.example.com:443", true},
      {"*.bücher.example", "a.xn--bcher-kva.example", true},
      {"*.", "a.", false},
      {"example.com", "example.com", true},
      {"example.com", "a.example.com", false},
      {"", "a.example.com", false},
      {"*.example.com", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesWildcardHostUnicode(c.pattern, c.host), c.want) << c.pattern << " " << c.host;
  }
}

// Unlike the Unicode variant, this one takes both texts as they are and accepts wildcard patterns
// alone: equal plain names and a host in other case are both refused, so callers needing those
// matches must use the other function.
TEST(WildcardHost, RawVariantForACME) {
  EXPECT_TRUE(matchesWildcardHost("*.example.com", "a.example.com"));
  EXPECT_TRUE(matchesWildcardHost("*.example.com", "a.b.example.com"));
  EXPECT_FALSE(matchesWildcardHost("*.example.com", "example.com"));
  EXPECT_FALSE(matchesWildcardHost("example.com", "example.com"));  // not a wildcard pattern
  EXPECT_FALSE(matchesWildcardHost("*.", "a."));
  EXPECT_FALSE(matchesWildcardHost("*.example.com", "A.EXAMPLE.COM"));  // texts as received
}

// indexed: mounted through Add (suffix index); otherwise the lists are filled directly (linear scan).
RouteTable makeTable(const std::vector<TargetPtr>& targets, bool indexed) {
  RouteTable table;
  for (const auto& t : targets) {
    if (indexed) {
      // Add sorts out exact and wildcard hosts itself and also fills the suffix index; the other
      // two branches leave that index empty, which makes lookupRoute scan wildcardRoutes.
      table.Add(t);
    } else if (isWildcardPattern(t->PublicHost)) {
      table.wildcardRoutes.push_back(t);
    } else {
      // The first target of a host creates its entry and later ones append, which keeps list order
      // for ties. The host is used as the key unchanged, so targets given here must already carry
      // names such as "xn--bcher-kva.example".
      table.routes[t->PublicHost].targets.push_back(t);
    }
  }
  return table;
}

// The order of choice is exact host first, then wildcards by longest suffix, then by longest path,
// then by list position. An exact host whose routes all miss the path does not end the search:
// "app.example.com" with "/other" goes on to "*.example.com".
TEST(LookupRoute, ExactThenWildcard) {
  const std::vector<TargetPtr> targets = {
      makeTarget("app-api", "app.example.com", "/api"),
      makeTarget("wild", "*.example.com", "/"),
      makeTarget("wild-docs", "*.example.com", "/docs"),
      makeTarget("wild-docs-2", "*.example.com", "/docs"),
      makeTarget("deep", "*.api.example.com", "/"),
      makeTarget("uni", "xn--bcher-kva.example", "/"),
      makeTarget("wild-uni", "*.xn--bcher-kva.example", "/"),
      makeTarget("wild-v", "*.v.example.org", "^/v[0-9]+$", "regex"),
      makeTarget("wild-v-root", "*.v.example.org", "/"),
      makeTarget("ex-exact", "ex.example.org", "/foo", "exact"),
      makeTarget("ex-regex", "ex.example.org", "^/v[0-9]+$", "regex"),
      makeTarget("ex-broken", "ex.example.org", "(", "regex"),
  };
  struct Case {
    const char* host;
    const char* path;
    const char* want;
  } cases[] = {
      {"app.example.com", "/api/x", "app-api"},
      // The exact host's routes miss the path: the wildcard list decides.
      {"app.example.com", "/other", "wild"},
      {"x.example.com", "/docs/a", "wild-docs"},  // same wildcard, longer path; tie keeps list order
      {"x.api.example.com", "/docs", "deep"},     // longer suffix beats longer path
      {"example.com", "/", "<none>"},             // the apex never matches a wildcard
      {"xn--bcher-kva.example", "/", "uni"},
      {"a.xn--bcher-kva.example", "/", "wild-uni"},
      {"other.org", "/", "<none>"},
      {"a.b.v.example.org", "/v12", "wild-v"},  // the regex text is the longer path
      {"a.v.example.org", "/w", "wild-v-root"},
      {".example.com", "/", "wild"},
      {"ex.example.org", "/./foo/", "ex-exact"},
      {"ex.example.org", "/v7", "ex-regex"},
      {"ex.example.org", "/foo/bar", "<none>"},
      {"ex.example.org", "/(", "<none>"},
  };
  // Each case runs against both table shapes, so the index has to give the same answer as the
  // scan, ties included.
  for (bool indexed : {true, false}) {
    RouteTable table = makeTable(targets, indexed);
    for (const auto& c : cases) {
      EXPECT_EQ(idOf(lookupRoute(table, c.host, c.path)), c.want) << c.host << c.path << " indexed=" << indexed;
    }
    // The caller normalises: a Unicode or port-carrying host routes once normalised.
    EXPECT_EQ(idOf(lookupRoute(table, normalizeHost("Bücher.example:443"), "/")), "uni");
  }
  // An empty table gives a null target rather than an error.
  EXPECT_EQ(idOf(lookupRoute(RouteTable{}, "example.com", "/")), "<none>");
}

TEST(RouteTable, AddMountsByHostKind) {
  RouteTable table;
  table.Add(makeTarget("bare", "*.", "/"));  // "*." alone is an exact host
  table.Add(makeTarget("w", "*.example.com", "/"));
  table.Add(makeTarget("e", "example.com", "/"));
  // The two exact entries are "*." and "example.com"; the real wildcard is kept out of this map.
  EXPECT_EQ(table.routes.size(), 2u);
  EXPECT_EQ(table.routes.at("*.").targets.front()->ID, "bare");
  // Add records one key beside the one target. The unindexed branch of makeTable fills targets
  // alone, so lookups must also work when keys has no entries.
  EXPECT_EQ(table.routes.at("*.").keys.size(), 1u);
  ASSERT_EQ(table.wildcardRoutes.size(), 1u);
  // The index maps the host without its "*." to positions in wildcardRoutes, here the list holding
  // position 0. Reordering or erasing wildcardRoutes without updating the index would make it
  // point at the wrong targets.
  EXPECT_EQ(table.wildcardIndex.at("example.com"), std::vector<uint32_t>{0});
}

TEST(IsLoopbackHost, Table) {
  for (const char* yes : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "[::1]", "::1", " 127.0.0.1 "}) {
    EXPECT_TRUE(isLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"", "10.0.0.5", "example.com", "128.0.0.1", "::2", "localhost.example"}) {
    EXPECT_FALSE(isLoopbackHost(no)) << no;
  }
}

// The function under test is handed this local type directly, so it works on whatever type offers
// these member names; renaming one here breaks the build.
struct FakeResource {
  std::string Name, PublicHost, TargetPeerID, Type, TargetIP;
  int TargetPort = 0;
};

// The refused rows each spoil one condition: name, public host, type, peer id, or a loopback
// address with a usable port. The address may come from the backends or from TargetIP and
// TargetPort, which is why the row with no backends passes. An empty type is accepted, but one
// made of spaces is not.
TEST(PlatformDashboard, Table) {
  const std::vector<Backend> loopback = {{"127.0.0.1", 3000, 1, true}};
  const std::vector<Backend> remote = {{"10.0.0.5", 3000, 1, true}};
  struct Case {
    const char* what;
    FakeResource r;
    std::vector<Backend> backends;
    bool want;
  } cases[] = {
      {"dashboard", {"  kavren DASHBOARD ", "dash.example.com", "", "", "", 0}, loopback, true},
      {"type http", {"Kavren Dashboard", "dash.example.com", "", " HTTP ", "", 0}, loopback, true},
      {"target address only", {"Kavren Dashboard", "dash.example.com", "", "", "localhost", 3000}, {}, true},
      {"peer id", {"Kavren Dashboard", "dash.example.com", "peer-1", "", "", 0}, loopback, false},
      {"tcp", {"Kavren Dashboard", "dash.example.com", "", "tcp", "", 0}, loopback, false},
      {"blank type", {"Kavren Dashboard", "dash.example.com", "", "  ", "", 0}, loopback, false},
      {"remote backend", {"Kavren Dashboard", "dash.example.com", "", "", "10.0.0.5", 3000}, remote, false},
      {"other name", {"Dashboard", "dash.example.com", "", "", "", 0}, loopback, false},
      {"no host", {"Kavren Dashboard", "  ", "", "", "", 0}, loopback, false},
      {"port 0", {"Kavren Dashboard", "dash.example.com", "", "", "", 0}, {{"127.0.0.1", 0, 1, true}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPlatformDashboardControlPlaneResource(c.r, c.backends), c.want) << c.what;
  }
}

TEST(ParseLocalForwardBackend, AcceptsHostPort) {
  auto v4 = parseLocalForwardBackend("127.0.0.1:8080");
  // Stops the test on an empty result, since the lines below dereference it.
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host, "127.0.0.1");
  EXPECT_EQ(v4->port, 8080);
  auto v6 = parseLocalForwardBackend(" [::1]:8080 ");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8080);
  auto name = parseLocalForwardBackend("app.internal:65535");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->port, 65535);
}

// The port must lie in 1 to 65535, so 0 and 65536 test both edges and 99999999999 a value too
// large for 32 bits. An IPv6 address needs brackets: in "::1:8080" the port cannot be told from
// the address.
TEST(ParseLocalForwardBackend, RejectsBadValues) {
  for (const char* bad : {"127.0.0.1:0", "127.0.0.1:65536", ":8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:abc",
                          "127.0.0.1:-1", "", "::1:8080", "127.0.0.1:99999999999"}) {
    EXPECT_FALSE(parseLocalForwardBackend(bad).has_value()) << bad;
  }
}

// The join puts exactly one slash between the parts whichever side brings it, and adds a leading
// slash when the prefix lacks one. An empty suffix adds nothing, so "/app" gains no trailing
// slash.
TEST(JoinPathPrefix, Table) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/app", "/login", "/app/login"}, {"/app", "login", "/app/login"}, {"/app", "", "/app"},
      {"/", "x", "/x"},                 {"app/", "/x", "/app/x"},        {"", "/x", "/x"},
  };
  for (const auto& [p, s, want] : cases) EXPECT_EQ(joinPathPrefix(p, s), want) << p << " " << s;
}

TEST(IsUnsafeRedirect, Table) {
  // Scheme names are compared without regard to case, and a ".." segment is refused wherever it
  // stands. Three or more leading slashes are refused too, while exactly two, the scheme-relative
  // form, pass.
  for (const char* bad : {"", "javascript:alert(1)", "JavaScript:x", "data:text/html,x", "VBScript:x", "/a/../b",
                          "..", "///evil.example", "////x"}) {
    EXPECT_TRUE(isUnsafeRedirect(bad)) << bad;
  }
  for (const char* ok : {"/login", "//cdn.example/x", "https://site.example/a", "login?x=1"}) {
    EXPECT_FALSE(isUnsafeRedirect(ok)) << ok;
  }
}

TEST(RewriteLocation, Table) {
  net::http::Request tlsReq;
  // Having TLS info on the request is what turns the rewritten scheme into https; plainReq leaves
  // it unset and gets http.
  tlsReq.tls = net::http::TLSInfo{};
  net::http::Request plainReq;
  const std::string up = "http://10.0.0.5:8080";
  struct Case {
    const char* what;
    const char* location;
    const char* host;
    const char* prefix;
    std::string upstream;
    const net::http::Request* r;
    // An empty optional means that no rewritten value is offered, which differs from text returned
    // unchanged, as for "a:b".
    std::optional<std::string> want;
  } cases[] = {
      {"backend absolute", "http://10.0.0.5:8080/login?x=1", "Site.example:443", "/app", up, &tlsReq,
       "https://site.example/app/login?x=1"},
      {"host case ignored", "http://10.0.0.5:8080/login", "site.example", "/app", up, &plainReq,
       "http://site.example/app/login"},
      {"no path", "http://10.0.0.5:8080", "site.example", "/app", up, &tlsReq, "https://site.example/app"},
      {"root prefix keeps path", "http://10.0.0.5:8080/a#frag", "site.example", "/", up, &tlsReq,
       "https://site.example/a#frag"},
      {"empty request host", "http://10.0.0.5:8080/a", "", "/", up, &tlsReq, "https://10.0.0.5/a"},
      {"ipv6 request host", "http://10.0.0.5:8080/a", "[::1]:443", "/", up, &tlsReq, "https://[::1]/a"},
      {"other host", "http://elsewhere.example/login", "site.example", "/app", up, &tlsReq, std::nullopt},
      {"no upstream", "http://10.0.0.5:8080/login", "site.example", "/app", "", &tlsReq, std::nullopt},
      {"relative", "/login", "site.example", "/app", up, &tlsReq, "/app/login"},
      {"relative no slash", "login?next=1", "site.example", "/app", up, &tlsReq, "/app/login?next=1"},
      {"query only", "?x=1", "site.example", "/app", up, &tlsReq, "/app?x=1"},
      {"relative root prefix", "/login", "site.example", "/", up, &tlsReq, "/login"},
      {"scheme relative root prefix", "//cdn.example/x", "site.example", "/", up, &tlsReq, "//cdn.example/x"},
      {"backslash re-escaped", "/a\\b", "site.example", "/app", up, &tlsReq, "/app/a%5Cb"},
      {"escapes kept", "/a%2Fb", "site.example", "/app", up, &tlsReq, "/app/a%2Fb"},
      {"javascript", "javascript:alert(1)", "site.example", "/app", up, &tlsReq, std::nullopt},
      {"dot dot", "/app/../admin", "site.example", "/app", up, &tlsReq, std::nullopt},
      {"bad escape", "/a%zz", "site.example", "/app", up, &tlsReq, std::nullopt},
      {"control byte", "/a\nb", "site.example", "/app", up, &tlsReq, std::nullopt},
      {"colon in first segment", "a:b", "site.example", "/app", up, &tlsReq, "a:b"},
  };
  // In the first row the location's host and port equal the upstream's, so it is rebuilt: https
  // from the request, "Site.example:443" normalised to "site.example", "/app" put before "/login",
  // and the query kept. Normalising strips the brackets of "[::1]", so they are put back for the
  // URL.
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteLocation(c.location, c.host, c.prefix, c.upstream, c.r), c.want) << c.what;
  }
}

// The method differs from the field in its first letter alone. It works from the current fields on
// each call, so a blank BridgeServiceID brings back the trimmed ID.
TEST(BridgeServiceID, TrimmedWithFallback) {
  ingressTarget t;
  t.ID = " svc-1 ";
  EXPECT_EQ(t.bridgeServiceID(), "svc-1");
  t.BridgeServiceID = "  bridge  ";
  EXPECT_EQ(t.bridgeServiceID(), "bridge");
  t.BridgeServiceID = "   ";
  EXPECT_EQ(t.bridgeServiceID(), "svc-1");
}

}  // namespace
}  // namespace kavren::ingress
