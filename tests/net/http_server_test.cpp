// The HTTP server against real clients on loopback: raw bytes for framing, pipelining, hijack and time-outs;
// libcurl for HTTP/1.1 and HTTP/2 over TLS.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "base/signals.h"
#include "net/client_backend.h"
#include "net/http/reverse_proxy.h"
#include "net/http/transport.h"
#include "support/deadlines.h"
#include "support/http_test_server.h"

namespace kavren::net::http {
namespace {

using kavren::testing::HttpTestServer;
using kavren::testing::HttpTestServerOptions;
using kavren::testing::RawClient;
using kavren::testing::ProxyTo;
using namespace std::chrono_literals;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Echo of what the handler saw, plus a few paths that exercise the writer.
HandlerPtr TestHandler() {
  return MakeHandler([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/bare") {
      w.WriteHeader(204);
      co_return;
    }
    if (r.url.path == "/empty") co_return;
    if (r.url.path == "/stream") {
      (void)co_await w.Write("part1");
      (void)co_await w.Flush();
      (void)co_await w.Write("part2");
      co_return;
    }
    if (r.url.path == "/inject") {
      w.Header().Set("X-Evil", "a\r\nSet-Cookie: owned=1");
      (void)co_await w.Write("x");
      co_return;
    }
    if (r.url.path == "/headers") {
      std::string out;
      for (const auto& e : r.header.Entries()) {
        out += e.name + ":";
        for (const auto& v : e.values) out += " [" + v + "]";
        out += "\n";
      }
      (void)co_await w.Write(out);
      co_return;
    }
    if (r.url.path == "/big") {
      std::string chunk(64 * 1024, 'b');
      for (int i = 0; i < 48; ++i) {
        if (!co_await w.Write(chunk)) co_return;
      }
      co_return;
    }
    std::string body;
    if (r.body) {
      auto all = co_await ReadAll(*r.body, 64 << 20);
      body = all ? fmt::format("body={}", all->size()) : "body-error=" + all.error().Message();
    }
    std::string out = fmt::format("{} {} path={} query={} host={} remote={} {}", r.method, r.proto, r.url.path,
                                  r.url.rawQuery, r.host, r.remoteAddr, body);
    (void)co_await w.Write(out);
  });
}

std::string StatusLine(const std::string& resp) { return resp.substr(0, resp.find("\r\n")); }

TEST(HttpServer, RefusesBadFramingAndHeads) {
  HttpTestServerOptions o;
  o.tls = false;
  o.server.maxHeaderBytes = 4096;
  HttpTestServer srv(TestHandler(), o);
  struct Case {
    std::string name, request, status;
  };
  std::string big(5000, 'a');
  for (const Case& c : std::vector<Case>{
           {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
            "HTTP/1.1 400 Bad Request"},
           {"chunked then length", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
            "HTTP/1.1 400 Bad Request"},
           {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
            "HTTP/1.1 400 Bad Request"},
           {"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
            "HTTP/1.1 501 Not Implemented"},
           {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n",
            "HTTP/1.1 417 Expectation Failed"},
           {"head too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large"},
           {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
       }) {
    RawClient cl(srv.Port(), false);
    ASSERT_TRUE(cl.Write(c.request)) << c.name;
    std::string resp = cl.ReadAll();
    EXPECT_EQ(StatusLine(resp), c.status) << c.name << ": " << resp;
    EXPECT_NE(resp.find("Connection: close"), std::string::npos) << c.name;
  }
}

// RFC 9112 framing the parser lets through: each request is answered 400 and its connection closed, or,
// when the handler's answer was already on the wire before a faulty body showed, that answer is completed
// and the connection closed. "/stream" answers (flushing its head) without reading the body, "/bare" answers
// 204 without reading it, "/" reads the whole body first.
TEST(HttpServer, StrictFramingAnswersAndCloses) {
  HttpTestServerOptions o;
  o.tls = false;
  HttpTestServer srv(TestHandler(), o);
  struct Case {
    std::string name, request, status, bodyEnd;
  };
  const std::string chunked = "POST {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.0 with chunked", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", ""},
           {"HTTP/1.0 with chunked, no body", "GET /bare HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", ""},
           {"length 2^63", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\nabc",
            "HTTP/1.1 400 Bad Request", ""},
           {"length 2^64-1", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\nabc",
            "HTTP/1.1 400 Bad Request", ""},
           {"chunk size not hex, body read", fmt::format(fmt::runtime(chunked), "/") + "zz\r\nabc\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", ""},
           {"chunk without its CRLF, body read", fmt::format(fmt::runtime(chunked), "/") + "3\r\nabcX\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", ""},
           {"chunk size overflows, body unread",
            fmt::format(fmt::runtime(chunked), "/bare") + "1ffffffffffffffff\r\nabc\r\n", "HTTP/1.1 400 Bad Request", ""},
           {"bad chunk after the answer went out", fmt::format(fmt::runtime(chunked), "/stream") + "3\r\nabc\r\nzz\r\n",
            "HTTP/1.1 200 OK", "5\r\npart2\r\n0\r\n\r\n"},
       }) {
    RawClient cl(srv.Port(), false, 5000ms);
    ASSERT_TRUE(cl.Write(c.request)) << c.name;
    auto start = std::chrono::steady_clock::now();
    std::string resp = cl.ReadAll();
    // Closed by the server, not left open until the client's read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name << ": " << resp;
    EXPECT_EQ(StatusLine(resp), c.status) << c.name << ": " << resp;
    if (c.bodyEnd.empty()) {
      EXPECT_NE(resp.find("Connection: close"), std::string::npos) << c.name << ": " << resp;
    }
    EXPECT_TRUE(resp.ends_with(c.bodyEnd)) << c.name << ": " << resp;
    // One answer only: no second status line (of a request smuggled in the body) follows.
    EXPECT_EQ(resp.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << resp;
  }
}

TEST(HttpServer, PipelinedRequestsAnsweredInOrder) {
  HttpTestServerOptions o;
  o.tls = false;
  HttpTestServer srv(TestHandler(), o);
  RawClient c(srv.Port(), false);
  ASSERT_TRUE(c.Write("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                      "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                      "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                      "GET /four?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string all = c.ReadAll();
  auto p1 = all.find("path=/one"), p2 = all.find("path=/two"), p3 = all.find("path=/three"),
       p4 = all.find("path=/four query=q=1");
  ASSERT_NE(p1, std::string::npos) << all;
  ASSERT_NE(p2, std::string::npos) << all;
  ASSERT_NE(p3, std::string::npos) << all;
  ASSERT_NE(p4, std::string::npos) << all;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_LT(p3, p4);
  EXPECT_NE(all.find("POST HTTP/1.1 path=/two query= host=x remote=127.0.0.1:"), std::string::npos);
  EXPECT_NE(all.find("body=5"), std::string::npos);
  EXPECT_NE(all.find("body=3"), std::string::npos);
}

// The buffer a 900 KB head grew is given back before the next request, which is already in it.
TEST(HttpServer, LargeHeadThenPipelinedRequestOnOneConnection) {
  HttpTestServerOptions o;
  o.tls = false;
  HttpTestServer srv(TestHandler(), o);
  RawClient c(srv.Port(), false);
  ASSERT_TRUE(c.Write("GET /large HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(900 * 1024, 'h') +
                      "\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string all = c.ReadAll();
  auto large = all.find("path=/large"), small = all.find("path=/small");
  ASSERT_NE(large, std::string::npos) << all.substr(0, 300);
  ASSERT_NE(small, std::string::npos) << all.substr(0, 300);
  EXPECT_LT(large, small);
}

TEST(HttpServer, ResponseFraming) {
  HttpTestServerOptions o;
  o.tls = false;
  HttpTestServer srv(TestHandler(), o);
  struct Case {
    std::string request, mustHave, mustNotHave;
  };
  for (const Case& c : std::vector<Case>{
           {"GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Content-Length: 0\r\n", "chunked"},
           {"GET /bare HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 204 No Content", "Content-Length"},
           {"GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            "\r\n\r\n5\r\npart1\r\n5\r\npart2\r\n0\r\n\r\n", "Content-Length"},
           // HTTP/1.0 cannot take chunks: the end of the connection ends the body.
           {"GET /stream HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "chunked"},
           {"HEAD /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "HEAD HTTP"},
           // A value carrying CR LF must not start a header of its own.
           {"GET /inject HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "X-Evil: a  Set-Cookie: owned=1\r\n",
            "\r\nSet-Cookie"},
       }) {
    RawClient cl(srv.Port(), false);
    ASSERT_TRUE(cl.Write(c.request));
    std::string resp = cl.ReadAll();
    EXPECT_NE(resp.find(c.mustHave), std::string::npos) << c.request << "\n" << resp;
    EXPECT_EQ(resp.find(c.mustNotHave), std::string::npos) << c.request << "\n" << resp;
  }
}

TEST(HttpServer, HijackGetsBytesSentAfterTheHead) {
  auto h = MakeHandler([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    auto hj = HijackThrough(w);
    if (!hj) co_return;
    std::string hello = "HTTP/1.1 101 Switching Protocols\r\n\r\nbuffered=[" + hj->buffered + "]";
    if (!co_await hj->stream->WriteAll(hello)) co_return;
    char buf[256];
    auto n = co_await hj->stream->ReadSome(std::span<char>(buf, sizeof buf));
    if (!n) co_return;
    std::string echo = "later=[" + std::string(buf, *n) + "]";
    (void)co_await hj->stream->WriteAll(echo);
  });
  for (bool tls : {false, true}) {
    HttpTestServerOptions o;
    o.tls = tls;
    HttpTestServer srv(h, o);
    RawClient c(srv.Port(), tls);
    ASSERT_TRUE(c.Write("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: x\r\n\r\nPIPELINED"));
    std::string got = c.ReadUntil("]");
    EXPECT_NE(got.find("101 Switching Protocols"), std::string::npos) << got;
    // The pipelined bytes reach the hijacker either as the buffered part or through its first read.
    if (got.find("buffered=[PIPELINED]") == std::string::npos) {
      EXPECT_NE(got.find("buffered=[]"), std::string::npos) << got;
      got = c.ReadUntil("later=[PIPELINED]");
      EXPECT_NE(got.find("later=[PIPELINED]"), std::string::npos) << got;
    } else {
      ASSERT_TRUE(c.Write("MORE"));
      got = c.ReadUntil("later=[MORE]");
      EXPECT_NE(got.find("later=[MORE]"), std::string::npos) << got;
    }
    EXPECT_EQ(srv.Server().ActiveConnections(), 0u) << "hijacked connections leave the server's books";
  }
}

TEST(HttpServer, ClientGoneCancelsRequestContext) {
  std::promise<std::string> cancelled;
  auto fut = cancelled.get_future();
  std::atomic<bool> started{false};
  auto h = MakeHandler([&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    started = true;
    co_await r.ctx->Wait();
    cancelled.set_value(r.ctx->Err() ? r.ctx->Err()->Message() : "");
  });
  HttpTestServer srv(h);
  {
    RawClient c(srv.Port(), true);
    ASSERT_TRUE(c.Write("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(kavren::testing::PollUntil([&] { return started.load(); }, 10s));
  }  // the client goes away
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "context canceled");
}

TEST(HttpServer, HeadAndIdleTimeoutsCloseConnections) {
  HttpTestServerOptions o;
  o.tls = false;
  o.server.readHeaderTimeout = 300ms;
  o.server.idleTimeout = 300ms;
  HttpTestServer srv(TestHandler(), o);
  {
    // Silent client: closed by the head time-out of the first request.
    RawClient c(srv.Port(), false, 10s);
    EXPECT_EQ(c.ReadAll(), "");
  }
  {
    // A head dripped byte by byte within the time-out of each byte is still cut: its clock starts at byte one.
    RawClient c(srv.Port(), false, 10s);
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: 0123456789\r\n";
    bool cut = false;
    for (std::size_t i = 0; i < head.size() && !cut; ++i) {
      cut = !c.Write(head.substr(i, 1));
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(c.ReadAll().find("200 OK"), std::string::npos);
  }
  {
    // Keep-alive: one request served, then the idle connection is closed.
    RawClient c(srv.Port(), false, 10s);
    ASSERT_TRUE(c.Write("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string all = c.ReadAll();
    EXPECT_NE(all.find("path=/a"), std::string::npos) << all;
  }
  // The client saw the close; the connection's task leaves the books right after.
  kavren::testing::PollUntil([&] { return srv.Server().ActiveConnections() == 0; }, 10s);
  EXPECT_EQ(srv.Server().ActiveConnections(), 0u);
}

TEST(HttpServer, ShutdownWaitsForSlowRequestNotForHijacked) {
  std::atomic<int> hijacked{0};
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/slow") {
      co_await Sleep(500ms);
      (void)co_await w.Write("slow done");
      co_return;
    }
    auto hj = HijackThrough(w);
    if (!hj) co_return;
    ++hijacked;
    (void)co_await hj->stream->WriteAll("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    char buf[64];
    while (co_await hj->stream->ReadSome(std::span<char>(buf, sizeof buf))) {
    }
  });
  HttpTestServer srv(h);
  RawClient ws(srv.Port(), true, 10s);
  ASSERT_TRUE(ws.Write("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n"));
  ws.ReadUntil("101");
  ASSERT_EQ(hijacked.load(), 1);
  RawClient idle(srv.Port(), true, 10s);
  RawClient slow(srv.Port(), true, 10s);
  ASSERT_TRUE(slow.Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  base::Status st = srv.Shutdown(10s);
  EXPECT_TRUE(st) << st.error().Message();
  std::string resp = slow.ReadAll();
  EXPECT_NE(resp.find("slow done"), std::string::npos) << resp;
  EXPECT_NE(resp.find("Connection: close"), std::string::npos) << resp;
  EXPECT_EQ(idle.ReadAll(), "") << "idle keep-alive connections are closed";
  // The hijacked connection is still ours to use.
  EXPECT_TRUE(ws.Write("still here"));
  ASSERT_EQ(srv.ServeDone().wait_for(kavren::testing::Scaled(10s)), std::future_status::ready);
  auto served = srv.ServeDone().get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrServerClosed));
}

TEST(HttpServer, ShutdownReportsDeadline) {
  auto h = MakeHandler([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await Sleep(2000ms);
    (void)co_await w.Write("late");
  });
  HttpTestServer srv(h);
  RawClient slow(srv.Port(), true, 10s);
  ASSERT_TRUE(slow.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  base::Status st = srv.Shutdown(200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
}

TEST(HttpServer, HandlerExceptionGets500) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/late") (void)co_await w.Flush();
    if (r.url.path == "/abort") throw AbortHandler();
    throw std::runtime_error("boom");
  });
  HttpTestServerOptions o;
  o.tls = false;
  HttpTestServer srv(h, o);
  {
    RawClient c(srv.Port(), false);
    ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 500 Internal Server Error");
  }
  {
    // After the head went out the only honest signal left is a cut connection (no final chunk).
    RawClient c(srv.Port(), false);
    ASSERT_TRUE(c.Write("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string resp = c.ReadAll();
    EXPECT_EQ(StatusLine(resp), "HTTP/1.1 200 OK");
    EXPECT_EQ(resp.find("0\r\n\r\n"), std::string::npos);
  }
  {
    RawClient c(srv.Port(), false);
    ASSERT_TRUE(c.Write("GET /abort HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.ReadAll(), "");
  }
  EXPECT_NE(srv.Log().find("http_handler_error: boom"), std::string::npos) << srv.Log();
}

TEST(HttpServer, HeaderFloodRefusedWhileTheWorkerServesOthers) {
  HttpTestServerOptions o;
  o.tls = false;
  o.workers = 1;  // both connections on one worker: a head that takes long to take in holds the other one up
  HttpTestServer srv(TestHandler(), o);
  std::string flood = "GET /flood HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 60000; ++i) flood += fmt::format("X{:05}: v\r\n", i);
  flood += "\r\n";
  ASSERT_LT(flood.size(), o.server.maxHeaderBytes) << "the byte limit alone must not refuse it";
  RawClient flooder(srv.Port(), false, 20s);
  ASSERT_TRUE(flooder.Write(flood));
  std::this_thread::sleep_for(300ms);  // the worker has the whole head by now: the other one comes after it
  RawClient other(srv.Port(), false, 10s);
  ASSERT_TRUE(other.Write("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string otherResp = other.ReadAll();
  EXPECT_NE(otherResp.find("path=/other"), std::string::npos) << otherResp;
  std::string resp = flooder.ReadAll();
  EXPECT_EQ(StatusLine(resp), "HTTP/1.1 431 Request Header Fields Too Large") << resp.substr(0, 200);
  EXPECT_NE(resp.find("Connection: close"), std::string::npos);
}

// What the handlers of LengthHandler saw from the Write that went past the declared length.
struct WriteErrors {
  std::mutex mu;
  std::map<std::string, std::string> byPath;
  std::string Of(const std::string& path) {
    std::lock_guard lock(mu);
    return byPath[path];
  }
};

// Handlers that declare a Content-Length and then write more (or less) than it.
HandlerPtr LengthHandler(std::shared_ptr<WriteErrors> errs) {
  return MakeHandler([errs](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const std::string path = r.url.path;
    auto note = [&](const base::Status& st) {
      if (st) return;
      std::lock_guard lock(errs->mu);
      errs->byPath[path] = st.error().Message();
    };
    if (path == "/next") {
      (void)co_await w.Write("next");
      co_return;
    }
    if (path == "/over/big") {
      w.Header().Set("Content-Length", "40000");
      std::string a(32768, 'a'), b(32768, 'b');
      note(co_await w.Write(a));
      note(co_await w.Write(b));
      co_return;
    }
    w.Header().Set("Content-Length", path == "/short" ? "10" : "5");
    if (path == "/over/one") {
      note(co_await w.Write("helloEXTRA"));
    } else if (path == "/over/two") {
      note(co_await w.Write("hello"));
      note(co_await w.Write("EXTRA"));
    } else if (path == "/over/flushed") {
      note(co_await w.Write("hel"));
      note(co_await w.Flush());
      note(co_await w.Write("loEXTRA"));
    } else if (path == "/short") {
      note(co_await w.Write("hello"));
    }
  });
}

TEST(HttpServer, BodyPastDeclaredLengthEndsTheConnection) {
  HttpTestServerOptions o;
  o.tls = false;
  auto errs = std::make_shared<WriteErrors>();
  HttpTestServer srv(LengthHandler(errs), o);
  struct Case {
    std::string path, body;
  };
  for (const Case& c : std::vector<Case>{
           {"/over/one", "hello"},
           {"/over/two", "hello"},
           {"/over/flushed", "hello"},
           {"/over/big", std::string(32768, 'a') + std::string(40000 - 32768, 'b')},
       }) {
    RawClient cl(srv.Port(), false);
    // The second request must not be answered on this connection: its answer would follow stray bytes.
    ASSERT_TRUE(cl.Write("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string resp = cl.ReadAll();
    EXPECT_EQ(StatusLine(resp), "HTTP/1.1 200 OK") << c.path;
    auto headEnd = resp.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << c.path << ": " << resp;
    EXPECT_NE(resp.find(fmt::format("Content-Length: {}\r\n", c.body.size())), std::string::npos) << c.path;
    std::string body = resp.substr(headEnd + 4);
    EXPECT_EQ(body.size(), c.body.size()) << c.path << ": " << body.substr(0, 100);
    EXPECT_TRUE(body == c.body) << c.path << ": " << body.substr(0, 100);
    EXPECT_NE(errs->Of(c.path).find("wrote more than the declared Content-Length"), std::string::npos) << c.path;
  }
  {
    // HEAD sends no body: the connection stays usable.
    RawClient cl(srv.Port(), false);
    ASSERT_TRUE(cl.Write("HEAD /over/one HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string resp = cl.ReadAll();
    EXPECT_EQ(StatusLine(resp), "HTTP/1.1 200 OK");
    EXPECT_NE(resp.find("Content-Length: 5\r\n"), std::string::npos) << resp;
    EXPECT_EQ(resp.find("hello"), std::string::npos) << resp;
    EXPECT_TRUE(resp.ends_with("\r\n\r\nnext")) << resp;
  }
}

// ---- stalled readers ----

constexpr auto kTestStall = 1000ms;  // the stalled-write period of these tests
// For the tests with a reader that is slow but moving: progress shows only when the kernel takes more bytes,
// after a good part of its send buffer drained, which on a loaded machine can take longer than a second.
constexpr auto kMovingStall = 4000ms;

// What the stalled-reader handler saw: proxied requests still in flight, and how direct writes ended.
struct StallProbe {
  std::atomic<int> proxying{0};
  std::mutex mu;
  std::vector<std::string> ends;  // per "/flood" request: "done", "stalled" or the error text

  void End(std::string e) {
    std::lock_guard lock(mu);
    ends.push_back(std::move(e));
  }
  std::vector<std::string> Ends() {
    std::lock_guard lock(mu);
    return ends;
  }
};

// "/flood?n=N" writes N bytes (with their length) in 64 KiB writes, each flushed as the proxy does; any other
// path goes through the reverse proxy to the backend.
HandlerPtr StallHandler(std::shared_ptr<StallProbe> probe, std::shared_ptr<ReverseProxy> proxy) {
  return MakeHandler([probe, proxy](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/flood") {
      auto pos = r.url.rawQuery.find("n=");
      std::size_t n = pos == std::string::npos ? 0 : std::stoull(r.url.rawQuery.substr(pos + 2));
      w.Header().Set("Content-Length", std::to_string(n));
      std::string chunk(64 * 1024, 'f');
      for (std::size_t sent = 0; sent < n; sent += chunk.size()) {
        std::string_view part = std::string_view(chunk).substr(0, std::min(chunk.size(), n - sent));
        base::Status st = co_await w.Write(part);
        if (st) st = co_await w.Flush();
        if (!st) {
          probe->End(st.error().Is(ErrWriteStalled) ? "stalled" : st.error().Message());
          co_return;
        }
      }
      probe->End("done");
      co_return;
    }
    struct InFlight {
      std::atomic<int>& n;
      ~InFlight() { --n; }
    };
    ++probe->proxying;
    InFlight guard{probe->proxying};
    co_await proxy->ServeHTTP(w, r);
  });
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

constexpr std::string_view kEndless = "1073741824";  // far more than every buffer on the way holds

TEST(HttpServer, StalledReaderEndsTheConnectionAndFreesTheBackend) {
  kavren::testing::PyBackend be;
  auto probe = std::make_shared<StallProbe>();
  HttpTestServerOptions o;
  o.tls = false;
  o.server.writeStallTimeout = kTestStall;
  HttpTestServer srv(StallHandler(probe, ProxyTo(be.Address())), o);
  // Neither client reads a byte of its answer.
  RawClient proxied(srv.Port(), false), direct(srv.Port(), false);
  ASSERT_TRUE(proxied.Write(fmt::format("GET /big?n={} HTTP/1.1\r\nHost: x\r\n\r\n", kEndless)));
  ASSERT_TRUE(direct.Write(fmt::format("GET /flood?n={} HTTP/1.1\r\nHost: x\r\n\r\n", kEndless)));
  ASSERT_TRUE(WaitFor([&] { return probe->proxying == 1; }, 5s));
  EXPECT_TRUE(WaitFor([&] { return probe->proxying == 0 && probe->Ends().size() == 1; }, kTestStall + 8s))
      << "proxied requests still in flight: " << probe->proxying;
  EXPECT_EQ(probe->Ends(), std::vector<std::string>{"stalled"});
  EXPECT_TRUE(WaitFor([&] { return srv.Server().ActiveConnections() == 0; }, 5s));
}

TEST(HttpServer, SlowReaderIsNeverCut) {
  auto probe = std::make_shared<StallProbe>();
  HttpTestServerOptions o;
  o.tls = false;
  o.server.writeStallTimeout = kMovingStall;
  HttpTestServer srv(StallHandler(probe, nullptr), o);
  RawClient cl(srv.Port(), false);
  const std::size_t n = 24 << 20;
  ASSERT_TRUE(cl.Write(fmt::format("GET /flood?n={} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", n)));
  // Pauses between reads, each far below the stalled-write period, stretch the transfer over several.
  std::string head;
  std::size_t got = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string s = cl.ReadSome();
    if (s.empty()) break;
    if (head.find("\r\n\r\n") == std::string::npos) {
      head += s;
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) got = head.size() - end - 4;
    } else {
      got += s.size();
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(got, n);
  EXPECT_EQ(probe->Ends(), std::vector<std::string>{"done"});
}

// An HTTP/2 client that gives no stream flow-control credit back, except for the streams it is told to read.
class H2Client {
 public:
  H2Client(uint16_t port, uint32_t window) : raw_(port, true, 200ms, "h2") {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* ud) {
          static_cast<H2Client*>(ud)->closed_[id] = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen, const uint8_t* value,
                size_t vlen, uint8_t flags, void* ud) {
          static_cast<H2Client*>(ud)->flags_[{f->hd.stream_id, std::string(reinterpret_cast<const char*>(name), nlen)}] =
              flags;
          if (std::string_view(reinterpret_cast<const char*>(name), nlen) == ":status") {
            static_cast<H2Client*>(ud)->status_[f->hd.stream_id] =
                std::stoi(std::string(reinterpret_cast<const char*>(value), vlen));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
          auto* self = static_cast<H2Client*>(ud);
          self->received_[id] += len;
          self->bodies_[id].append(reinterpret_cast<const char*>(data), len);
          // The connection's window is given back for every stream, so that only the unread streams' own
          // windows stay closed.
          nghttp2_session_consume_connection(s, len);
          if (self->reading_.contains(id)) nghttp2_session_consume_stream(s, id, len);
          return 0;
        });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&s_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, &iv, 1);
  }
  ~H2Client() { nghttp2_session_del(s_); }

  static nghttp2_nv Nv(std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }
  int32_t Get(std::string path, bool read) {
    nghttp2_nv nva[] = {Nv(":method", "GET"), Nv(":scheme", "https"), Nv(":authority", "localhost"),
                        Nv(":path", path)};
    int32_t id = nghttp2_submit_request(s_, nullptr, nva, 4, nullptr, nullptr);
    if (read) reading_.insert(id);
    return id;
  }
  // A POST whose body sends `prefix` and then never goes on nor ends.
  int32_t PostForever(std::string path, std::string prefix) {
    nghttp2_nv nva[] = {Nv(":method", "POST"), Nv(":scheme", "https"), Nv(":authority", "localhost"),
                        Nv(":path", path)};
    auto src = std::make_unique<std::string>(std::move(prefix));
    nghttp2_data_provider prd;
    prd.source.ptr = src.get();
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t*, nghttp2_data_source* ds,
                           void*) -> ssize_t {
      auto* left = static_cast<std::string*>(ds->ptr);
      if (left->empty()) return NGHTTP2_ERR_DEFERRED;
      std::size_t n = std::min(len, left->size());
      std::memcpy(buf, left->data(), n);
      left->erase(0, n);
      return static_cast<ssize_t>(n);
    };
    int32_t id = nghttp2_submit_request(s_, nullptr, nva, 4, &prd, nullptr);
    uploads_.push_back(std::move(src));
    return id;
  }
  void Reset(int32_t id) { nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  // Starts reading a stream that was not read: gives back the window its received bytes took.
  void Read(int32_t id) {
    if (!reading_.insert(id).second) return;
    nghttp2_session_consume_stream(s_, id, Received(id));
  }
  // Exchanges frames until done() or the limit; slow: pause after each read.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(s_, &data);
        if (n <= 0) break;
        if (!raw_.Write(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
          return false;
        }
      }
      if (done()) return true;
      std::string in = raw_.ReadSome();
      if (!in.empty() &&
          nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(in.data()), in.size()) < 0) {
        return false;
      }
      if (pause > 0ms) std::this_thread::sleep_for(pause);
    }
    return done();
  }
  bool Closed(int32_t id) const { return closed_.contains(id); }
  uint32_t Code(int32_t id) const { return closed_.at(id); }
  int Status(int32_t id) const { return status_.contains(id) ? status_.at(id) : 0; }
  std::size_t Received(int32_t id) const { return received_.contains(id) ? received_.at(id) : 0; }
  std::string Body(int32_t id) const { return bodies_.contains(id) ? bodies_.at(id) : ""; }
  // The HPACK flags a response field of the stream came with; -1 when it did not come.
  int Flags(int32_t id, const std::string& name) const {
    auto it = flags_.find({id, name});
    return it == flags_.end() ? -1 : it->second;
  }

 private:
  RawClient raw_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, uint32_t> closed_;
  std::map<int32_t, int> status_;
  std::map<int32_t, std::size_t> received_;
  std::map<int32_t, std::string> bodies_;
  std::map<std::pair<int32_t, std::string>, uint8_t> flags_;
  std::set<int32_t> reading_;
  std::vector<std::unique_ptr<std::string>> uploads_;
};

TEST(HttpServer2, StreamsOfAClosedWindowAreResetAndFreeTheBackend) {
  kavren::testing::PyBackend be;
  auto probe = std::make_shared<StallProbe>();
  HttpTestServerOptions o;
  o.server.writeStallTimeout = kMovingStall;
  HttpTestServer srv(StallHandler(probe, ProxyTo(be.Address())), o);
  H2Client c(srv.Port(), 16384);
  std::vector<int32_t> stalled;
  for (int i = 0; i < 6; ++i) stalled.push_back(c.Get(fmt::format("/big?n={}", kEndless), false));
  stalled.push_back(c.Get(fmt::format("/flood?n={}", kEndless), false));
  // Read slowly, but read: its window keeps opening, so it is never cut.
  const std::size_t movingSize = 6 << 20;
  int32_t moving = c.Get(fmt::format("/flood?n={}", movingSize), true);
  auto allClosed = [&] {
    for (int32_t id : stalled) {
      if (!c.Closed(id)) return false;
    }
    return c.Closed(moving);
  };
  ASSERT_TRUE(c.Pump(allClosed, kMovingStall + 20s, 2ms));
  for (int32_t id : stalled) {
    EXPECT_EQ(c.Code(id), static_cast<uint32_t>(NGHTTP2_CANCEL)) << "stream " << id;
    EXPECT_EQ(c.Status(id), 200) << "stream " << id;
  }
  EXPECT_EQ(c.Code(moving), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(c.Received(moving), movingSize);
  EXPECT_TRUE(WaitFor([&] { return probe->proxying == 0 && probe->Ends().size() == 2; }, 5s))
      << "proxied requests still in flight: " << probe->proxying;
  auto ends = probe->Ends();
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"done", "stalled"}));
  // Only the streams went: the connection serves on.
  int32_t after = c.Get("/flood?n=10", true);
  ASSERT_TRUE(c.Pump([&] { return c.Closed(after); }, 5s, 0ms));
  EXPECT_EQ(c.Status(after), 200);
  EXPECT_EQ(c.Received(after), 10u);
}

// Byte i of a "/pattern" body: no run of it repeats at a short distance, so a byte out of place shows.
char PatternByte(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 251) % 26); }
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = PatternByte(i);
  return s;
}

// "/pattern?n=N" writes N pattern bytes in writes of uneven sizes, some flushed; "/endless" writes until a
// write fails; "/upload" reads the body until it ends or fails. Each records how it ended; `started` counts
// the handlers past their first write or read.
HandlerPtr LifetimeHandler(std::shared_ptr<StallProbe> probe, std::shared_ptr<std::atomic<int>> started) {
  return MakeHandler([probe, started](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/upload") {
      char buf[4096];
      std::size_t got = 0;
      for (bool first = true;; first = false) {
        auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
        if (first) ++*started;
        if (!n) {
          probe->End("read: " + n.error().Message());
          co_return;
        }
        if (*n == 0) break;
        got += *n;
      }
      probe->End(fmt::format("eof {}", got));
      co_return;
    }
    if (r.url.path == "/endless") {
      std::string chunk(16384, 'e');
      for (bool first = true;; first = false) {
        base::Status st = co_await w.Write(chunk);
        if (st) st = co_await w.Flush();
        if (first) ++*started;
        if (!st) {
          probe->End("write: " + st.error().Message());
          co_return;
        }
      }
    }
    auto pos = r.url.rawQuery.find("n=");
    const std::size_t n = pos == std::string::npos ? 0 : std::stoull(r.url.rawQuery.substr(pos + 2));
    const std::string body = Pattern(n);
    constexpr std::size_t kSizes[] = {1, 7, 1000, 16384, 70000, 3, 16385, 65536};
    std::size_t at = 0;
    for (std::size_t k = 0; at < n; ++k) {
      const std::size_t len = std::min(kSizes[k % std::size(kSizes)], n - at);
      base::Status st = co_await w.Write(std::string_view(body).substr(at, len));
      if (st && k % 3 == 0) st = co_await w.Flush();
      if (!st) {
        probe->End("write: " + st.error().Message());
        co_return;
      }
      at += len;
    }
    probe->End("done");
  });
}

// DATA leaves from the stream's queue without a copy by nghttp2: bytes reserved for a frame in one window
// and sent in the next must come out whole and in order, whatever the windows cut.
TEST(HttpServer2, QueuedDataSurvivesWindowEdges) {
  auto probe = std::make_shared<StallProbe>();
  HttpTestServer srv(LifetimeHandler(probe, std::make_shared<std::atomic<int>>(0)));
  // A window far smaller than one frame and than the writes: every DATA frame is cut by it.
  H2Client c(srv.Port(), 1000);
  const std::size_t sizes[] = {300000, 5000, 1};
  std::vector<int32_t> read;
  for (std::size_t n : sizes) read.push_back(c.Get(fmt::format("/pattern?n={}", n), true));
  // Not read at first: its window stays shut with its queue full, until it is read after the others.
  const std::size_t heldSize = 200000;
  int32_t held = c.Get(fmt::format("/pattern?n={}", heldSize), false);
  auto done = [&] {
    return std::all_of(read.begin(), read.end(), [&](int32_t id) { return c.Closed(id); });
  };
  ASSERT_TRUE(c.Pump(done, 30s, 0ms));
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(c.Status(read[i]), 200);
    EXPECT_EQ(c.Code(read[i]), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_TRUE(c.Body(read[i]) == Pattern(sizes[i])) << "stream " << read[i] << ": " << c.Received(read[i]);
  }
  EXPECT_FALSE(c.Closed(held));
  EXPECT_LE(c.Received(held), 1000u);
  c.Read(held);
  ASSERT_TRUE(c.Pump([&] { return c.Closed(held); }, 30s, 0ms));
  EXPECT_EQ(c.Code(held), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(c.Body(held) == Pattern(heldSize)) << c.Received(held);
  EXPECT_TRUE(WaitFor([&] { return probe->Ends().size() == 4; }, 5s));
  EXPECT_EQ(probe->Ends(), std::vector<std::string>(4, "done"));
}

// A client that resets a stream while its request body is still coming, or while the response waits for a
// window, ends that handler's read or write with an error; the connection serves on.
TEST(HttpServer2, ResetDuringBodiesEndsTheHandlers) {
  auto probe = std::make_shared<StallProbe>();
  auto started = std::make_shared<std::atomic<int>>(0);
  HttpTestServer srv(LifetimeHandler(probe, started));
  H2Client c(srv.Port(), 16384);
  int32_t upload = c.PostForever("/upload", std::string(3000, 'u'));
  // Never read: its response fills the stream window and the rest waits queued.
  int32_t download = c.Get("/endless", false);
  ASSERT_TRUE(c.Pump([&] { return *started == 2 && c.Received(download) == 16384; }, 10s, 0ms));
  c.Reset(upload);
  c.Reset(download);
  ASSERT_TRUE(c.Pump([&] { return probe->Ends().size() == 2; }, 10s, 0ms));
  auto ends = probe->Ends();
  std::sort(ends.begin(), ends.end());
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_NE(ends[0].find("read: http2: stream closed"), std::string::npos) << ends[0];
  EXPECT_NE(ends[1].find("write: http2: stream closed"), std::string::npos) << ends[1];
  int32_t after = c.Get("/pattern?n=20000", true);
  ASSERT_TRUE(c.Pump([&] { return c.Closed(after); }, 10s, 0ms));
  EXPECT_EQ(c.Status(after), 200);
  EXPECT_TRUE(c.Body(after) == Pattern(20000));
}

// The client goes away while handlers write (one with DATA queued behind a shut window): each write fails,
// and the connection with its streams is let go.
TEST(HttpServer2, ConnectionLostWhileHandlersWrite) {
  auto probe = std::make_shared<StallProbe>();
  auto started = std::make_shared<std::atomic<int>>(0);
  HttpTestServer srv(LifetimeHandler(probe, started));
  {
    H2Client c(srv.Port(), 16384);
    int32_t shut = c.Get("/endless", false);
    c.Get("/endless", true);
    c.Get("/endless", true);
    ASSERT_TRUE(c.Pump([&] { return *started == 3 && c.Received(shut) == 16384; }, 10s, 0ms));
  }
  EXPECT_TRUE(WaitFor([&] { return probe->Ends().size() == 3; }, 10s)) << probe->Ends().size();
  for (const auto& e : probe->Ends()) EXPECT_TRUE(e.starts_with("write: ")) << e;
  EXPECT_TRUE(WaitFor([&] { return srv.Server().ActiveConnections() == 0; }, 5s));
}

// ---- libcurl over TLS ----

struct CurlResult {
  long status = 0;
  long version = 0;
  std::string body;
  std::string headers;
  std::string error;  // curl's message when the transfer failed
};

std::size_t Collect(char* p, std::size_t s, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

CurlResult Fetch(const HttpTestServer& srv, const std::string& path, bool h2, const std::string& post = {},
                 const std::vector<std::string>& headers = {}) {
  CurlResult r;
  CURL* c = curl_easy_init();
  std::string url = fmt::format("https://localhost:{}{}", srv.Port(), path);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, srv.CertFile().c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  if (hl) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  if (!post.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size()));
  }
  if (CURLcode rc = curl_easy_perform(c); rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.version);
  } else {
    r.error = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
  }
  if (hl) curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

class ProtocolTest : public ::testing::TestWithParam<bool> {};

TEST_P(ProtocolTest, RequestsBodiesAndLargeResponses) {
  bool h2 = GetParam();
  HttpTestServer srv(TestHandler());
  auto get = Fetch(srv, "/p%20q?x=1", h2);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  std::string proto = h2 ? "HTTP/2.0" : "HTTP/1.1";
  EXPECT_NE(get.body.find("GET " + proto + " path=/p q query=x=1 host=localhost:"), std::string::npos) << get.body;
  EXPECT_NE(get.body.find("remote=127.0.0.1:"), std::string::npos);

  std::string payload(3 << 20, 'p');
  auto post = Fetch(srv, "/up", h2, payload, {"Expect: 100-continue"});
  EXPECT_EQ(post.status, 200);
  EXPECT_NE(post.body.find("body=3145728"), std::string::npos) << post.body;

  auto big = Fetch(srv, "/big", h2);
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 48u * 64 * 1024);

  auto bare = Fetch(srv, "/bare", h2);
  EXPECT_EQ(bare.status, 204);
  auto empty = Fetch(srv, "/empty", h2);
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.headers.find(h2 ? "content-length: 0" : "Content-Length: 0"), std::string::npos) << empty.headers;
}

TEST_P(ProtocolTest, HeaderFieldCountIsCapped) {
  bool h2 = GetParam();
  HttpTestServer srv(TestHandler());
  // Every field line counts, Host included on HTTP/1.1 and each cookie crumb on HTTP/2 (curl sends each
  // Cookie line as one); "Accept:" keeps curl from adding a field of its own.
  const std::size_t own = h2 ? 0 : 1;
  for (std::string_view name : {"X-F", "Cookie"}) {
    for (std::size_t total : {kMaxHeaderFields, kMaxHeaderFields + 1}) {
      std::vector<std::string> headers{"Accept:"};
      for (std::size_t i = own; i < total; ++i) headers.push_back(fmt::format("{}: f{}=v", name, i));
      auto r = Fetch(srv, "/fields", h2, {}, headers);
      EXPECT_EQ(r.status, total <= kMaxHeaderFields ? 200 : 431) << name << " x" << total << ": " << r.error;
    }
  }
}

// The record each server writer keeps, as the handler left it, by path.
struct Records {
  std::mutex mu;
  std::map<std::string, ResponseRecord> byPath;
  std::optional<ResponseRecord> Of(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = byPath.find(path);
    if (it == byPath.end()) return std::nullopt;
    return it->second;
  }
};

HandlerPtr RecordHandler(std::shared_ptr<Records> recs) {
  return MakeHandler([recs](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const std::string path = r.url.path;
    if (path == "/1xx") {
      w.WriteHeader(103);
      w.WriteHeader(201);
      (void)co_await w.Write("abc");
    } else if (path == "/implicit") {
      (void)co_await w.Write("abcd");
      w.WriteHeader(500);  // too late
    } else if (path == "/flush") {
      (void)co_await w.Flush();
      w.WriteHeader(404);  // too late
    } else if (path == "/over") {
      w.Header().Set("Content-Length", "5");
      (void)co_await w.Write("hello");
      (void)co_await w.Write("EXTRA");  // fails: past the declared length
    } else if (path == "/abort") {
      (void)co_await w.Write("part");
      (void)co_await w.Flush();
      w.Abort();
      (void)co_await w.Write("rest");  // fails: the response is cut
    } else if (path == "/hijack") {
      auto h = HijackThrough(w);
      if (h) {
        (void)co_await h->stream->WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        h->stream->Close();
      }
    }
    std::lock_guard lock(recs->mu);
    recs->byPath[path] = w.Record();
  });
}

TEST_P(ProtocolTest, WriterKeepsTheRecordOfTheResponse) {
  const bool h2 = GetParam();
  auto recs = std::make_shared<Records>();
  HttpTestServer srv(RecordHandler(recs));
  struct Want {
    std::string path;
    long clientStatus;  // 0: the transfer is cut
    int status;
    int64_t bodyBytes;
    bool headWritten, hijacked, aborted;
  };
  const std::vector<Want> cases = {
      {"/1xx", 201, 201, 3, true, false, false},
      {"/implicit", 200, 0, 4, true, false, false},
      {"/flush", 200, 0, 0, true, false, false},
      // HTTP/2 resets the stream; HTTP/1.1 ends the body at the length and closes.
      {"/over", h2 ? 0 : 200, 0, 5, true, false, h2},
      {"/abort", 0, 0, 4, true, false, true},
      {"/hijack", 200, 0, 0, false, !h2, false},  // HTTP/2 streams cannot be taken over: an empty 200
  };
  for (const Want& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = Fetch(srv, c.path, h2);
    EXPECT_EQ(res.status, c.clientStatus) << res.error;
    std::optional<ResponseRecord> rec;
    ASSERT_TRUE(WaitFor([&] { return (rec = recs->Of(c.path)).has_value(); }, 5s));
    EXPECT_EQ(rec->status, c.status);
    EXPECT_EQ(rec->Status(), c.status == 0 ? 200 : c.status);
    EXPECT_EQ(rec->headWritten, c.headWritten);
    EXPECT_EQ(rec->bodyBytes, c.bodyBytes);
    EXPECT_EQ(rec->hijacked, c.hijacked);
    EXPECT_EQ(rec->aborted, c.aborted);
  }
}

TEST(HttpServer2, CookieCrumbsJoinedWhereTheFirstStood) {
  HttpTestServer srv(TestHandler());
  auto r = Fetch(srv, "/headers", true, {}, {"Accept:", "Cookie: a=1", "X-Mid: m", "Cookie: b=2", "Cookie: c=3"});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "Cookie: [a=1; b=2; c=3]\nX-Mid: [m]\n");
}

// One HTTP/2 frame as it goes on the wire (RFC 9113 section 4.1).
std::string Frame(uint8_t type, uint8_t flags, uint32_t id, std::string_view payload) {
  std::string f;
  const auto len = static_cast<uint32_t>(payload.size());
  f += {static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len)};
  f += {static_cast<char>(type), static_cast<char>(flags)};
  f += {static_cast<char>(id >> 24), static_cast<char>(id >> 16), static_cast<char>(id >> 8), static_cast<char>(id)};
  f += payload;
  return f;
}

struct RawFrame {
  uint8_t type;
  uint32_t id;
  std::string payload;
};

std::vector<RawFrame> Frames(std::string_view in) {
  std::vector<RawFrame> out;
  while (in.size() >= 9) {
    auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(in[i])); };
    const std::size_t len = b(0) << 16 | b(1) << 8 | b(2);
    if (in.size() < 9 + len) break;
    out.push_back({static_cast<uint8_t>(b(3)), (b(5) << 24 | b(6) << 16 | b(7) << 8 | b(8)) & 0x7fffffff,
                   std::string(in.substr(9, len))});
    in.remove_prefix(9 + len);
  }
  return out;
}

// A header block (HEADERS then CONTINUATION frames) that adds a 4,000-byte field to the HPACK table and then
// refers to it with one byte per field: each byte on the wire is 4 KB of header list. Up to its limit plus
// a frame the node takes it, a head that ends is answered 431 and the connection serves on; past that the
// connection ends at once with GOAWAY ENHANCE_YOUR_CALM, instead of waiting for the block's end while it
// decodes what keeps coming (nghttp2 alone lets 8 such CONTINUATION frames in, 500 MB of list, and then
// closed without a GOAWAY).
TEST(HttpServer2, HeaderBlockFarPastTheLimitEndsTheConnection) {
  HttpTestServer srv(TestHandler());
  const std::size_t limit = ServerOptions{}.maxHeaderBytes;
  // :method GET, :scheme https, :path /, then :authority and x-big literal with indexing (RFC 7541 6.2.1).
  std::string head = "\x82\x87\x84\x41\x09localhost";
  head += "\x40\x05x-big\x7f\xa1\x1e";  // a 4000-byte value: 127 + 3873 in the 7-bit prefix integer
  head += std::string(4000, 'b');
  const std::size_t perRef = 5 + 4000 + 32;
  for (bool ends : {true, false}) {
    RawClient c(srv.Port(), true, 3s, "h2");
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "");
    if (ends) {
      // Past the limit by a few fields: one 431 on the stream.
      out += Frame(1, 0x1 | 0x4, 1, head + std::string(limit / perRef + 4, '\xbe'));
      out += Frame(1, 0x1 | 0x4, 3, "\x82\x87\x84\xbf");  // the next request serves (:authority at 63 now)
    } else {
      out += Frame(1, 0x1, 1, head);
      out += Frame(9, 0, 1, std::string(16384, '\xbe'));  // 66 MB of list, and no end to the block
    }
    ASSERT_TRUE(c.Write(out));
    const std::string in = ends ? c.ReadUntil("path=/ query=") : c.ReadAll();
    std::map<uint32_t, std::string> data;
    std::optional<RawFrame> goaway;
    for (auto& f : Frames(in)) {
      if (f.type == 0) data[f.id] += f.payload;
      if (f.type == 7) goaway = f;
    }
    if (ends) {
      EXPECT_EQ(data[1], "431 Request Header Fields Too Large\n");
      EXPECT_NE(data[3].find("GET HTTP/2.0 path=/ query="), std::string::npos) << data[3];
      EXPECT_FALSE(goaway.has_value());
    } else {
      ASSERT_TRUE(goaway.has_value()) << "closed without GOAWAY, or still open: " << in.size() << " bytes";
      EXPECT_EQ(goaway->payload.substr(4, 4), std::string("\0\0\0\x0b", 4));
      EXPECT_TRUE(data.empty());
    }
  }
}

