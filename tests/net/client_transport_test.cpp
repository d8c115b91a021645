// The pooled HTTP/1.1 client transport against real loopback peers (nginx and tests/support/backend_http.py).
#include <sys/resource.h>

#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include "base/context.h"
#include "net/http/errors.h"
#include "net/http/transport.h"
#include "net/tls/client_context.h"
#include "net/client_backend.h"
#include "support/deadlines.h"
#include "support/fake_http.h"
#include "support/http_test_server.h"

namespace kavren::net::http {
namespace {

using kavren::testing::NginxBackend;
using kavren::testing::PyBackend;
using kavren::testing::RunOn;

std::shared_ptr<Transport> MakeTransport(TransportOptions o = {}) {
  auto t = Transport::New(std::move(o));
  if (!t) throw std::runtime_error(t.error().Message());
  return *t;
}

ClientRequest Get(const std::string& address, const std::string& target, base::ContextPtr ctx = nullptr) {
  ClientRequest r;
  r.address = address;
  r.target = target;
  r.ctx = ctx ? ctx : base::Context::Background();
  return r;
}

// (g++ 12 miscompiles ?: with class temporaries inside coroutines, so such choices live in plain functions.)
std::string ErrText(const base::Result<ClientResponse>& r) { return r ? std::string() : r.error().Message(); }

asio::awaitable<std::string> ReadBody(Body& b) {
  auto all = co_await ReadAll(b, 64 << 20);
  if (!all) throw std::runtime_error("body: " + all.error().Message());
  co_return *all;
}

// One GET whose body is read to its end; the body text.
asio::awaitable<std::string> Fetch(Transport& t, const std::string& address, const std::string& target) {
  auto req = Get(address, target);
  auto res = co_await t.RoundTrip(req);
  if (!res) throw std::runtime_error("round trip: " + res.error().Message());
  co_return co_await ReadBody(*res->body);
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(ClientTransport, KeepAliveReusesOneConnectionWithNginx) {
  asio::io_context io;  // outlives the transports whose connections run on it
  NginxBackend nginx("location /peer { return 200 \"$remote_port\"; }");
  auto t = MakeTransport();
  RunOn(io, [&]() -> asio::awaitable<void> {
    std::string first = co_await Fetch(*t, nginx.Address(), "/peer");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await Fetch(*t, nginx.Address(), "/peer"), first);
    EXPECT_EQ(t->IdleCount("http://" + nginx.Address()), 1u);
  }());
}

TEST(ClientTransport, UnreadBodyClosedEarlyDoesNotReturnTheConnection) {
  asio::io_context io;  // outlives the transports whose connections run on it
  PyBackend be;
  auto t = MakeTransport();
  RunOn(io, [&]() -> asio::awaitable<void> {
    std::string first = co_await Fetch(*t, be.Address(), "/peer");
    {
      auto req = Get(be.Address(), "/big?n=1000000");
      auto res = co_await t->RoundTrip(req);
      EXPECT_TRUE(res.has_value());
      EXPECT_EQ(res->contentLength, 1000000);
      EXPECT_EQ(t->IdleCount(), 0u);  // in use
      // Dropped unread: the connection cannot carry another request.
    }
    EXPECT_EQ(t->IdleCount(), 0u);
    EXPECT_NE(co_await Fetch(*t, be.Address(), "/peer"), first);
  }());
}

// Holds n responses of address open at once (n connections), then reads them all so every connection
// returns to the pool; the remote ports the backend saw.
asio::awaitable<std::set<std::string>> Burst(Transport& t, const std::string& address, int n) {
  std::vector<ClientResponse> held;
  for (int i = 0; i < n; ++i) {
    auto req = Get(address, "/peer");
    auto res = co_await t.RoundTrip(req);
    if (!res) throw std::runtime_error("round trip: " + res.error().Message());
    held.push_back(std::move(*res));
  }
  std::set<std::string> ports;
  for (auto& r : held) ports.insert(co_await ReadBody(*r.body));
  co_return ports;
}

TEST(ClientTransport, IdleCapsApplyToConnectionsIdleLongerThanAMoment) {
  asio::io_context io;  // outlives the transports whose connections run on it
  PyBackend a, b;
  TransportOptions o;
  o.maxIdleConnsPerHost = 2;
  o.maxIdleConns = 3;
  auto t = MakeTransport(o);
  RunOn(io, [&]() -> asio::awaitable<void> {
    // Four responses held open at once need four connections; just returned, all four stay for the next
    // burst, which dials nothing.
    auto first = co_await Burst(*t, a.Address(), 4);
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(t->IdleCount("http://" + a.Address()), 4u);
    EXPECT_EQ(co_await Burst(*t, a.Address(), 4), first);
    // Idle past the grace, the surplus over the per-host cap is closed, the most recently used kept.
    for (kavren::testing::WaitDeadline d(std::chrono::seconds(10)); t->IdleCount() > 2 && d.Open();) {
      co_await Sleep(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(t->IdleCount("http://" + a.Address()), 2u);
    // Two more for the other host: the total cap of 3 then closes the connection idle the longest.
    (void)co_await Burst(*t, b.Address(), 2);
    EXPECT_EQ(t->IdleCount(), 4u);
    for (kavren::testing::WaitDeadline d(std::chrono::seconds(10)); t->IdleCount() > 3 && d.Open();) {
      co_await Sleep(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(t->IdleCount(), 3u);
    EXPECT_EQ(t->IdleCount("http://" + b.Address()), 2u);
    EXPECT_EQ(t->IdleCount("http://" + a.Address()), 1u);
  }());
}

TEST(ClientTransport, SustainedConcurrencyAboveTheCapDialsOnlyOnce) {
  asio::io_context io;  // outlives the transports whose connections run on it
  PyBackend be;
  auto t = MakeTransport();  // 10 idle per host
  RunOn(io, [&]() -> asio::awaitable<void> {
    // 16 requests at a time, back to back: the connections of one round serve the next.
    std::set<std::string> all;
    for (int round = 0; round < 5; ++round) {
      auto ports = co_await Burst(*t, be.Address(), 16);
      all.insert(ports.begin(), ports.end());
    }
    EXPECT_EQ(all.size(), 16u);
  }());
}

TEST(ClientTransport, IdleConnectionThatReceivesACloseOrStrayBytesLeavesThePoolByItself) {
  asio::io_context io;  // outlives the transports whose connections run on it
  for (const char* path : {"/closeafter", "/extra"}) {
    SCOPED_TRACE(path);
    PyBackend be;
    auto t = MakeTransport();
    RunOn(io, [&]() -> asio::awaitable<void> {
      (void)co_await Fetch(*t, be.Address(), path);
      // No request asks for the connection: the event loop sees the FIN or the bytes and drops it.
      for (kavren::testing::WaitDeadline d(std::chrono::seconds(10)); t->IdleCount() > 0 && d.Open();) {
        co_await Sleep(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(t->IdleCount(), 0u);
      EXPECT_EQ(co_await Fetch(*t, be.Address(), "/count"), "2");
    }());
  }
}

TEST(ClientTransport, StatusOutsideTheDefinedRangeIsAMalformedResponse) {
  asio::io_context io;  // outlives the transports whose connections run on it
  PyBackend be;
  auto t = MakeTransport();
  RunOn(io, [&]() -> asio::awaitable<void> {
    for (const char* code : {"000", "099", "600", "999"}) {
      SCOPED_TRACE(code);
      auto req = Get(be.Address(), std::string("/status?code=") + code);
      auto res = co_await t->RoundTrip(req);
      EXPECT_FALSE(res.has_value());
      EXPECT_NE(ErrText(res).find("malformed HTTP response"), std::string::npos) << ErrText(res);
    }
    for (const char* code : {"200", "599"}) {
      auto req = Get(be.Address(), std::string("/status?code=") + code);
      auto res = co_await t->RoundTrip(req);
      EXPECT_TRUE(res.has_value()) << ErrText(res);
      if (res) {
        EXPECT_EQ(res->status, std::atoi(code));
      }
    }
  }());
}

TEST(ClientTransport, IdleConnectionClosedAfterIdleTimeout) {
  asio::io_context io;  // outlives the transports whose connections run on it
  PyBackend be;
  TransportOptions o;
  o.idleConnTimeout = 100 * base::kMillisecond;
  auto t = MakeTransport(o);
  RunOn(io, [&]() -> asio::awaitable<void> {
    (void)co_await Fetch(*t, be.Address(), "/peer");
    EXPECT_EQ(t->IdleCount(), 1u);
    for (kavren::testing::WaitDeadline d(std::chrono::seconds(10)); t->IdleCount() > 0 && d.Open();) {
      co_await Sleep(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(t->IdleCount(), 0u);
  }());
}

TEST(ClientTransport, DialErrorsCarryTheirCause) {
  asio::io_context io;  // outlives the transports whose connections run on it
  uint16_t closed = kavren::testing::FreePort();
  auto t = MakeTransport();
  RunOn(io, [&]() -> asio::awaitable<void> {
    auto req = Get("127.0.0.1:" + std::to_string(closed), "/");
    auto res = co_await t->RoundTrip(req);
    EXPECT_FALSE(res.has_value());
    if (res) co_return;
    EXPECT_NE(res.error().Message().find("connection refused"), std::string::npos) << res.error().Message();
    EXPECT_NE(res.error().Message().find("dial tcp 127.0.0.1:"), std::string::npos) << res.error().Message();
    EXPECT_TRUE(res.error().Is(ErrConnRefused));
  }());
}

TEST(ClientTransport, ErrnoSentinelsAndTexts) {
  asio::io_context io;  // outlives the transports whose connections run on it
  struct Case {
    int errnum;
    const base::Error* sentinel;
    const char* text;
  };
  const Case cases[] = {
      {ECONNREFUSED, &ErrConnRefused, "connect: connection refused"},
      {ENETUNREACH, &ErrNetUnreachable, "connect: network is unreachable"},
      {EHOSTUNREACH, &ErrHostUnreachable, "connect: no route to host"},
      {ECONNRESET, &ErrConnReset, "connect: connection reset by peer"},
      {ETIMEDOUT, &ErrTimeout, "connect: connection timed out (i/o timeout)"},
  };
  for (const auto& c : cases) {
    base::Error e = FromErrorCode("connect", boost::system::error_code(c.errnum, boost::system::system_category()));
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_TRUE(e.Is(*c.sentinel)) << c.text;
    EXPECT_TRUE(e.Wrap("dial tcp 10.0.0.1:80: ").Is(*c.sentinel)) << c.text;
  }
  base::Error lookup = FromErrorCode("dial tcp: lookup x", boost::asio::error::host_not_found);
  EXPECT_EQ(lookup.Message(), "dial tcp: lookup x: no such host");
  EXPECT_TRUE(lookup.Is(ErrNoSuchHost));
  EXPECT_FALSE(FromErrorCode("read", boost::system::error_code(EPIPE, boost::system::system_category()))
                   .Is(ErrConnRefused));
}

TEST(ClientTransport, StalledBackendHitsTheResponseHeaderTimeout) {
  asio::io_context io;  // outlives the transports whose connections run on it
  PyBackend be;
  TransportOptions o;
  o.responseHeaderTimeout = 200 * base::kMillisecond;
  auto t = MakeTransport(o);
  RunOn(io, [&]() -> asio::awaitable<void> {
    auto req = Get(be.Address(), "/stall");
    auto res = co_await t->RoundTrip(req);
    EXPECT_FALSE(res.has_value());
    if (res) co_return;
    EXPECT_NE(res.error().Message().find("timeout"), std::string::npos) << res.error().Message();
    EXPECT_TRUE(IsNetTimeout(res.error()));
    EXPECT_FALSE(res.error().Is(base::ErrDeadlineExceeded));
  }());
}

TEST(ClientTransport, ContextEndsAWaitingRequest) {
  asio::io_context io;  // outlives the transports whose connections run on it
  struct Case {
    const char* name;
    bool deadline;
    const base::Error* want;
    const char* text;
  };
  const Case cases[] = {
      {"cancel", false, &base::ErrCanceled, "context canceled"},
      {"deadline", true, &base::ErrDeadlineExceeded, "context deadline exceeded"},
  };
  PyBackend be;
  auto t = MakeTransport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOn(io, [&]() -> asio::awaitable<void> {
      base::ContextPtr ctx;
      if (c.deadline) {
        ctx = base::Context::WithTimeout(base::Context::Background(), 200 * base::kMillisecond);
      } else {
        ctx = base::Context::WithCancel(base::Context::Background());
      }
      if (!c.deadline) {
        // The context is a parameter, not a capture: the lambda object is gone once co_spawn returns.
        asio::co_spawn(co_await asio::this_coro::executor, [](base::ContextPtr c) -> asio::awaitable<void> {
          co_await Sleep(std::chrono::milliseconds(200));
          c->Cancel();
        }(ctx), asio::detached);
      }
      auto req = Get(be.Address(), "/stall", ctx);
      auto res = co_await t->RoundTrip(req);
      EXPECT_FALSE(res.has_value());
      if (res) co_return;
      EXPECT_TRUE(res.error().Is(*c.want)) << res.error().Message();
      EXPECT_NE(res.error().Message().find(c.text), std::string::npos) << res.error().Message();
    }());
  }
}

TEST(ClientTransport, ContextEndsABodyReadAndACutBodyIsAnError) {
  asio::io_context io;  // outlives the transports whose connections run on it
  PyBackend be;
  auto t = MakeTransport();
  RunOn(io, [&]() -> asio::awaitable<void> {
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto req = Get(be.Address(), "/half?n=1000", ctx);
    auto res = co_await t->RoundTrip(req);
    EXPECT_TRUE(res.has_value());
    if (!res) co_return;
    std::vector<char> buf(4096);
    std::size_t got = 0;
    while (got < 1000) {
      auto n = co_await res->body->Read(buf);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) co_return;
      got += *n;
    }
    ctx->Cancel();
    auto n = co_await res->body->Read(buf);
    EXPECT_FALSE(n.has_value());
    if (!n) { EXPECT_TRUE(n.error().Is(base::ErrCanceled)) << n.error().Message(); }

    auto cut = Get(be.Address(), "/cut?n=1000");
    auto res2 = co_await t->RoundTrip(cut);
    EXPECT_TRUE(res2.has_value());
    if (!res2) co_return;
    auto all = co_await ReadAll(*res2->body, 1 << 20);
    EXPECT_FALSE(all.has_value());
    EXPECT_EQ(t->IdleCount(), 0u);
  }());
}

TEST(ClientTransport, ChunkedUploadOfUnknownLength) {
  asio::io_context io;  // outlives the transports whose connections run on it
  PyBackend be;
  auto t = MakeTransport();
  RunOn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> parts = {"alpha-", std::string(100000, 'b'), "", "-omega"};
    std::string whole;
    for (const auto& p : parts) whole += p;
    ClientRequest req = Get(be.Address(), "/echo");
    req.method = "POST";
    req.contentLength = -1;
    req.body = std::make_unique<kavren::testing::FakeBody>(parts);
    auto res = co_await t->RoundTrip(req);
    EXPECT_TRUE(res.has_value());
    if (!res) co_return;
    EXPECT_EQ(res->header.Get("X-Got-Chunked"), "1");
    EXPECT_EQ(co_await ReadBody(*res->body), whole);
    // The connection stays usable after a chunked exchange.
    EXPECT_EQ(t->IdleCount(), 1u);

    ClientRequest fixed = Get(be.Address(), "/echo");
    fixed.method = "PUT";
    fixed.contentLength = 5;
    fixed.body = StringBody("hello");
    auto res2 = co_await t->RoundTrip(fixed);
    EXPECT_TRUE(res2.has_value());
    if (!res2) co_return;
    EXPECT_EQ(res2->header.Get("X-Got-Chunked"), "0");
    EXPECT_EQ(co_await ReadBody(*res2->body), "hello");

    // A body shorter than its declared length is the caller's fault, reported as such.
    ClientRequest shortBody = Get(be.Address(), "/echo");
    shortBody.method = "PUT";
    shortBody.contentLength = 10;
    shortBody.body = StringBody("abc");
    auto res3 = co_await t->RoundTrip(shortBody);
    EXPECT_FALSE(res3.has_value());
    if (!res3) { EXPECT_NE(res3.error().Message().find("ContentLength=10 with Body length 3"), std::string::npos); }
  }());
}

long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST(ClientTransport, HundredMiBDownloadStreamsThroughAFixedBuffer) {
  asio::io_context io;  // outlives the transports whose connections run on it
  PyBackend be;
  auto t = MakeTransport();
  constexpr std::size_t kSize = 100u << 20;
  for (const char* path : {"/big", "/bigchunked"}) {
    SCOPED_TRACE(path);
    long before = MaxRssKiB();
    RunOn(io, [&]() -> asio::awaitable<void> {
      auto req = Get(be.Address(), std::string(path) + "?n=" + std::to_string(kSize));
      auto res = co_await t->RoundTrip(req);
      EXPECT_TRUE(res.has_value());
      if (!res) co_return;
      std::vector<char> buf(32 * 1024);
      std::size_t total = 0;
      for (;;) {
        auto n = co_await res->body->Read(buf);
        EXPECT_TRUE(n.has_value());
        if (!n || *n == 0) break;
        total += *n;
      }
      EXPECT_EQ(total, kSize);
    }());
    // Peak memory grows by far less than the body (buffering it would add 100 MiB).
    EXPECT_LT(MaxRssKiB() - before, 40 * 1024);
  }
}

TEST(ClientTransport, DeadKeepAliveConnectionIsNotReused) {
  asio::io_context io;  // outlives the transports whose connections run on it
  struct Case {
    const char* name;
    const char* method;
    bool body;
    bool rewindable;
    bool wantOk;
  };
  const Case cases[] = {
      {"GET without body", "GET", false, false, true},
      {"PUT with rewindable body", "PUT", true, true, true},
      // The close has arrived by the time the connection would be reused, so it is dropped from the pool
      // instead of being tried: even requests that could not be replayed go out on a fresh connection.
      {"PUT with one-shot body", "PUT", true, false, true},
      {"POST is not idempotent", "POST", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PyBackend be;
    auto t = MakeTransport();
    RunOn(io, [&]() -> asio::awaitable<void> {
      // The backend answers as keep-alive and then closes: the pooled connection is dead.
      EXPECT_EQ(co_await Fetch(*t, be.Address(), "/closeafter"), "bye");
      EXPECT_EQ(t->IdleCount(), 1u);
      co_await Sleep(std::chrono::milliseconds(50));
      ClientRequest req = Get(be.Address(), "/echo");
      req.method = c.method;
      if (c.body) {
        req.contentLength = 7;
        req.body = StringBody("payload");
        if (c.rewindable) req.getBody = [] { return base::Result<BodyPtr>(StringBody("payload")); };
      }
      auto res = co_await t->RoundTrip(req);
      EXPECT_EQ(res.has_value(), c.wantOk) << ErrText(res);
      if (res) { EXPECT_EQ(co_await ReadBody(*res->body), std::string(c.body ? "payload" : "")); }
      EXPECT_EQ(co_await Fetch(*t, be.Address(), "/count"), "2");
    }());
  }
}

// A backend connection of the dial hook: each request head written gets "ok" back, until the test marks the
// connection dead, as a backend that restarts closes its idle keep-alive connections. It cannot be watched
// while idle (like a mesh stream), so the pool cannot have noticed the close before the connection is tried.
class RestartingBackendConn final : public Stream {
 public:
  RestartingBackendConn(asio::any_io_executor ex, std::shared_ptr<bool> dead) : ex_(ex), dead_(std::move(dead)) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<char> buf) override {
    if (*dead_ || closed_ || out_.empty()) co_return base::Fail(ErrEOF);
    std::size_t n = std::min(buf.size(), out_.size());
    std::copy_n(out_.data(), n, buf.data());
    out_.erase(0, n);
    co_return n;
  }
  asio::awaitable<base::Status> WriteAll(std::string_view data) override {
    // A write to a connection the peer has just closed still succeeds: only the read finds the end.
    in_ += data;
    for (auto end = in_.find("\r\n\r\n"); end != std::string::npos; end = in_.find("\r\n\r\n")) {
      in_.erase(0, end + 4);
      if (!*dead_) out_ += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    }
    co_return base::Ok();
  }
  asio::awaitable<base::Status> CloseWrite() override { co_return base::Ok(); }
  void Close() override { closed_ = true; }
  asio::any_io_executor GetExecutor() override { return ex_; }
  std::string RemoteAddr() const override { return "192.0.2.7:80"; }
  std::string LocalAddr() const override { return "192.0.2.1:40000"; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<bool> dead_;
  std::string in_, out_;
  bool closed_ = false;
};

// Every pooled connection died at once (a graceful restart of the backend): a request that may be replayed is
// sent once more on a connection of its own, not on the next dead one; one that may not be is not replayed.
TEST(ClientTransport, ReplayAfterABackendRestartDialsAFreshConnection) {
  asio::io_context io;  // outlives the transports whose connections run on it
  struct Case {
    const char* name;
    const char* method;
    bool rewindableBody;
    bool wantOk;
    std::size_t wantDials;
  };
  const Case cases[] = {
      {"GET", "GET", false, true, 3},
      {"PUT with a rewindable body", "PUT", true, true, 3},
      {"POST is never replayed", "POST", false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<bool>> conns;  // one "dead" flag per dialled connection
    TransportOptions o;
    o.dial = [&conns](base::ContextPtr, std::string, std::string) -> asio::awaitable<base::Result<StreamPtr>> {
      conns.push_back(std::make_shared<bool>(false));
      co_return StreamPtr(std::make_unique<RestartingBackendConn>(co_await asio::this_coro::executor, conns.back()));
    };
    auto t = MakeTransport(o);
    RunOn(io, [&]() -> asio::awaitable<void> {
      // Two responses held at once: two pooled connections afterwards.
      const std::set<std::string> bodies = co_await Burst(*t, "192.0.2.7:80", 2);
      EXPECT_EQ(bodies, std::set<std::string>{"ok"});
      EXPECT_EQ(conns.size(), 2u);
      EXPECT_EQ(t->IdleCount(), 2u);
      for (auto& dead : conns) *dead = true;
      ClientRequest req = Get("192.0.2.7:80", "/");
      req.method = c.method;
      if (c.rewindableBody) {
        req.contentLength = 7;
        req.body = StringBody("payload");
        req.getBody = [] { return base::Result<BodyPtr>(StringBody("payload")); };
      }
      auto res = co_await t->RoundTrip(req);
      EXPECT_EQ(res.has_value(), c.wantOk) << ErrText(res);
      if (res) { EXPECT_EQ(co_await ReadBody(*res->body), "ok"); }
      EXPECT_EQ(conns.size(), c.wantDials);
    }());
  }
}

TEST(ClientTransport, NamesAndDialHook) {
  asio::io_context io;  // outlives the transports whose connections run on it
  PyBackend be;
  {
    // "localhost" resolves (possibly ::1 first, where nothing listens) and reaches 127.0.0.1.
    auto t = MakeTransport();
    RunOn(io, [&]() -> asio::awaitable<void> {
      auto body = co_await Fetch(*t, "localhost:" + std::to_string(be.Port()), "/peer");
      EXPECT_EQ(body.rfind("127.0.0.1:", 0), 0u) << body;
    }());
  }
  {
    // A dial hook decides where every connection goes; the Host header still names the request's address.
    TransportOptions o;
    std::vector<std::string> dialled;
    o.dial = [&](base::ContextPtr ctx, std::string host, std::string port) -> asio::awaitable<base::Result<StreamPtr>> {
      dialled.push_back(host + ":" + port);
      co_return co_await DialTCP(ctx, "127.0.0.1", std::to_string(be.Port()));
    };
    auto t = MakeTransport(o);
    RunOn(io, [&]() -> asio::awaitable<void> {
      auto body = co_await Fetch(*t, "[fd6b:6176:7265::1]:8080", "/inspect");
      EXPECT_NE(body.find("\"Host\": [\"[fd6b:6176:7265::1]:8080\"]"), std::string::npos) << body;
      EXPECT_EQ(dialled, std::vector<std::string>{"fd6b:6176:7265::1:8080"});
    }());
  }
  {
    // A hook that never connects is ended by the dial time-out, reported as a network time-out.
    TransportOptions o;
    o.dialTimeout = 100 * base::kMillisecond;
    o.dial = [](base::ContextPtr ctx, std::string, std::string) -> asio::awaitable<base::Result<StreamPtr>> {
      co_await ctx->Wait();
      co_return base::Fail(*ctx->Err());
    };
    auto t = MakeTransport(o);
    RunOn(io, [&]() -> asio::awaitable<void> {
      auto req = Get("10.0.0.1:80", "/");
      auto res = co_await t->RoundTrip(req);
      EXPECT_FALSE(res.has_value());
      if (res) co_return;
      EXPECT_EQ(res.error().Message(), "dial tcp 10.0.0.1:80: i/o timeout");
      EXPECT_TRUE(IsNetTimeout(res.error()));
    }());
  }
}

TEST(ClientTransport, TLSVerificationOptions) {
  asio::io_context io;  // outlives the transports whose connections run on it
  kavren::testing::HttpTestServer srv(MakeHandler([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string alpn = "none";
    if (r.tls) alpn = r.tls->alpn;
    (void)co_await w.Write("tls ok " + alpn);
  }));
  std::string addr = "127.0.0.1:" + std::to_string(srv.Port());
  struct Case {
    const char* name;
    std::string address;
    bool useCA;
    bool skip;
    std::string serverName;
    bool wantOk;
    const char* errText;
  };
  const Case cases[] = {
      {"trusted CA, IP", addr, true, false, "", true, ""},
      {"trusted CA, localhost", "localhost:" + std::to_string(srv.Port()), true, false, "", true, ""},
      {"system roots refuse a self-signed certificate", addr, false, false, "", false, "certificate verify failed"},
      {"skip verification", addr, false, true, "", true, ""},
      {"name mismatch", addr, true, false, "other.example", false, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions o;
    if (c.useCA) o.tls.caFile = srv.CertFile();
    o.tls.insecureSkipVerify = c.skip;
    o.tls.serverName = c.serverName;
    auto t = MakeTransport(o);
    RunOn(io, [&]() -> asio::awaitable<void> {
      ClientRequest req = Get(c.address, "/");
      req.scheme = "https";
      auto res = co_await t->RoundTrip(req);
      EXPECT_EQ(res.has_value(), c.wantOk) << ErrText(res);
      if (res) {
        EXPECT_EQ(co_await ReadBody(*res->body), "tls ok http/1.1");
        // The second request rides the same TLS connection.
        EXPECT_EQ(t->IdleCount(), 1u);
      } else {
        EXPECT_NE(res.error().Message().find(c.errText), std::string::npos) << res.error().Message();
      }
    }());
  }
}

TEST(ClientTransport, RefusesRequestsThatWouldBreakFraming) {
  asio::io_context io;  // outlives the transports whose connections run on it
  auto t = MakeTransport();
  struct Case {
    const char* name;
    std::function<void(ClientRequest&)> edit;
    const char* err;
  };
  const Case cases[] = {
      {"CR LF in a value", [](ClientRequest& r) { r.header.Set("X-A", "a\r\nX-Injected: 1"); }, "invalid header field value"},
      {"space in the target", [](ClientRequest& r) { r.target = "/a b"; }, "invalid request target"},
      {"bad method", [](ClientRequest& r) { r.method = "GE T"; }, "invalid method"},
      {"unknown scheme", [](ClientRequest& r) { r.scheme = "ftp"; }, "unsupported protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOn(io, [&]() -> asio::awaitable<void> {
      ClientRequest req = Get("127.0.0.1:9", "/");
      c.edit(req);
      auto res = co_await t->RoundTrip(req);
      EXPECT_FALSE(res.has_value());
      if (!res) { EXPECT_NE(res.error().Message().find(c.err), std::string::npos) << res.error().Message(); }
    }());
  }
}

}  // namespace
}  // namespace kavren::net::http
