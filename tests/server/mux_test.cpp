/*
 * Checks the HTTP mux by building requests, running them through Serve and comparing the recorded
 * status, headers and body; EncodeInfo and CleanPath are called directly. Each test that needs a
 * mux makes its own, so handlers mounted with Handle do not carry over from one test to the next.
 * Readiness checks and mounted handlers are coroutines, some of which write to locals captured by
 * reference, and the test reads those locals once Serve has returned.
 */
#include "server/mux.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "buildinfo/buildinfo.h"
#include "support/fake_http.h"

namespace kavren::server {
namespace {

using testing::FakeResponseWriter;
using testing::MakeRequest;
using testing::Serve;

// The text is captured by value because the check runs after Failing has returned. A coroutine
// lambda reads its captures from the closure object, not from its own frame, so the ReadyCheck
// holding the closure must outlive the awaitable it hands out.
ReadyCheck Failing(std::string text) {
  return [text](base::ContextPtr) -> asio::awaitable<base::Status> { co_return base::Fail(text); };
}

ReadyCheck Passing() {
  return [](base::ContextPtr) -> asio::awaitable<base::Status> { co_return base::Ok(); };
}

// Compares the whole body, so a missing or doubled line feed at its end fails too. EXPECT rather
// than ASSERT lets one run report each field that differs.
void ExpectPlainError(const FakeResponseWriter& w, int status, const std::string& body) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, body);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeader.Get("X-Content-Type-Options"), "nosniff");
}

// A null check stands for a mux built without a readiness check. The status also picks the
// assertions: 200 compares the bare body, anything else goes through ExpectPlainError.
struct HealthCase {
  std::string name;
  ReadyCheck check;
  std::string path;
  int status;
  std::string body;
};

TEST(MuxTest, HealthAndReadinessAnswers) {
  // The two failing rows differ on purpose: /healthz passes the check's reason on ("db down"),
  // while /readyz answers with a fixed text that keeps the reason out.
  const std::vector<HealthCase> cases = {
      {"no check healthz", nullptr, "/healthz", 200, "ok"},
      {"no check readyz", nullptr, "/readyz", 200, "ready"},
      {"passing healthz", Passing(), "/healthz", 200, "ok"},
      {"passing readyz", Passing(), "/readyz", 200, "ready"},
      {"failing healthz", Failing("db down"), "/healthz", 503, "not ready: db down\n"},
      {"failing readyz", Failing("db down"), "/readyz", 503, "not ready\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mux = NewMuxWithReady("ingress", c.check);
    // One mux serves all three methods, so the check has to be callable repeatedly. HEAD expects
    // the same recorded body as GET: the handler does not treat it apart.
    for (const char* method : {"GET", "POST", "HEAD"}) {
      auto r = MakeRequest(method, c.path);
      auto w = Serve(*mux, r);
      if (c.status == 200) {
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.body, c.body);  // the bare word, no line feed
      } else {
        ExpectPlainError(w, c.status, c.body);
      }
    }
  }
}

TEST(MuxTest, ReadinessCheckGetsChildOfRequestContextWithDeadline) {
  // Holding on to the context lets the test look at it after the request has ended, which the last
  // expectation needs.
  base::ContextPtr seen;
  auto mux = NewMuxWithReady("ingress", [&](base::ContextPtr ctx) -> asio::awaitable<base::Status> {
    seen = ctx;
    co_return base::Ok();
  });
  auto r = MakeRequest("GET", "/readyz");
  // Finding this value through the context the check received shows that it derives from the
  // request's context and is not a fresh one.
  r.ctx = base::Context::WithValue(base::Context::Background(), "probe", "yes");
  const auto before = base::Context::Clock::now();
  auto w = Serve(*mux, r);
  EXPECT_EQ(w.status, 200);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Value("probe"), "yes");
  ASSERT_TRUE(seen->Deadline().has_value());
  // The start time is taken before Serve, so a deadline set during the request cannot lie before
  // start plus timeout. The extra second on the upper side allows for a slow machine.
  EXPECT_LE(*seen->Deadline(), before + std::chrono::nanoseconds(kReadyCheckTimeout) + std::chrono::seconds(1));
  EXPECT_GE(*seen->Deadline(), before + std::chrono::nanoseconds(kReadyCheckTimeout));
  EXPECT_TRUE(seen->Done());  // released once the answer is written
}