// A connection error while the client is still sending: the GOAWAY and the TLS close come, then the
// connection ends with a FIN. Closing at once with the client's bytes unread would have the kernel reset the
// connection, and a reset can take the GOAWAY with it before the client reads it.
// A header block on stream `id` far past the header list limit, which the server takes as a connection error,
// followed by more of the block, which it no longer decodes (small enough for the socket buffers to hold).
std::string OversizedHeaderBlock(uint32_t id) {
  std::string head = "\x82\x87\x84\x41\x09localhost";
  head += "\x40\x05x-big\x7f\xa1\x1e";
  head += std::string(4000, 'b');
  std::string out = Frame(1, 0x1, id, head);
  for (int i = 0; i < 5; ++i) out += Frame(9, 0, id, std::string(16384, '\xbe'));
  return out;
}

TEST(HttpServer2, ConnectionErrorWithInputUnreadEndsWithoutAReset) {
  HttpTestServer srv(TestHandler());
  RawClient c(srv.Port(), true, 5s, "h2");
  ASSERT_TRUE(c.Write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "") + OversizedHeaderBlock(1)));
  const std::string in = c.ReadAll();
  bool goaway = false;
  for (auto& f : Frames(in)) goaway = goaway || f.type == 7;
  EXPECT_TRUE(goaway) << in.size() << " bytes";
  // Our end: the server closes once it has read it, with nothing unread.
  c.ShutdownWrite();
  char b;
  errno = 0;
  const ssize_t n = ::recv(c.Fd(), &b, 1, 0);
  EXPECT_EQ(n, 0) << "the connection ended with " << std::strerror(errno);
}

