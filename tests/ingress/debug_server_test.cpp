/*
 * Checks that the debug server answers only loopback peers that also name a loopback host, and
 * checks the exact pages it serves. The guard functions are tested directly from tables; the rest
 * runs a real server on the fixture's io_context thread while the test thread makes blocking
 * socket exchanges with it. The fixture's Start keeps a context for each server, and TearDown
 * cancels those contexts before it stops the executor and joins the thread.
 */
#include "ingress/debug_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ingress/upstream.h"
#include "support/deadlines.h"
#include "support/fake_http.h"

namespace kavren::ingress {
namespace {

namespace asio = boost::asio;

TEST(DebugLoopback, PeerAddresses) {
  struct Case {
    const char* remote;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:5000", true},
           {"127.0.0.1", true},
           {"[::1]:5000", true},
           {"::1", true},
           {"[::ffff:127.0.0.1]:5000", true},
           {"[0:0:0:0:0:0:0:1]:5000", true},
           {"localhost:80", true},
           {"127.0.0.2:5000", false},
           {"[::ffff:127.0.0.2]:5000", false},
           {"127.1:5000", false},
           {"10.0.0.1:5000", false},
           {"[fe80::1]:5000", false},
           {"[::2]:5000", false},
           {"", false},
           {"localhost.evil.example:80", false},
       }) {
    EXPECT_EQ(isDebugLoopbackPeer(c.remote), c.want) << c.remote;
  }
}

// The Host check is stricter about form than the peer check: an IPv6 literal needs both brackets,
// so "::1" fails here though it passes as a peer. A port must be digits but may be empty, so
// "localhost:" passes while "localhost:84x4" does not. Names compare without case and must match
// whole, not by prefix.
TEST(DebugLoopback, HostHeaders) {
  struct Case {
    const char* host;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost", true},
           {"localhost:8444", true},
           {"LOCALHOST:8444", true},
           {"127.0.0.1", true},
           {"127.0.0.1:8444", true},
           {"[::1]", true},
           {"[::1]:8444", true},
           {"localhost:", true},
           {"evil.example", false},
           {"evil.example:8444", false},
           {"localhost.evil.example", false},
           {"127.0.0.1.evil.example", false},
           {"127.0.0.2:8444", false},
           {"::1", false},
           {"[::1", false},
           {"localhost:84x4", false},
           {"localhost:8444@evil.example", false},
           {"", false},
       }) {
    EXPECT_EQ(isDebugLoopbackHost(c.host), c.want) << c.host;
  }
}

TEST(DebugLoopback, RefusalIsPlainText403) {
  kavren::testing::FakeResponseWriter w;
  net::http::Request r;
  // The peer is a loopback address, so the foreign Host alone must cause the refusal.
  r.remoteAddr = "127.0.0.1:4000";
  r.host = "attacker.example";
  asio::io_context ioc;
  // Starts true so that a coroutine which ends without assigning it fails the test.
  bool ok = true;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { ok = co_await ensureLocalhost(w, r); }, asio::detached);
  ioc.run();
  EXPECT_FALSE(ok);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "forbidden: debug endpoint is loopback-only\n");
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeader.Get("X-Content-Type-Options"), "nosniff");
}

// A blocking HTTP/1.1 exchange over a fresh connection, optionally from a given source address.
struct RawAnswer {
  int status = 0;
  // The status line and headers, without the blank line that ends them.
  std::string head;
  std::string body;
};

