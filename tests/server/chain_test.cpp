/*
 * Drives the handler chain in process: the chain tests fill a ChainParts, move it into
 * BuildHandlerChain, send fake requests through chain.head and check the status, body and captured
 * log lines. Recording layers share one trace vector, which turns the nesting of layers into an
 * ordered list. Handlers hold test locals by reference, so those locals must outlive each Serve
 * call. The last test wraps a single handler with the ALPN logger and checks which protocol name
 * is logged.
 */
#include "server/chain.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "server/alpn_logger.h"
#include "server/request_id.h"
#include "support/fake_http.h"

namespace kavren::server {
namespace {

using testing::LogCapture;
using testing::MakeRequest;
using testing::Serve;

// A layer that notes when a request enters it and whether an exception came back through it.
Middleware Recording(std::string name, std::vector<std::string>& trace) {
  // The layer copies name but keeps a reference to trace, so the vector must outlive every handler
  // built from it.
  return [name, &trace](http::HandlerPtr next) {
    return http::MakeHandler([name, &trace, next](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      trace.push_back(name);
      bool threw = false;
      try {
        co_await next->ServeHTTP(w, r);
      } catch (...) {
        threw = true;
      }
      trace.push_back(name + (threw ? " saw exception" : " returned"));
      // A new exception replaces the caught one, so a handler further out sees this layer's name
      // and not the inner message. LayersRunInOrder uses that to tell which layer threw last.
      if (threw) throw std::runtime_error("rethrown by " + name);
    });
  };
}

// The edge throws, and the trace shows how far that travels: metrics sees the exception, while waf
// and rate see a normal return because it became a 500 between them and metrics.
TEST(ChainTest, LayersRunInOrder) {
  LogCapture logs;
  std::vector<std::string> trace;
  ChainParts parts;
  parts.logger = logs.logger;
  parts.rateLimit = Recording("rate", trace);
  parts.waf = Recording("waf", trace);
  parts.httpMetrics = Recording("metrics", trace);
  parts.edge = http::MakeHandler([&](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
    trace.push_back("edge request_id=" + std::string(RequestIDFromContext(r.ctx).empty() ? "no" : "yes"));
    throw std::runtime_error("edge broke");
    // Not reached, yet it makes the lambda a coroutine, so the exception surfaces when the
    // awaitable is awaited and not at the call.
    co_return;
  });
  auto chain = BuildHandlerChain(std::move(parts));

  auto r = MakeRequest("GET", "/shop");
  auto w = Serve(*chain.head, r);
  EXPECT_EQ(w.status, 500);
  // Rate limiter and WAF sit outside recovery; the metrics layer sits inside logging, next to the router.
  EXPECT_EQ(trace, (std::vector<std::string>{"rate", "waf", "metrics", "edge request_id=yes",
                                             "metrics saw exception", "waf returned", "rate returned"}));
  auto all = logs.All();
  // The failed request leaves exactly these two lines, so it gets no "http_request" line. ASSERT
  // also protects the indexing below.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["msg"], "http_request_protocol");  // logged at the head, before any layer
  EXPECT_EQ(all[1]["msg"], "panic_recovered");
  EXPECT_EQ(all[1]["error"], "rethrown by metrics");
}

// Without an edge, "/shop" is a 404. Mounting a handler on chain.mux afterwards takes effect
// through the head built earlier.
TEST(ChainTest, MissingLayersPassThroughAndEdgeIsMountedLater) {
  LogCapture logs;
  ChainParts parts;
  parts.logger = logs.logger;
  auto chain = BuildHandlerChain(std::move(parts));

  auto before = MakeRequest("GET", "/shop");
  EXPECT_EQ(Serve(*chain.head, before).status, 404);

  std::vector<std::string> edgeSaw;
  chain.mux->Handle("/", http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    edgeSaw.push_back(r.url.path);
    (void)co_await w.Write("from edge");
  }));
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Only the exact health paths are answered locally: "/healthz/" falls through to the edge.
  // "/a//b" is redirected, and its empty body means the body is not compared.
  for (const Case& c : std::vector<Case>{{"/shop", 200, "from edge"},
                                          {"/healthz", 200, "ok"},
                                          {"/readyz", 200, "ready"},
                                          {"/healthz/", 200, "from edge"},
                                          {"/a//b", 301, ""}}) {
    SCOPED_TRACE(c.target);
    auto r = MakeRequest("GET", c.target);
    auto w = Serve(*chain.head, r);
    EXPECT_EQ(w.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body);
    }
  }
  EXPECT_EQ(edgeSaw, (std::vector<std::string>{"/shop", "/healthz/"}));
  // Six is the five cases plus the request sent before the edge was mounted; the redirect is
  // logged too.
  EXPECT_EQ(logs.With("http_request").size(), 6u);
  EXPECT_EQ(logs.With("http_request_protocol").size(), 6u);
}