TEST(MuxTest, ReadinessCheckSeesCancellationOfTheRequest) {
  auto mux = NewMuxWithReady("ingress", [](base::ContextPtr ctx) -> asio::awaitable<base::Status> {
    co_await ctx->Wait();
    co_return base::Fail(ctx->Err()->Message());
  });
  // Uses /healthz because that answer carries the check's message, which tells cancellation apart
  // from an expired deadline.
  auto r = MakeRequest("GET", "/healthz");
  r.ctx = base::Context::WithCancel(base::Context::Background());
  r.ctx->Cancel();  // the client went away
  auto w = Serve(*mux, r);
  ExpectPlainError(w, 503, "not ready: context canceled\n");
}

// Waits out the real 2 s bound once: the check only returns when its context is cancelled.
TEST(MuxTest, SlowReadinessCheckIsCancelledAtTheBound) {
  // Nothing cancels this request, so only the mux's own time bound can end the wait; the "deadline
  // exceeded" text confirms which of the two it was.
  auto mux = NewMuxWithReady("ingress", [](base::ContextPtr ctx) -> asio::awaitable<base::Status> {
    co_await ctx->Wait();
    co_return base::Fail(ctx->Err()->Message());
  });
  auto r = MakeRequest("GET", "/healthz");
  auto w = Serve(*mux, r);
  ExpectPlainError(w, 503, "not ready: context deadline exceeded\n");
}