// Returns nullopt when the address, bind, connect or send fails, or when no complete response head
// arrives. The answer is read until the peer closes, so a request has to ask for that, or the call
// lasts until its ten-second deadline.
std::optional<RawAnswer> Exchange(const std::string& dst, uint16_t port, const std::string& request,
                                  const std::string& src = "") {
  bool v6 = dst.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Every early return after the socket is open goes through here, so the descriptor is not
  // leaked.
  auto fail = [fd] {
    ::close(fd);
    return std::optional<RawAnswer>();
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Rewrites ss and len for one address, so the same storage serves bind first and connect
  // afterwards. False means the text is not an address of the chosen family.
  auto fill = [&](const std::string& ip, uint16_t p) {
    ss = {};
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(p);
      len = sizeof *a;
      return ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(p);
    len = sizeof *a;
    return ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1;
  };
  // Binding before connecting fixes the peer address the server will see; port 0 leaves the choice
  // of source port to the kernel.
  if (!src.empty()) {
    if (!fill(src, 0) || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail();
  }
  if (!fill(dst, port) || ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail();
  // The requests are small, so a single send is expected to take all the bytes and a partial one
  // counts as failure. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
  // that would end the test process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return fail();
  }
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 200 ms so the deadline is looked at again even when the server sends
    // nothing; an interrupted poll is simply retried.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the peer's close, the normal end; an error also ends the loop, and whatever arrived
    // before it is still parsed.
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  // Twelve characters are the least that hold a status: in "HTTP/1.1 403" the code starts at index
  // 9 and is three long.
  if (all.size() < 12 || end == std::string::npos) return std::nullopt;
  RawAnswer a;
  a.status = std::stoi(all.substr(9, 3));
  a.head = all.substr(0, end);
  a.body = all.substr(end + 4);
  return a;
}

// "Connection: close" is what ends the read loop in Exchange. The zero Content-Length gives POST
// and DELETE a definite empty body, so the server has nothing more to wait for.
std::string Get(const std::string& path, const std::string& host, const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// Can this host bind the address (IPv6 may be off in a sandbox)?
bool CanBind(const std::string& ip) {
  boost::system::error_code ec;
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc);
  asio::ip::tcp::endpoint ep(asio::ip::make_address(ip), 0);
  // Opening fails where the address family is unavailable, binding where the address is not
  // assigned to this host; either one gives false.
  a.open(ep.protocol(), ec);
  if (!ec) a.bind(ep, ec);
  return !ec;
}

// A DebugServer on a loopback port of its own, its executor on one thread.
class DebugServerFixture : public ::testing::Test {
 protected:
  // The work guard is already held here, so run() does not return while there is nothing to do
  // yet.
  void SetUp() override {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    for (auto& ctx : ctxs_) ctx->Cancel();
    // Let the shutdown tasks drain the servers before the executor goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Dropping the guard alone would leave run() going while any handler is pending; stop() ends
    // it regardless, so join() cannot hang. The join must come before ioc_ is destroyed.
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }

  // Returns null after recording a failure, because a fatal ASSERT cannot be used in a function
  // that returns a value; callers must ASSERT the result. The default port 0 lets the kernel pick
  // a free one, read back with Port().
  std::shared_ptr<DebugServer> Start(std::shared_ptr<Edge> edge, const std::string& addr = "127.0.0.1:0",
                                     DebugStatusSource status = {}) {
    auto ctx = base::Context::WithCancel(base::Context::Background());
    // Kept for TearDown, and so that a test can end its latest server through ctxs_.back().
    ctxs_.push_back(ctx);
    auto srv = std::make_shared<DebugServer>(addr, std::move(edge), std::move(status), ioc_.get_executor());
    auto st = srv->Start(ctx);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    return st ? srv : nullptr;
  }

  std::shared_ptr<Edge> NewTestEdge(const std::string& url = "http://127.0.0.1:9") {
    return std::make_shared<Edge>(url, "", nullptr, nullptr);
  }

  // Must be declared before guard_, which is built from its executor, and is destroyed after it.
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{ioc_.get_executor()};
  std::thread thread_;
  std::vector<base::ContextPtr> ctxs_;
};

// Gives the counts the config page is checked against: two paths on a.example.com, one on
// b.example.com, and two wildcard hosts.
std::shared_ptr<RouteTable> Routes() {
  auto table = std::make_shared<RouteTable>();
  auto add = [&](const char* host, const char* path) {
    auto t = std::make_shared<ingressTarget>();
    t->ID = std::string(host) + path;
    t->PublicHost = host;
    t->Path = path;
    table->Add(t);
  };
  add("a.example.com", "/");
  add("a.example.com", "/api");
  add("b.example.com", "/");
  add("*.example.org", "/");
  add("*.example.net", "/x");
  return table;
}

// Checks the content type and the closing newline without stopping the test, then parses; a body
// that is not JSON throws and fails the test there.
nlohmann::json JSONPage(const RawAnswer& a) {
  EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << a.head;
  EXPECT_TRUE(!a.body.empty() && a.body.back() == '\n') << a.body;
  return nlohmann::json::parse(a.body);
}

TEST_F(DebugServerFixture, PagesBeforeTheFirstSync) {
  // No swapRoutes call is made, so the pages have to show empty maps and the zero time, year 1,
  // instead of an error.
  auto srv = Start(NewTestEdge(""));
  ASSERT_TRUE(srv);
  std::string host = "localhost:" + std::to_string(srv->Port());

  auto health = Exchange("127.0.0.1", srv->Port(), Get("/debug/health", host));
  ASSERT_TRUE(health);
  ASSERT_EQ(health->status, 200) << health->body;
  // Compared as raw text, so key order, spacing and the final newline are part of what is checked.
  EXPECT_EQ(health->body,
            "{\"initial_sync_complete\":false,\"last_sync\":\"0001-01-01T00:00:00Z\","
            "\"management_connected\":false,\"target_health\":{}}\n");

  // POST here and DELETE below get the same kind of page as GET: the method does not matter.
  auto config = Exchange("127.0.0.1", srv->Port(), Get("/debug/config", host, "POST"));
  ASSERT_TRUE(config);
  ASSERT_EQ(config->status, 200);
  EXPECT_EQ(config->body,
            "{\"circuit_breaker\":{},\"exact_routes\":{},\"last_sync\":\"0001-01-01T00:00:00Z\","
            "\"wildcard_routes\":0}\n");

  auto conns = Exchange("127.0.0.1", srv->Port(), Get("/debug/connections", host, "DELETE"));
  ASSERT_TRUE(conns);
  EXPECT_EQ(conns->body, "{\"hijacked_connections\":0}\n");

  auto metrics = Exchange("127.0.0.1", srv->Port(), Get("/debug/metrics", host));
  ASSERT_TRUE(metrics);
  EXPECT_EQ(JSONPage(*metrics), nlohmann::json({{"note", "see /metrics endpoint for Prometheus metrics"}}));

  auto missing = Exchange("127.0.0.1", srv->Port(), Get("/debug/other", host));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(DebugServerFixture, PagesShowRoutesBreakerAndStatuses) {
  auto edge = NewTestEdge();
  // The last argument is nanoseconds: 500000000 appears as ".5Z" and 120000000 below as ".12Z",
  // with trailing zeros dropped, while a whole second has no fraction.
  base::Time synced = base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 500000000);
  edge->swapRoutes(Routes(), synced);
  auto cb = edge->GetCircuitBreaker();
  // Exactly the threshold number of failures, which must be enough for the page to report this
  // backend as "open".
  for (int i = 0; i < kCircuitThreshold; ++i) cb->RecordFailure("10.0.0.1:80");
  cb->RecordFailure("[fd00::1]:443");
  cb->RecordSuccess("10.0.0.2:80");
  // The tracker needs only distinct addresses to tell sessions apart, so made-up pointers stand
  // for two connections.
  edge->Hijacks().Add(reinterpret_cast<const void*>(0x1), [] {});
  edge->Hijacks().Add(reinterpret_cast<const void*>(0x2), [] {});
  DebugStatusSource status = [] {
    return std::unordered_map<std::string, resourceStatus>{
        {"r2", {"degraded", "1 of 2 backends down", base::Time::FromCivil(2026, 3, 4, 5, 6, 8)}},
        {"r1", {"active", "ok <fine>", base::Time::FromCivil(2026, 3, 4, 5, 6, 9, 120000000)}}};
  };
  auto srv = Start(edge, "127.0.0.1:0", status);
  ASSERT_TRUE(srv);
  std::string host = "127.0.0.1:" + std::to_string(srv->Port());

  auto config = Exchange("127.0.0.1", srv->Port(), Get("/debug/config", host));
  ASSERT_TRUE(config);
  ASSERT_EQ(config->status, 200);
  auto cfg = JSONPage(*config);
  EXPECT_EQ(cfg["exact_routes"], nlohmann::json({{"a.example.com", 2}, {"b.example.com", 1}}));
  EXPECT_EQ(cfg["wildcard_routes"], 2);
  EXPECT_EQ(cfg["last_sync"], "2026-03-04T05:06:07.5Z");
  EXPECT_EQ(cfg["circuit_breaker"]["10.0.0.1:80"], "open");
  EXPECT_EQ(cfg["circuit_breaker"]["10.0.0.2:80"], "closed");

  auto health = Exchange("127.0.0.1", srv->Port(), Get("/debug/health", host));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body,
            "{\"initial_sync_complete\":true,\"last_sync\":\"2026-03-04T05:06:07.5Z\",\"management_connected\":true,"
            "\"target_health\":{\"r1\":{\"CheckedAt\":\"2026-03-04T05:06:09.12Z\",\"Status\":\"active\","
            "\"StatusMessage\":\"ok \\u003cfine\\u003e\"},\"r2\":{\"CheckedAt\":\"2026-03-04T05:06:08Z\","
            "\"Status\":\"degraded\",\"StatusMessage\":\"1 of 2 backends down\"}}}\n");

  auto conns = Exchange("127.0.0.1", srv->Port(), Get("/debug/connections", host));
  ASSERT_TRUE(conns);
  EXPECT_EQ(JSONPage(*conns)["hijacked_connections"], 2);
  edge->Hijacks().Remove(reinterpret_cast<const void*>(0x1));
  edge->Hijacks().Remove(reinterpret_cast<const void*>(0x2));
}

TEST_F(DebugServerFixture, RefusesOtherPeersAndForeignHostNames) {
  auto srv = Start(NewTestEdge());
  ASSERT_TRUE(srv);
  uint16_t port = srv->Port();
  const std::string refusal = "forbidden: debug endpoint is loopback-only\n";
  // A newly added page is covered only if its path is put in this list.
  for (const char* path : {"/debug/config", "/debug/connections", "/debug/health", "/debug/metrics"}) {
    auto other = Exchange("127.0.0.1", port, Get(path, "localhost"), "127.0.0.2");
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->status, 403) << path;
    EXPECT_EQ(other->body, refusal) << path;

    // A page in a local browser reaching us through a rebound name carries that name.
    auto rebound = Exchange("127.0.0.1", port, Get(path, "evil.example:" + std::to_string(port)));
    ASSERT_TRUE(rebound) << path;
    EXPECT_EQ(rebound->status, 403) << path;
    EXPECT_EQ(rebound->body, refusal) << path;
  }
  // HTTP/1.0 may omit Host: nothing names the loopback, so it is refused too.
  auto noHost = Exchange("127.0.0.1", port, "GET /debug/health HTTP/1.0\r\n\r\n");
  // The request has no Connection header either; an HTTP/1.0 server closes after the answer, which
  // ends the exchange.
  ASSERT_TRUE(noHost);
  EXPECT_EQ(noHost->status, 403);
}

