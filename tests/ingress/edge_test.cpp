/*
 * Tests how the edge picks a route, which hosts it allows a certificate, what it answers and
 * counts, and how it ends taken-over connections. Most tests build a route table with target and
 * table, install it with swapRoutes and then either ask the edge directly or push one request
 * through serve, which runs it to its end on a private io_context. The WebSocket tests drive
 * ServeHTTP themselves, over a listening socket or over in-memory streams. Tests that set metrics
 * clear the recorder at the end, because it is reached through a free function and not held by one
 * Edge alone.
 */
#include "ingress/edge.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ingress/ingress_metrics.h"
#include "metrics/family.h"
#include "metrics/metrics.h"
#include "waf/vhost.h"
#include "ingress/gate_test_util.h"
#include "support/fake_http.h"

namespace kavren::ingress {
namespace {

namespace asio = boost::asio;
namespace http = net::http;

using gatetest::RecordingWriter;

// Sets no backend address, so a request routed to such a target is answered with 502; tests that
// need a backend fill in TargetIP and TargetPort.
std::shared_ptr<ingressTarget> target(std::string id, std::string host, std::string path = "/") {
  auto t = std::make_shared<ingressTarget>();
  t->ID = std::move(id);
  t->PublicHost = std::move(host);
  t->Path = std::move(path);
  t->PathMatchType = "prefix";
  return t;
}

// Returned as const: a table is filled completely before the edge gets it, and a change of routes
// means swapping in another table.
std::shared_ptr<const RouteTable> table(std::vector<std::shared_ptr<ingressTarget>> targets) {
  auto t = std::make_shared<RouteTable>();
  for (auto& tg : targets) t->Add(tg);
  return t;
}

// The request and writer are locals that the coroutine works on, which is sound because io.run()
// returns only when no work is left. By then the recorded answer is complete. The host is passed
// on as given, so the edge has to normalize it.
RecordingWriter serve(Edge& edge, std::string host, std::string path) {
  http::Request r;
  r.method = "GET";
  r.host = std::move(host);
  r.url.path = std::move(path);
  RecordingWriter w;
  asio::io_context io;
  asio::co_spawn(io, edge.ServeHTTP(w, r), asio::detached);
  io.run();
  return w;
}

TEST(Edge, NewEdgeDefaults) {
  // All the trailing slashes are cut from the coordinator URL, not just one.
  auto edge = NewEdge("https://coord.example///", "tok", nullptr, nullptr);
  EXPECT_EQ(edge->coordinatorURL(), "https://coord.example");
  EXPECT_NE(edge->AuditLogger(), nullptr);
  EXPECT_NE(edge->GetCircuitBreaker(), nullptr);
  EXPECT_EQ(edge->L4Protector(), nullptr);
  // The per-host WAF controls share the store, keyed the way the edge routes.
  ASSERT_NE(edge->VHostStore(), nullptr);
  EXPECT_NE(edge->PerVHostRateLimiter(), nullptr);
  EXPECT_NE(edge->VHostAnomalyDetector(), nullptr);
  auto cfg = std::make_shared<waf::VHostConfig>();
  // Stored with capitals, a non-ASCII letter and a port, then found under the lower-case punycode
  // name without the port, so the store must normalize its keys as routing does.
  cfg->Host = "Bücher.Example:443";
  edge->VHostStore()->Set(cfg);
  EXPECT_EQ(edge->VHostStore()->Lookup("xn--bcher-kva.example"), cfg);
  EXPECT_EQ(edge->HijackTrackerCount(), 0u);
  EXPECT_TRUE(edge->snapshotRoutes().empty());
  EXPECT_EQ(edge->routeFor("example.com", "/"), nullptr);  // no sync yet: nothing routes
  edge->SetAuditLogger(nullptr);
  EXPECT_NE(edge->AuditLogger(), nullptr);  // never null
}

TEST(Edge, RoutingThroughTheSwappedTable) {
  auto edge = NewEdge("", "", nullptr, nullptr);
  auto dash = target("dash", "dash.example.com");
  dash->ControlPlane = true;
  auto res = edge->swapRoutes(table({target("app", "example.com"), target("app-api", "app.example.com", "/api"),
                                     target("wild", "*.example.com"), dash}),
                              base::Time::FromUnix(1700000000));
  EXPECT_TRUE(res.removedHosts.empty());
  EXPECT_EQ(edge->lastSync(), base::Time::FromUnix(1700000000));

  // routeFor is given a host that is already normalized; "Example.COM:8443" becomes "example.com"
  // first.
  EXPECT_EQ(edge->routeFor(normalizeHost("Example.COM:8443"), "/x")->ID, "app");
  // app.example.com has an exact route only for /api. A path that does not match there falls
  // through to the wildcard instead of ending the search.
  EXPECT_EQ(edge->routeFor("app.example.com", "/other")->ID, "wild");
  EXPECT_EQ(edge->snapshotRoutes().size(), 4u);
  EXPECT_EQ(edge->snapshotRoutes().back()->ID, "wild");  // exact lists first, then the wildcard list

  // Unlike the routeFor calls, this one gets the raw host and has to fold case and drop the port
  // itself.
  EXPECT_TRUE(edge->isControlPlaneHost("DASH.example.com:443"));
  EXPECT_FALSE(edge->isControlPlaneHost("example.com"));
  EXPECT_FALSE(edge->isControlPlaneHost("x.example.com"));  // wildcard routes are not consulted
  EXPECT_FALSE(edge->isControlPlaneHost(""));
  http::Request r;
  r.host = "dash.example.com";
  EXPECT_TRUE(edge->AllowsCoordinatorInternalAPIBypass(&r));
  EXPECT_FALSE(edge->AllowsCoordinatorInternalAPIBypass(nullptr));

  // The next swap reports what it removed; a reader that holds a target keeps it intact.
  TargetPtr held = edge->routeFor("example.com", "/");
  // Removal is judged by host, not by target: example.com is in both tables, so it is not reported
  // although its target changes from app to app2.
  res = edge->swapRoutes(table({target("app2", "example.com")}), base::Time{});
  // Sorted because the order of the reported hosts is not part of the contract.
  std::sort(res.removedHosts.begin(), res.removedHosts.end());
  EXPECT_EQ(res.removedHosts, (std::vector<std::string>{"app.example.com", "dash.example.com"}));
  EXPECT_EQ(res.removedWildcards, 1);
  EXPECT_EQ(held->ID, "app");
  EXPECT_EQ(edge->routeFor("example.com", "/")->ID, "app2");

  // Closing also drops the route table, so later lookups find nothing.
  edge->Close();
  EXPECT_EQ(edge->routeFor("example.com", "/"), nullptr);
  EXPECT_TRUE(edge->snapshotRoutes().empty());
}

TEST(Edge, ACMEHostPolicy) {
  auto edge = NewEdge("", "", nullptr, nullptr);
  edge->swapRoutes(table({target("w", "*.example.com"), target("a", "site.example"), target("b", "site.example", "/b"),
                          target("u", "xn--bcher-kva.example")}),
                   base::Time{});
  // Only exact hosts are listed, each once: site.example has two routes but appears a single time,
  // and the wildcard is left out.
  auto hosts = edge->ACMEHosts();
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"site.example", "xn--bcher-kva.example"}));
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"a.example.com", true}, {"a.b.example.com", true}, {"example.com", false}, {"*.example.com", false},
      {"", false},             {"Site.Example:443", true}, {"bücher.example", true}, {"other.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(edge->IsACMEHostAllowed(c.host), c.want) << c.host;
}