// Once a connection error ends the session, a request still being served cannot be answered: its handler is
// cancelled at once, not when the connection's linger for the client's input ends 2 s later.
TEST(HttpServer2, ConnectionErrorCancelsRunningHandlersAtOnce) {
  std::promise<std::chrono::steady_clock::time_point> cancelled;
  auto fut = cancelled.get_future();
  std::atomic<bool> started{false};
  auto h = MakeHandler([&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    started = true;
    co_await r.ctx->Wait();
    cancelled.set_value(std::chrono::steady_clock::now());
  });
  HttpTestServer srv(h);
  RawClient c(srv.Port(), true, 10s, "h2");
  ASSERT_TRUE(c.Write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "") +
                      Frame(1, 0x1 | 0x4, 1, "\x82\x87\x84\x41\x09localhost")));
  ASSERT_TRUE(kavren::testing::PollUntil([&] { return started.load(); }, 10s));
  ASSERT_TRUE(c.Write(OversizedHeaderBlock(3)));
  // The GOAWAY and the server's close are in; our end stays open, so the server still lingers.
  c.ReadAll();
  const auto read = std::chrono::steady_clock::now();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_LT(fut.get() - read, 1s) << "the handler ran on into the linger";
}

// Settings the HTTP/2 library refuses (a frame size outside 16384-16777215, RFC 9113 section 6.5.2) are found
// before serving; a server that has them anyway closes each HTTP/2 connection at once and says why, instead
// of never sending its preface (the client would wait for an answer that never comes).
TEST(HttpServer2, SettingsTheLibraryRefusesAreReported) {
  // The request may be written after the server closed the connection: a write error, not the end of the test.
  base::IgnoreSIGPIPE();
  for (uint32_t frame : {16383u, 16777216u, 16384u, 16777215u}) {
    SCOPED_TRACE(frame);
    HttpTestServerOptions o;
    o.server.http2.maxReadFrameSize = frame;
    const bool valid = frame == 16384u || frame == 16777215u;
    auto st = CheckHTTP2Settings(o.server);
    EXPECT_EQ(st.has_value(), valid);
    if (!st) {
      EXPECT_NE(st.error().Message().find(fmt::format("max frame size {}", frame)), std::string::npos)
          << st.error().Message();
    }
    HttpTestServer srv(TestHandler(), o);
    RawClient c(srv.Port(), true, 10s, "h2");
    const bool written = c.Write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "") +
                                 Frame(1, 0x1 | 0x4, 1, "\x82\x87\x84\x41\x09localhost"));
    EXPECT_TRUE(written || !valid);
    const auto start = std::chrono::steady_clock::now();
    const std::string in = valid ? c.ReadUntil("path=/ query=") : c.ReadAll();
    if (valid) {
      EXPECT_NE(in.find("path=/ query="), std::string::npos);
      EXPECT_EQ(srv.Log().find("http2_configure_error"), std::string::npos) << srv.Log();
    } else {
      EXPECT_EQ(in, "");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // closed, not left open until the read gave up
      EXPECT_NE(srv.Log().find("http2_configure_error: http2: settings refused"), std::string::npos) << srv.Log();
    }
  }
}