TEST_F(DebugServerFixture, ServesIPv6LoopbackAndMappedIPv4Loopback) {
  if (!CanBind("::1")) GTEST_SKIP() << "no IPv6 loopback here";
  auto v6 = Start(NewTestEdge(), "[::1]:0");
  ASSERT_TRUE(v6);
  auto a = Exchange("::1", v6->Port(), Get("/debug/health", "[::1]:" + std::to_string(v6->Port())));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body;

  // A dual-stack listener sees IPv4 clients as IPv4-mapped addresses.
  auto dual = Start(NewTestEdge(), "[::]:0");
  ASSERT_TRUE(dual);
  // Host is "localhost" in both exchanges, so the mapped peer address alone decides between 200
  // and 403.
  auto mapped = Exchange("::ffff:127.0.0.1", dual->Port(), Get("/debug/health", "localhost"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->status, 200) << mapped->body;
  auto mappedOther = Exchange("::ffff:127.0.0.1", dual->Port(), Get("/debug/health", "localhost"), "::ffff:127.0.0.2");
  ASSERT_TRUE(mappedOther);
  EXPECT_EQ(mappedOther->status, 403);
}

TEST_F(DebugServerFixture, ListenFailuresAreReturned) {
  // Has to stay alive through the loop, since it occupies the port that the first case tries to
  // take.
  auto first = Start(NewTestEdge());
  ASSERT_TRUE(first);
  for (const std::string& addr :
       {"127.0.0.1:" + std::to_string(first->Port()), std::string("no-port"), std::string("127.0.0.1:99999"),
        std::string("not-an-ip.example:8444")}) {
    // Built directly because the fixture's Start would record the expected failure as a test
    // error. The cases are a port in use, an address without a port, a port above 65535 and a host
    // that is not an IP literal.
    auto srv = std::make_shared<DebugServer>(addr, NewTestEdge(), nullptr, ioc_.get_executor());
    auto st = srv->Start(base::Context::Background());
    ASSERT_FALSE(st) << addr;
    EXPECT_TRUE(st.error().Message().starts_with("debug server listen: ")) << st.error().Message();
  }
}

TEST_F(DebugServerFixture, StopsListeningWhenTheContextEnds) {
  auto srv = Start(NewTestEdge());
  ASSERT_TRUE(srv);
  uint16_t port = srv->Port();
  // Shows that the port answers before the cancel, so a failed exchange afterwards means the
  // listener went away.
  ASSERT_TRUE(Exchange("127.0.0.1", port, Get("/debug/health", "localhost")));
  // Once the test drops its own reference, the weak pointer expires only when the server's tasks
  // have released theirs.
  std::weak_ptr<DebugServer> weak = srv;
  srv.reset();
  ctxs_.back()->Cancel();
  bool closed = false;
  // Cancel() only asks for the stop, which happens on the executor thread, so the port is tried
  // again until an exchange fails.
  for (kavren::testing::WaitDeadline d(std::chrono::seconds(10)); !closed && d.Open();) {
    closed = !Exchange("127.0.0.1", port, Get("/debug/health", "localhost"));
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed);
  // Both tasks ended and let the server go.
  kavren::testing::PollUntil([&] { return weak.expired(); }, std::chrono::seconds(10), std::chrono::milliseconds(20));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kavren::ingress