// Which route allows a host its certificate: an exact route before any wildcard, then the longest wildcard.
TEST(Edge, ACMERouteForNamesTheAllowingRoute) {
  auto edge = NewEdge("", "", nullptr, nullptr);
  // a.deep.example.com fits all three routes and must yield the exact one; b.deep.example.com fits
  // both wildcards and must yield the longer.
  edge->swapRoutes(table({target("w", "*.example.com"), target("d", "*.deep.example.com"),
                          target("a", "a.deep.example.com")}),
                   base::Time{});
  struct Case {
    const char* host;
    std::optional<std::string> want;
  } cases[] = {
      {"a.deep.example.com", "a.deep.example.com"}, {"A.Deep.Example.com:443", "a.deep.example.com"},
      {"b.deep.example.com", "*.deep.example.com"}, {"b.example.com", "*.example.com"},
      {"example.org", std::nullopt},                {"*.example.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(edge->ACMERouteFor(c.host), c.want) << c.host;
}

TEST(Edge, OnlyAWildcardRouteAllowsNamesBelowIt) {
  auto edge = NewEdge("", "", nullptr, nullptr);
  edge->swapRoutes(table({target("w", "*.example.com")}), base::Time{});
  // The names below a wildcard cannot be enumerated, so the list stays empty while the per-host
  // check still allows them.
  EXPECT_TRUE(edge->ACMEHosts().empty());
  EXPECT_TRUE(edge->IsACMEHostAllowed("a.example.com"));
  EXPECT_FALSE(edge->IsACMEHostAllowed("example.com"));
}

TEST(Edge, IPv6LiteralHostsShareOneKey) {
  // "[::1]" and "[::1]:443" are the same host.
  auto edge = NewEdge("", "", nullptr, nullptr);
  // The route is stored under the normalized form, the same form the lookups below produce with
  // and without a port.
  edge->swapRoutes(table({target("v6", normalizeHost("[::1]"))}), base::Time{});
  EXPECT_EQ(edge->routeFor(normalizeHost("[::1]:443"), "/")->ID, "v6");
  EXPECT_EQ(edge->routeFor(normalizeHost("[::1]"), "/")->ID, "v6");
  EXPECT_TRUE(edge->IsACMEHostAllowed("[::1]:8443"));
}

TEST(Edge, ServeHTTPAnswersBareStatuses) {
  auto edge = NewEdge("", "", nullptr, nullptr);
  edge->swapRoutes(table({target("api", "example.com", "/api")}), base::Time{});
  struct Case {
    const char* host;
    const char* path;
    int want;
  } cases[] = {
      {"", "/api", 404},                 // empty Host
      {"other.example", "/api", 404},    // host without routes
      {"example.com", "/other", 404},    // routed host, no path matches
      {"EXAMPLE.com:443", "/api/x", 502},  // routed, but the route has no usable backend
  };
  for (const auto& c : cases) {
    RecordingWriter w = serve(*edge, c.host, c.path);
    EXPECT_EQ(w.status_, c.want) << c.host << c.path;
    // These answers carry neither text nor headers, even the 502 for a route without a backend. A
    // backend that was dialed and refused is answered with a text body instead, as a later test
    // shows.
    EXPECT_EQ(w.body_, "");
    EXPECT_TRUE(w.header_.Empty());
  }
}

TEST(Edge, UnroutedRequestsAreCountedUnderTheEmptyRoute) {
  auto edge = NewEdge("", "", nullptr, nullptr);
  auto m = metrics::NewWithRegistry("test", nullptr);
  edge->SetMetrics(m);
  edge->swapRoutes(table({target("api", "example.com", "/api")}), base::Time{});
  serve(*edge, "other.example", "/");
  serve(*edge, "Example.com", "/nope");
  serve(*edge, "example.com", "/api");  // routed: not counted here
  // The labels are route, host, protocol and status. The host label is the normalized one, so
  // "Example.com" is counted as "example.com".
  EXPECT_EQ(m->IngressRequestsTotal->WithLabelValues({"", "other.example", "http", "404"}).Get(), 1u);
  EXPECT_EQ(m->IngressRequestsTotal->WithLabelValues({"", "example.com", "http", "404"}).Get(), 1u);
  // Two series in total shows that the third request, which did find a route, added none of its
  // own.
  EXPECT_EQ(m->IngressRequestsTotal->SeriesCount(), 2u);
  // Detaches the registry so that later tests do not count into it.
  SetMetricsRecorder(nullptr);
}

// A loopback port with nothing listening on it.
int closedPort() {
  asio::io_context io;
  // Port 0 makes the kernel choose a free port; once the acceptor is closed, a dial to that port
  // is refused.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = a.local_endpoint().port();
  a.close();
  return port;
}

// A routed request is counted under its route with the status the client got (here the answer to a
// backend that refuses the connection).
TEST(Edge, RoutedRequestIsCountedWithTheStatusAnswered) {
  auto edge = NewEdge("", "", nullptr, nullptr);
  auto m = metrics::NewWithRegistry("test", nullptr);
  edge->SetMetrics(m);
  auto t = target("api", "example.com");
  t->TargetIP = "127.0.0.1";
  // The refused dial makes the edge itself write the 502, and that status has to reach the counter
  // under the route's ID "api".
  t->TargetPort = closedPort();
  edge->swapRoutes(table({t}), base::Time{});
  RecordingWriter w = serve(*edge, "example.com", "/x");
  EXPECT_EQ(w.status_, 502);
  EXPECT_EQ(w.body_, "service unavailable\n");
  EXPECT_EQ(m->IngressRequestsTotal->WithLabelValues({"api", "example.com", "http", "502"}).Get(), 1u);
  EXPECT_EQ(m->IngressRequestsTotal->SeriesCount(), 1u);
  SetMetricsRecorder(nullptr);
}

// An upgrade over a writer chain where no writer can take the connection over (an HTTP/2 stream) is
// answered, not left empty.
TEST(Edge, WebSocketUpgradeWithoutAConnectionToTakeOverIsAnswered) {
  asio::io_context io;
  // Nothing calls accept; a listening socket is enough for the connection to be established, so a
  // refused dial cannot be the cause of the answer.
  asio::ip::tcp::acceptor backend(io, {asio::ip::make_address("127.0.0.1"), 0});  // the backlog takes the dial
  auto edge = NewEdge("", "", nullptr, nullptr);
  auto t = target("ws", "example.com");
  t->TargetIP = "127.0.0.1";
  t->TargetPort = backend.local_endpoint().port();
  edge->swapRoutes(table({t}), base::Time{});
  http::Request r;
  r.method = "GET";
  r.host = "example.com";
  r.url.path = "/ws";
  r.header.Set("Upgrade", "websocket");
  r.header.Set("Connection", "Upgrade");
  RecordingWriter server;
  // With hijack off the wrapper offers no connection to take over, while ordinary writes still
  // reach the inner recorder, which is where the answer is checked.
  testing::ForwardingWriter outer(server, /*hijack=*/false);
  asio::co_spawn(io, edge->ServeHTTP(outer, r), asio::detached);
  io.run();
  EXPECT_EQ(server.status_, 400);
  EXPECT_EQ(server.body_, "websocket upgrade requires an HTTP/1.1 connection\n");
}

// One end of a WebSocket session in memory. A read waits until bytes are there or the stream is closed;
// `answerOnClose` are bytes that arrived in the very turn the stream is closed, so the read pending then
// completes with them (as a socket's read whose completion is already queued when another handler of the
// same turn closes the socket). The test holds the end; the node owns the stream over it.
struct MemoryWSEnd {
  explicit MemoryWSEnd(asio::any_io_executor ex) : ex(ex), wake(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor ex;
  // Serves as a wake-up signal and not as a clock: its expiry is never reached, so a waiter
  // resumes only when Close() cancels it.
  asio::steady_timer wake;
  bool closed = false;
  std::string answerOnClose;
  // Everything the node sent to this end, still readable by the test after the stream is gone.
  std::string written;
};

class MemoryWSStream final : public net::Stream {
 public:
  explicit MemoryWSStream(std::shared_ptr<MemoryWSEnd> end) : end_(std::move(end)) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    // A copy of the shared pointer lives in the coroutine frame, so the end stays valid even if
    // the stream is destroyed while the read is suspended.
    auto end = end_;
    // Cancel wakes only waits that are already pending. A wait begun after Close() would never
    // finish, so a closed end skips it.
    if (!end->closed) {
      (void)co_await end->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Bytes left for the closing turn are delivered before end of stream is reported. If the
    // buffer is smaller than what is left, the rest stays for the next read.
    if (end->answerOnClose.empty()) co_return base::Fail(net::ErrEOF);
    const std::size_t n = std::min(buf.size(), end->answerOnClose.size());
    std::copy_n(end->answerOnClose.data(), n, buf.data());
    end->answerOnClose.erase(0, n);
    co_return n;
  }
  asio::awaitable<base::Status> WriteAll(std::string_view data) override {
    // Refusing writes after the close keeps `written` to what was sent while the end was open.
    if (end_->closed) co_return base::Fail(net::ErrEOF);
    end_->written += data;
    co_return base::Ok();
  }
  asio::awaitable<base::Status> CloseWrite() override { co_return base::Ok(); }
  // The flag stays set for later reads and writes, while the cancel resumes a read that is already
  // waiting; calling it again changes nothing.
  void Close() override {
    end_->closed = true;
    end_->wake.cancel();
  }
  asio::any_io_executor GetExecutor() override { return end_->ex; }
  std::string RemoteAddr() const override { return "192.0.2.10:40000"; }
  std::string LocalAddr() const override { return "192.0.2.1:443"; }

 private:
  std::shared_ptr<MemoryWSEnd> end_;
};

// The backend's 101 arrives in the turn its response-head timer fires and closes the connection: the read
// completes with the head, but the time-out has won. The client must not be switched onto a backend
// connection the node has already closed (it gets no 101; both ends are closed).
TEST(Edge, WebSocketHeadThatArrivesAsItsTimerFiresIsNotUpgraded) {
  asio::io_context io;
  auto client = std::make_shared<MemoryWSEnd>(io.get_executor());
  auto backend = std::make_shared<MemoryWSEnd>(io.get_executor());
  backend->answerOnClose = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  auto edge = NewEdge("", "", nullptr, nullptr);
  // The stream is created inside the dialer but shares `backend` with the test, so the state can
  // be checked after the node has closed and dropped it.
  edge->SetMeshServiceStreamDialer(
      [backend](base::ContextPtr, std::string, std::string, std::string)
          -> asio::awaitable<base::Result<net::StreamPtr>> { co_return net::StreamPtr(std::make_unique<MemoryWSStream>(backend)); });
  auto t = target("ws", "example.com");
  t->TargetIP = "100.64.0.5";  // a mesh backend: the dial seam above gives the stream
  t->TargetPort = 8080;
  // Nothing arrives from the backend until its end is closed, so this 50 ms limit is what sets the
  // scenario off.
  t->ResponseHeaderTimeout = 50 * base::kMillisecond;
  edge->swapRoutes(table({t}), base::Time{});

  struct Hijacking : RecordingWriter {
    net::StreamPtr conn;
    // Hands out the connection by move, so it can be taken over only once.
    base::Result<http::Hijacked> Hijack() override { return http::Hijacked{std::move(conn), ""}; }
  } w;
  w.conn = std::make_unique<MemoryWSStream>(client);
  http::Request r;
  r.method = "GET";
  r.host = "example.com";
  r.url.path = "/ws";
  r.requestURI = "/ws";
  r.header.Set("Upgrade", "websocket");
  r.header.Set("Connection", "Upgrade");
  bool ended = false;
  // A completion handler in place of detached lets the test tell a finished request from one that
  // still hangs when run_for gives up after 30 seconds.
  asio::co_spawn(io, edge->ServeHTTP(w, r), [&](std::exception_ptr) { ended = true; });
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  // The request reached the backend, so the time-out struck while waiting for the response head
  // and not during the dial.
  EXPECT_TRUE(backend->written.starts_with("GET /ws HTTP/1.1\r\n")) << backend->written;
  // Nothing at all may reach the client once its connection has been taken over, neither the 101
  // nor an error text.
  EXPECT_EQ(client->written, "");
  EXPECT_TRUE(client->closed);
  EXPECT_TRUE(backend->closed);
}

TEST(Edge, LookupsStayConsistentWhileTablesAreSwapped) {
  auto edge = NewEdge("", "", nullptr, nullptr);
  // Every generation holds the same exact and wildcard hosts and differs only in target ID, so no
  // lookup may come back empty, whichever table it sees.
  auto tableFor = [](int gen) {
    auto t = target("gen" + std::to_string(gen), "example.com", "/");
    auto t2 = target("gen" + std::to_string(gen), "*.example.com", "/");
    return table({t, t2});
  };
  edge->swapRoutes(tableFor(0), base::Time{});
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Each reader ends after 20000 rounds or when the writer is done, whichever is first, so the
      // test time is bounded.
      for (int n = 0; n < 20000 && !stop.load(); ++n) {
        auto a = edge->routeFor("example.com", "/x");
        auto b = edge->routeFor("a.example.com", "/x");
        // The two lookups may fall on different generations, so their IDs are not compared; only a
        // null result counts as an error.
        if (!a || !b) missing.fetch_add(1);
      }
    });
  }
  for (int gen = 1; gen <= 200; ++gen) edge->swapRoutes(tableFor(gen), base::Time{});
  stop = true;
  // The readers use the locals above by reference, so they must be joined before the result is
  // read and the function returns.
  for (auto& t : readers) t.join();
  EXPECT_EQ(missing.load(), 0);
}

