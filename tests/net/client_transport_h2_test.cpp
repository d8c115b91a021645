// The pooled client transport speaking HTTP/2 on TLS connections where ALPN chose "h2", against the node's
// own HTTP/2 server: reuse of one connection for requests in turn, and what an idle connection meets.
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "net/http/errors.h"
#include "net/http/transport.h"
#include "net/client_backend.h"
#include "support/fake_http.h"
#include "support/http_test_server.h"

namespace kavren::net::http {
namespace {

using kavren::testing::HttpTestServer;
using kavren::testing::HttpTestServerOptions;
using kavren::testing::RunOn;

// Waits on the calling coroutine's own executor, so other work on that io_context goes on
// meanwhile.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Answers "<proto> <alpn> <client address> <method> <request body>"; /big sends 1 MiB, /empty a 204, /slow
// waits a second first.
HandlerPtr EchoHandler() {
  return MakeHandler([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/empty") {
      w.WriteHeader(204);
      co_return;
    }
    // Only the answer is delayed; after the wait the request is echoed like an ordinary one.
    if (r.url.path == "/slow") co_await Sleep(std::chrono::milliseconds(1000));
    if (r.url.path == "/big") {
      std::string chunk(64 * 1024, 'x');
      // 16 chunks of 64 KiB make the 1 MiB. A failed write ends the handler, since the rest could
      // not be delivered either.
      for (int i = 0; i < 16; ++i) {
        auto st = co_await w.Write(chunk);
        if (!st) co_return;
      }
      co_return;
    }
    // A read error goes into the echoed text, where the client side can see it, instead of ending
    // the handler without an answer.
    std::string body;
    if (r.body) {
      auto all = co_await ReadAll(*r.body, 1 << 20);
      body = all ? *all : "body-error=" + all.error().Message();
    }
    // The word keeps its place when there is no TLS: Client() takes the third word of the answer,
    // and the protocol test compares the first two.
    std::string alpn = "none";
    if (r.tls) alpn = r.tls->alpn;
    (void)co_await w.Write(fmt::format("{} {} {} {} {}", r.proto, alpn, r.remoteAddr, r.method, body));
  });
}

// The server's own certificate serves as the CA file, so verification stays on and still succeeds.
// A transport that cannot be built throws, which ends the test.
std::shared_ptr<Transport> MakeTransport(const HttpTestServer& srv, bool h2, base::Duration headTimeout = {}) {
  TransportOptions o;
  o.tls.caFile = srv.CertFile();
  o.attemptHTTP2 = h2;
  o.responseHeaderTimeout = headTimeout;
  auto t = Transport::New(std::move(o));
  if (!t) throw std::runtime_error(t.error().Message());
  return *t;
}

// With a body, contentLength and getBody are set to match it, and getBody makes a new body from
// its own copy of the text on each call. Tests that need a mismatch change these fields
// afterwards.
ClientRequest Req(const HttpTestServer& srv, std::string method, std::string target, std::string body = "") {
  ClientRequest r;
  r.scheme = "https";
  r.method = std::move(method);
  r.address = "127.0.0.1:" + std::to_string(srv.Port());
  r.target = std::move(target);
  r.ctx = base::Context::Background();
  if (!body.empty()) {
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = StringBody(body);
    r.getBody = [body] { return base::Result<BodyPtr>(StringBody(body)); };
  }
  return r;
}

// proto is the protocol the client reports; the server's view of it is inside text.
struct Answer {
  int status = 0;
  std::string proto, text;
};

// Reads the body to its end before returning, which is what lets the connection go back to the
// pool; the IdleCount checks right after a call depend on it. Errors are thrown and reach the test
// through RunOn. req is taken by value so that it lives in the coroutine frame for the whole
// exchange.
asio::awaitable<Answer> Do(Transport& t, ClientRequest req) {
  auto res = co_await t.RoundTrip(req);
  if (!res) throw std::runtime_error("round trip: " + res.error().Message());
  auto all = co_await ReadAll(*res->body, 4 << 20);
  if (!all) throw std::runtime_error("body: " + all.error().Message());
  co_return Answer{res->status, res->proto, *all};
}

// The client address the server saw, which tells one connection from another.
std::string Client(const Answer& a) {
  auto parts = base::Split(a.text, " ");
  return parts.size() > 2 ? std::string(parts[2]) : std::string();
}

TEST(ClientTransportH2, ALPNChoosesTheProtocolAndTheConnectionCarriesRequestsInTurn) {
  struct Case {
    const char* name;
    bool attemptH2;
    std::vector<std::string> serverALPN;
    const char* wantProto;  // as the server saw it
    const char* wantALPN;
  };
  const Case cases[] = {
      {"flag on, server offers h2", true, {"h2", "http/1.1"}, "HTTP/2.0", "h2"},
      {"flag on, server speaks only http/1.1", true, {"http/1.1"}, "HTTP/1.1", "http/1.1"},
      {"flag off offers only http/1.1", false, {"h2", "http/1.1"}, "HTTP/1.1", "http/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server and the transport, so it is destroyed after them; pooled
    // connections run on it.
    asio::io_context io;
    HttpTestServerOptions so;
    so.alpn = c.serverALPN;
    HttpTestServer srv(EchoHandler(), so);
    auto t = MakeTransport(srv, c.attemptH2);
    // The lambda is called at once and its captures stay valid, because the temporary lives until
    // RunOn returns. Checks inside use EXPECT, as ASSERT's plain return does not compile in a
    // coroutine.
    RunOn(io, [&]() -> asio::awaitable<void> {
      std::set<std::string> clients;
      auto a = co_await Do(*t, Req(srv, "GET", "/"));
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.proto, c.wantProto);
      EXPECT_EQ(a.text.substr(0, a.text.find(' ', a.text.find(' ') + 1)), fmt::format("{} {}", c.wantProto, c.wantALPN));
      clients.insert(Client(a));
      EXPECT_EQ(t->IdleCount(), 1u);

      a = co_await Do(*t, Req(srv, "POST", "/", "hello upload"));
      EXPECT_NE(a.text.find("POST hello upload"), std::string::npos) << a.text;
      clients.insert(Client(a));

      // Heads without a body free the connection at once.
      auto head = Req(srv, "HEAD", "/");
      // Calls RoundTrip directly, since Do would read the body first and hide whether the
      // connection was already idle before that.
      auto hr = co_await t->RoundTrip(head);
      EXPECT_TRUE(hr.has_value());
      if (hr) {
        EXPECT_EQ(hr->status, 200);
        EXPECT_EQ(t->IdleCount(), 1u);
        auto rest = co_await ReadAll(*hr->body, 1024);
        EXPECT_TRUE(rest && rest->empty());
      }
      a = co_await Do(*t, Req(srv, "GET", "/empty"));
      EXPECT_EQ(a.status, 204);
      EXPECT_EQ(a.text, "");

      a = co_await Do(*t, Req(srv, "GET", "/big"));
      EXPECT_EQ(a.text.size(), 1u << 20);
      // The /empty and /big answers carry no address, so this last echo shows that the connection
      // outlived them.
      a = co_await Do(*t, Req(srv, "GET", "/"));
      clients.insert(Client(a));
      EXPECT_EQ(clients.size(), 1u) << "one connection (one handshake) for every request";
      EXPECT_EQ(t->IdleCount(), 1u);
    }());
  }
}

// A body dropped unread must not leave its stream's rest on a pooled connection; the next request works.
TEST(ClientTransportH2, BodyDroppedUnreadDoesNotLeaveABrokenConnectionInThePool) {
  asio::io_context io;
  HttpTestServer srv(EchoHandler());
  auto t = MakeTransport(srv, true);
  RunOn(io, [&]() -> asio::awaitable<void> {
    auto first = co_await Do(*t, Req(srv, "GET", "/"));
    auto req = Req(srv, "GET", "/big");
    auto res = co_await t->RoundTrip(req);
    EXPECT_TRUE(res.has_value());
    if (!res) co_return;
    EXPECT_EQ(res->proto, "HTTP/2.0");
    // 1000 bytes of a 1 MiB body, so the stream is certainly unfinished when the body is dropped.
    std::vector<char> buf(1000);
    auto n = co_await res->body->Read(buf);
    EXPECT_TRUE(n && *n > 0);
    res->body.reset();
    // Checked with no wait in between: dropping the body must not put the connection back even
    // briefly.
    EXPECT_EQ(t->IdleCount(), 0u);
    auto next = co_await Do(*t, Req(srv, "GET", "/"));
    EXPECT_EQ(next.proto, "HTTP/2.0");
    // A new client address proves that the request went out on a newly dialled connection.
    EXPECT_NE(Client(next), Client(first));
    EXPECT_EQ(t->IdleCount(), 1u);
  }());
}

// What an idle pooled connection receives: PINGs are answered and the connection stays; a GOAWAY (the
// server's idle close) takes it out of the pool, and the next request dials a fresh one.
TEST(ClientTransportH2, IdleConnectionAnswersPingsAndLeavesOnGoaway) {
  struct Case {
    const char* name;
    base::Duration serverIdle, readIdle, pingTimeout;
    bool wantSame;
  };
  // Each row lets one event fall inside the 800 ms wait. In the first, PINGs are due every 100 ms
  // while the idle limit is 60 s away; in the second, the 200 ms idle limit passes long before a
  // PING is due at 30 s.
  const Case cases[] = {
      {"server PINGs every 100 ms", 60 * base::kSecond, 100 * base::kMillisecond, 2 * base::kSecond, true},
      {"server GOAWAY after 200 ms idle", 200 * base::kMillisecond, 30 * base::kSecond, 15 * base::kSecond, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    HttpTestServerOptions so;
    so.server.http2.idleTimeout = c.serverIdle;
    so.server.http2.readIdleTimeout = c.readIdle;
    so.server.http2.pingTimeout = c.pingTimeout;
    HttpTestServer srv(EchoHandler(), so);
    auto t = MakeTransport(srv, true);
    RunOn(io, [&]() -> asio::awaitable<void> {
      auto first = co_await Do(*t, Req(srv, "GET", "/"));
      EXPECT_EQ(first.proto, "HTTP/2.0");
      // The io_context keeps running during this wait, so the transport can handle what arrives
      // although no request is using the connection.
      co_await Sleep(std::chrono::milliseconds(800));
      // Counted before the next request, so the connection must have left the pool by itself, not
      // because a request found it closed.
      EXPECT_EQ(t->IdleCount(), c.wantSame ? 1u : 0u);
      auto next = co_await Do(*t, Req(srv, "GET", "/"));
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(Client(next) == Client(first), c.wantSame) << Client(first) << " then " << Client(next);
    }());
  }
}

TEST(ClientTransportH2, RequestFailures) {
  asio::io_context io;
  HttpTestServer srv(EchoHandler());
  // The 200 ms limit runs out well before /slow answers after its 1000 ms, yet leaves ample time
  // for the plain GET at the end.
  auto t = MakeTransport(srv, true, 200 * base::kMillisecond);
  RunOn(io, [&]() -> asio::awaitable<void> {
    auto slow = Req(srv, "GET", "/slow");
    auto res = co_await t->RoundTrip(slow);
    EXPECT_FALSE(res.has_value());
    if (!res) {
      EXPECT_EQ(res.error().Message(), "net/http: timeout awaiting response headers");
      EXPECT_TRUE(IsNetTimeout(res.error()));
    }
    // A body shorter than its declared length is refused, not sent as if whole.
    auto shortBody = Req(srv, "POST", "/", "12345");
    // Declares 10 bytes for the 5 in "12345"; both numbers appear in the expected message.
    shortBody.contentLength = 10;
    // Without getBody the transport has no way to obtain a second copy of the body.
    shortBody.getBody = nullptr;
    res = co_await t->RoundTrip(shortBody);
    EXPECT_FALSE(res.has_value());
    if (!res) {
      EXPECT_EQ(res.error().Message(), "http: ContentLength=10 with Body length 5");
    }
    // Neither failed exchange may leave its connection in the pool; the GET that follows shows
    // that the transport itself still works.
    EXPECT_EQ(t->IdleCount(), 0u);
    auto ok = co_await Do(*t, Req(srv, "GET", "/"));
    EXPECT_EQ(ok.proto, "HTTP/2.0");
  }());
}

}  // namespace
}  // namespace kavren::net::http