TEST(ChainTest, MetricsAreGuardedAndNeverReachTheEdge) {
  struct Case {
    std::string name;
    std::string token;
    bool isPublic;
    std::string remote;
    int status;
  };
  // A remote caller is refused unless metricsPublic is set, and loopback is served while no token
  // is configured. With a token set, even loopback gets 401 if it sends none.
  for (const Case& c : std::vector<Case>{{"remote refused", "", false, "198.51.100.4:3333", 403},
                                          {"loopback served", "", false, "127.0.0.1:3333", 200},
                                          {"public served", "", true, "198.51.100.4:3333", 200},
                                          {"token required", "t0k", false, "127.0.0.1:3333", 401}}) {
    SCOPED_TRACE(c.name);
    bool edgeCalled = false;
    ChainParts parts;
    parts.apiToken = c.token;
    parts.metricsPublic = c.isPublic;
    parts.metrics = http::MakeHandler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      (void)co_await w.Write("kavren_up 1\n");
    });
    parts.edge = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      edgeCalled = true;
      // No case expects 502, so a request that leaked to the edge would show in the status as well
      // as in the flag.
      w.WriteHeader(502);
      co_return;
    });
    auto chain = BuildHandlerChain(std::move(parts));
    auto r = MakeRequest("GET", "/metrics", c.remote);
    r.host = "shop.example";
    auto w = Serve(*chain.head, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_FALSE(edgeCalled);
    if (c.status == 200) {
      EXPECT_EQ(w.body, "kavren_up 1\n");
    }
  }
}

TEST(ChainTest, MetricsPathWithoutHandlerIsNotFound) {
  ChainParts parts;
  // Opens the path to everyone, so that a refusal by the guard cannot stand in for the 404 under
  // test.
  parts.metricsPublic = true;
  auto chain = BuildHandlerChain(std::move(parts));
  auto r = MakeRequest("GET", "/metrics");
  EXPECT_EQ(Serve(*chain.head, r).status, 404);
}

TEST(ALPNLoggerTest, ProtocolFromALPNElseRequest) {
  struct Case {
    std::string name;
    std::optional<http::TLSInfo> tls;
    std::string proto;
    std::string want;
  };
  http::TLSInfo h2;
  h2.alpn = "h2";
  // A TLSInfo with no ALPN set differs from the nullopt used below: one is a TLS connection that
  // negotiated nothing, the other no TLS at all. Both fall back to the request's proto.
  http::TLSInfo none;
  const std::vector<Case> cases = {
      {"tls with h2", h2, "HTTP/2.0", "h2"},
      {"tls without alpn", none, "HTTP/1.1", "HTTP/1.1"},
      {"plain", std::nullopt, "HTTP/1.0", "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    bool called = false;
    auto h = wrapWithALPNLogger(http::MakeHandler([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                                  called = true;
                                  w.WriteHeader(204);
                                  co_return;
                                }),
                                logs.logger);
    // The query must not reach the log: "/p/q?x=1" is logged as "/p/q", while the bracketed IPv6
    // address keeps its port.
    auto r = MakeRequest("POST", "/p/q?x=1", "[2001:db8::9]:4433");
    r.tls = c.tls;
    r.proto = c.proto;
    auto w = Serve(*h, r);
    EXPECT_TRUE(called);
    EXPECT_EQ(w.status, 204);
    auto lines = logs.With("http_request_protocol");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "info");
    EXPECT_EQ(lines[0]["method"], "POST");
    EXPECT_EQ(lines[0]["path"], "/p/q");
    EXPECT_EQ(lines[0]["proto"], c.want);
    EXPECT_EQ(lines[0]["remote"], "[2001:db8::9]:4433");
  }
}

}  // namespace
}  // namespace kavren::server