TEST(StickyCookie, SetOnTheResponseAndReadBackFromTheNextRequest) {
  RecordingWriter w;
  // An IPv6 address is used because it contains colons itself, so the cookie value has to keep
  // address and port apart for both to come back intact.
  setStickyCookie(w, "kv", "fd00::7", 8443);
  const auto* set = w.header_.Values("Set-Cookie");
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->size(), 1u);
  const std::string& line = set->front();
  EXPECT_TRUE(line.ends_with("; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax")) << line;
  // The browser sends back name=value.
  http::Header next;
  // Cuts at the first semicolon, leaving the name and value without Path, Max-Age and the other
  // attributes.
  next.Add("Cookie", line.substr(0, line.find(';')));
  auto pinned = getStickyBackend(next, "kv");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->ip, "fd00::7");
  EXPECT_EQ(pinned->port, 8443);
  // An empty cookie name, or one that was not sent, gives no pinned backend.
  EXPECT_FALSE(getStickyBackend(next, "").has_value());
  EXPECT_FALSE(getStickyBackend(next, "other").has_value());
}

TEST(Edge, CloseEndsHijackedSessions) {
  auto edge = NewEdge("", "", nullptr, nullptr);
  int closed = 0;
  int conn = 0;
  // Only the address of `conn` matters, as the key of the session; the callback stands in for
  // closing it.
  edge->Hijacks().Add(&conn, [&] { ++closed; });
  EXPECT_EQ(edge->HijackTrackerCount(), 1u);
  edge->Close();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(edge->HijackTrackerCount(), 0u);
}

TEST(HijackTracker, CloseAllRunsEveryCloserOnce) {
  HijackTracker tracker;
  int closed = 0;
  int a = 0, b = 0, c = 0;
  tracker.Add(&a, [&] { ++closed; });
  tracker.Add(&b, [&] { ++closed; });
  tracker.Add(&c, [&] { ++closed; });
  // Removing an entry drops its closer without running it, so of three registered closers only two
  // run below.
  tracker.Remove(&c);
  EXPECT_EQ(tracker.Count(), 2u);
  tracker.CloseAll();
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(tracker.Count(), 0u);
  // The first call emptied the tracker, so a repeated one must not run any closer again.
  tracker.CloseAll();
  EXPECT_EQ(closed, 2);
}

}  // namespace
}  // namespace kavren::ingress