TEST(MuxTest, InfoIsBuildInformationAsJSON) {
  auto mux = NewMux("ingress");
  auto r = MakeRequest("GET", "/info");
  auto w = Serve(*mux, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json");
  ASSERT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');
  auto j = nlohmann::json::parse(w.body);
  // Comparing parsed values ignores the order of members, so the raw prefix is checked separately
  // below: {"service": is 11 characters long.
  EXPECT_EQ(j, (nlohmann::json{{"service", "ingress"},
                               {"version", std::string(buildinfo::Version)},
                               {"commit", std::string(buildinfo::Commit)},
                               {"date", std::string(buildinfo::Date)}}));
  EXPECT_EQ(w.body.substr(0, 11), "{\"service\":");
  EXPECT_FALSE(std::string(buildinfo::Version).empty());
  EXPECT_TRUE(base::ParseRFC3339(buildinfo::Date).has_value()) << buildinfo::Date;
}

TEST(MuxTest, InfoEscapesLikeEveryNodeJSON) {
  EXPECT_EQ(EncodeInfo({"a<b>&\"", "1", "", "d"}),
            "{\"service\":\"a\\u003cb\\u003e\\u0026\\\"\",\"version\":\"1\",\"commit\":\"\",\"date\":\"d\"}\n");
}

struct RedirectCase {
  std::string target;
  std::string location;
};

// Browsers read a Location starting with "//" or "/\" as naming another host, so cleaning must
// leave exactly one leading slash. For "/..//evil.example" the ".." above the root is dropped and
// the double slash collapses, which gives "/evil.example". The query is carried over untouched,
// and %5C stays encoded.
TEST(MuxTest, UncleanPathsRedirectToSameSitePath) {
  const std::vector<RedirectCase> cases = {
      {"//a", "/a"},
      {"/a/../b", "/b"},
      {"/./x", "/x"},
      {"/a//b/", "/a/b/"},
      {"/x/.?q=1&r=%20", "/x?q=1&r=%20"},
      {"//evil.example/path", "/evil.example/path"},
      {"///evil.example", "/evil.example"},
      {"/..//evil.example", "/evil.example"},
      {"/../../evil.example/", "/evil.example/"},
      {"/.//evil.example", "/evil.example"},
      {"/./%5Cevil.example", "/%5Cevil.example"},       // "/\evil" would read as another host
      {"/%2F/evil.example", "/evil.example"},           // decoded "//evil.example"
      {"/a/./b%20c?x", "/a/b%20c?x"},
      {"//healthz", "/healthz"},
  };
  auto mux = NewMux("ingress");
  // The catch-all handler would receive any target the mux failed to redirect, so the flag staying
  // false shows that the redirect is decided before routing.
  bool edgeCalled = false;
  mux->Handle("/", http::MakeHandler([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    edgeCalled = true;
    w.WriteHeader(204);
    co_return;
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = MakeRequest("GET", c.target);
    auto w = Serve(*mux, r);
    EXPECT_EQ(w.status, 301);
    const std::string loc = w.sentHeader.Get("Location");
    EXPECT_EQ(loc, c.location);
    EXPECT_FALSE(loc.starts_with("//"));
    EXPECT_FALSE(loc.starts_with("/\\"));
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(w.body.find("Moved Permanently"), std::string::npos);
  }
  EXPECT_FALSE(edgeCalled);
}

TEST(MuxTest, RedirectBodyEscapesTheLocation) {
  auto mux = NewMux("ingress");
  auto r = MakeRequest("GET", "/./a?x=<script>\"");
  auto w = Serve(*mux, r);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.sentHeader.Get("Location"), "/a?x=<script>\"");
  // The header carries the query as it came, but the body is HTML, so the same text is escaped
  // there: < becomes &lt; and the quote becomes &#34;.
  EXPECT_EQ(w.body, "<a href=\"/a?x=&lt;script&gt;&#34;\">Moved Permanently</a>.\n\n");

  auto post = MakeRequest("POST", "/./a");
  auto pw = Serve(*mux, post);
  EXPECT_EQ(pw.status, 301);
  EXPECT_EQ(pw.sentHeader.Get("Location"), "/a");
  EXPECT_EQ(pw.body, "");
}

TEST(MuxTest, RoutesAndFallback) {
  auto mux = NewMux("ingress");
  auto r = MakeRequest("GET", "/anything");
  auto w = Serve(*mux, r);  // no edge mounted yet
  ExpectPlainError(w, 404, "404 page not found\n");

  std::vector<std::string> edgeSaw;
  mux->Handle("/", http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    edgeSaw.push_back(r.url.path);
    w.WriteHeader(204);
    co_return;
  }));
  mux->Handle("/v1/admin/acme/certs", http::MakeHandler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.WriteHeader(202);
    co_return;
  }));

  struct Case {
    std::string target;
    int status;
  };
  // Routes match the exact, case-sensitive path with the query left out: "/readyz?x=1" is still
  // the readiness path, while "/healthz/" and "/HEALTHZ" fall to the handler on "/". Mounting the
  // certs path claims neither its parent nor anything below it.
  for (const Case& c : std::vector<Case>{{"/healthz", 200},
                                          {"/healthz/", 204},  // not the health path: the edge's
                                          {"/readyz?x=1", 200},
                                          {"/info/", 204},
                                          {"/HEALTHZ", 204},
                                          {"/", 204},
                                          {"/v1/admin/acme/certs", 202},
                                          {"/v1/admin/acme/certs/x", 204},
                                          {"/v1/admin/acme", 204}}) {
    SCOPED_TRACE(c.target);
    auto req = MakeRequest("GET", c.target);
    EXPECT_EQ(Serve(*mux, req).status, c.status);
  }
  // Comparing the full list also proves that the health, readiness and certs requests never
  // reached the catch-all handler.
  EXPECT_EQ(edgeSaw, (std::vector<std::string>{"/healthz/", "/info/", "/HEALTHZ", "/", "/v1/admin/acme/certs/x",
                                               "/v1/admin/acme"}));

  mux->Handle("/", nullptr);  // unmounted again
  auto again = MakeRequest("GET", "/anything");
  EXPECT_EQ(Serve(*mux, again).status, 404);
}

TEST(MuxTest, HostIsIgnoredAndAsteriskIsRefused) {
  auto mux = NewMux("ingress");
  auto r = MakeRequest("GET", "/healthz");
  r.host = "shop.example:443";
  EXPECT_EQ(Serve(*mux, r).body, "ok");

  auto star = MakeRequest("OPTIONS", "*");
  EXPECT_EQ(Serve(*mux, star).status, 400);
}

// A slash at the end survives cleaning: "/a/b/../" gives "/a/" but "/a/b/.." gives "/a". Only
// segments that are exactly "." or ".." are special, so "/..." and "/.a/..b" stay as they are.
TEST(CleanPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},           {"/", "/"},         {"a/b", "/a/b"},    {"//", "/"},        {"/..", "/"},
      {"/a/..", "/"},      {"/a/../", "/"},    {"/a/b/..", "/a"},  {"/a/b/../", "/a/"}, {"/a/.", "/a"},
      {"/a/./", "/a/"},    {"/a///b//", "/a/b/"}, {"/a/b/c", "/a/b/c"}, {"/...", "/..."}, {"/.a/..b", "/.a/..b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace kavren::server