// A request id is new on every response: it is sent never indexed, so it neither fills the client's HPACK
// table nor makes the encoder search every earlier one; fields that repeat stay indexable.
TEST(HttpServer2, RequestIdIsNeverIndexed) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.Header().Set("X-Request-Id", r.url.path.substr(1));
    w.Header().Set("X-Other", "same");
    co_await w.Write("ok");
  });
  HttpTestServer srv(h);
  H2Client c(srv.Port(), 65535);
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(c.Get(fmt::format("/id{}", i), true));
  ASSERT_TRUE(c.Pump([&] { return c.Closed(ids[0]) && c.Closed(ids[1]) && c.Closed(ids[2]); }, 5s, 0ms));
  for (int32_t id : ids) {
    EXPECT_EQ(c.Body(id), "ok");
    EXPECT_EQ(c.Flags(id, "x-request-id"), NGHTTP2_NV_FLAG_NO_INDEX);
    EXPECT_EQ(c.Flags(id, "x-other"), NGHTTP2_NV_FLAG_NONE);
  }
}

TEST(HttpServer2, BodyPastDeclaredLengthResetsTheStream) {
  auto errs = std::make_shared<WriteErrors>();
  HttpTestServer srv(LengthHandler(errs));
  for (const std::string path : {"/over/one", "/over/two", "/over/flushed", "/over/big", "/short"}) {
    auto r = Fetch(srv, path, true);
    EXPECT_NE(r.error.find("INTERNAL_ERROR"), std::string::npos) << path << ": " << r.error;
    EXPECT_LE(r.body.size(), path == "/over/big" ? 40000u : 5u) << path;
    EXPECT_EQ(r.body.find("EXTRA"), std::string::npos) << path;
    if (path != "/short") {
      EXPECT_NE(errs->Of(path).find("wrote more than the declared Content-Length"), std::string::npos) << path;
    }
  }
  EXPECT_EQ(Fetch(srv, "/next", true).body, "next");
}

INSTANTIATE_TEST_SUITE_P(Both, ProtocolTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HTTP2" : "HTTP1"; });

}  // namespace
}  // namespace kavren::net::http
