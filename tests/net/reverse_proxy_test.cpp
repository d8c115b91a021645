// The reverse-proxy handler against the loopback backend: header hygiene both ways, hooks, streaming with a
// flush per write, and the abort of the client response when the backend dies mid-body.
#include <cstdio>
#include <filesystem>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/http/reverse_proxy.h"
#include "net/http/transport.h"
#include "net/client_backend.h"
#include "support/fake_http.h"
#include "support/http_test_server.h"

namespace kavren::net::http {
namespace {

using kavren::testing::FakeResponseWriter;
using kavren::testing::PyBackend;
using kavren::testing::RunOn;

std::shared_ptr<ReverseProxy> MakeProxy(const std::string& address) {
  auto t = Transport::New({});
  if (!t) throw std::runtime_error(t.error().Message());
  auto p = std::make_shared<ReverseProxy>();
  p->transport = *t;
  p->rewrite = [address](ProxyRequest& pr) {
    pr.out.scheme = "http";
    pr.out.address = address;
    pr.out.header.Set("X-Forwarded-For", "203.0.113.7");
  };
  return p;
}

// Serves r through the proxy into w; true when the proxy aborted the response.
bool ServeThrough(asio::io_context& io, ReverseProxy& p, FakeResponseWriter& w, Request& r) {
  bool aborted = false;
  RunOn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await p.ServeHTTP(w, r);
    } catch (const AbortHandler&) {
      aborted = true;
    }
  }());
  return aborted;
}

TEST(ReverseProxy, HopByHopFieldsRemovedBothWaysAndForwardingHeadersReset) {
  asio::io_context io;
  PyBackend be;
  auto p = MakeProxy(be.Address());
  Request r = kavren::testing::MakeRequest("GET", "/hop?x=1");
  r.host = "public.example";
  for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Connection", "X-Client-Hop, keep-alive"}, {"X-Client-Hop", "1"}, {"Keep-Alive", "timeout=1"},
           {"Proxy-Connection", "keep-alive"}, {"Proxy-Authorization", "Basic eDp5"}, {"Te", "trailers"},
           {"Trailer", "X-T"}, {"Upgrade", "h2c"}, {"X-Forwarded-For", "6.6.6.6"}, {"Forwarded", "for=6.6.6.6"},
           {"X-Forwarded-Host", "evil"}, {"X-Forwarded-Proto", "gopher"}, {"X-Keep", "yes"}}) {
    r.header.Add(k, v);
  }
  FakeResponseWriter w;
  EXPECT_FALSE(ServeThrough(io, *p, w, r));
  ASSERT_EQ(w.status, 200);
  std::string got = w.body;
  for (const char* gone : {"X-Client-Hop", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization", "\"Te\"",
                           "Trailer", "Upgrade", "Forwarded\"", "X-Forwarded-Host", "X-Forwarded-Proto", "6.6.6.6"}) {
    EXPECT_EQ(got.find(gone), std::string::npos) << gone << " reached the backend: " << got;
  }
  EXPECT_NE(got.find("\"X-Keep\": [\"yes\"]"), std::string::npos) << got;
  EXPECT_NE(got.find("\"X-Forwarded-For\": [\"203.0.113.7\"]"), std::string::npos) << got;
  EXPECT_NE(got.find("\"Host\": [\"public.example\"]"), std::string::npos) << got;
  EXPECT_NE(got.find("\"path\": \"/hop?x=1\""), std::string::npos) << got;
  for (const char* gone : {"Connection", "X-Hop", "Keep-Alive", "Proxy-Authenticate", "Proxy-Connection", "Upgrade"}) {
    EXPECT_FALSE(w.sentHeader.Has(gone)) << gone << " reached the client";
  }
  EXPECT_EQ(w.sentHeader.Get("X-End"), "kept");
}

TEST(ReverseProxy, ErrorHandlerAndModifyResponse) {
  asio::io_context io;
  PyBackend be;
  {
    // Default error handler: a bare 502 for a backend that refuses connections.
    auto p = MakeProxy("127.0.0.1:" + std::to_string(kavren::testing::FreePort()));
    Request r = kavren::testing::MakeRequest("GET", "/");
    FakeResponseWriter w;
    EXPECT_FALSE(ServeThrough(io, *p, w, r));
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.body, "");
  }
  {
    auto p = MakeProxy(be.Address());
    std::string seen;
    p->modifyResponse = [](ClientResponse& resp, const Request&) -> base::Status {
      if (resp.status == 404) return base::Fail("backend said 404");
      resp.header.Set("X-Modified", "1");
      return base::Ok();
    };
    p->errorHandler = [&](ResponseWriter& w, Request&, const base::Error& err) -> asio::awaitable<void> {
      seen = err.Message();
      co_await Error(w, "upstream error", 502);
    };
    Request ok = kavren::testing::MakeRequest("GET", "/peer");
    FakeResponseWriter w1;
    EXPECT_FALSE(ServeThrough(io, *p, w1, ok));
    EXPECT_EQ(w1.status, 200);
    EXPECT_EQ(w1.sentHeader.Get("X-Modified"), "1");
    Request missing = kavren::testing::MakeRequest("GET", "/nothing-here");
    FakeResponseWriter w2;
    EXPECT_FALSE(ServeThrough(io, *p, w2, missing));
    EXPECT_EQ(w2.status, 502);
    EXPECT_EQ(w2.body, "upstream error\n");
    EXPECT_EQ(seen, "backend said 404");
  }
}

TEST(ReverseProxy, UploadStreamsWithAndWithoutLength) {
  asio::io_context io;
  PyBackend be;
  auto p = MakeProxy(be.Address());
  for (int64_t length : {int64_t{-1}, int64_t{11}}) {
    Request r = kavren::testing::MakeRequest("POST", "/echo");
    r.contentLength = length;
    r.body = std::make_unique<kavren::testing::FakeBody>(std::vector<std::string>{"hello", " ", "world"});
    FakeResponseWriter w;
    EXPECT_FALSE(ServeThrough(io, *p, w, r));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "hello world");
    EXPECT_EQ(w.sentHeader.Get("X-Got-Chunked"), length < 0 ? "1" : "0");
  }
}

TEST(ReverseProxy, BackendKilledMidBodyAbortsTheClientResponse) {
  asio::io_context io;
  PyBackend be;
  auto p = MakeProxy(be.Address());
  Request r = kavren::testing::MakeRequest("GET", "/half?n=5000");
  FakeResponseWriter w;
  bool aborted = false;
  RunOn(io, [&]() -> asio::awaitable<void> {
    // Kill the backend once the first half reached the client.
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](FakeResponseWriter* wp, PyBackend* bp) -> asio::awaitable<void> {
                     asio::steady_timer t(co_await asio::this_coro::executor);
                     for (int i = 0; i < 500 && wp->body.size() < 5000; ++i) {
                       t.expires_after(std::chrono::milliseconds(20));
                       co_await t.async_wait(asio::use_awaitable);
                     }
                     bp->Kill();
                   }(&w, &be),
                   asio::detached);
    try {
      co_await p->ServeHTTP(w, r);
    } catch (const AbortHandler&) {
      aborted = true;
    }
  }());
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body.size(), 5000u);
  EXPECT_GE(w.flushes, 1);
}

// curl through a real server in front of the proxy.
class ProxyServer {
 public:
  explicit ProxyServer(std::shared_ptr<ReverseProxy> p)
      : srv_(p, [] {
          kavren::testing::HttpTestServerOptions o;
          o.tls = false;
          return o;
        }()) {}
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(srv_.Port()) + path; }

 private:
  kavren::testing::HttpTestServer srv_;
};

TEST(ReverseProxy, EachStreamedEventReachesTheClientBeforeTheNextIsSent) {
  PyBackend be;
  ProxyServer srv(MakeProxy(be.Address()));
  // The backend sends the second event only after /release: if the first one sat in a buffer, curl would
  // see nothing and give up after --max-time.
  FILE* curl = popen(("curl -sN --max-time 30 " + srv.URL("/sse")).c_str(), "r");
  ASSERT_NE(curl, nullptr);
  char line[256];
  ASSERT_NE(fgets(line, sizeof line, curl), nullptr);
  EXPECT_STREQ(line, "data: 1\n");
  EXPECT_EQ(std::system(("curl -s -o /dev/null --max-time 10 http://" + be.Address() + "/release").c_str()), 0);
  std::string rest;
  while (fgets(line, sizeof line, curl) != nullptr) rest += line;
  int st = pclose(curl);
  EXPECT_EQ(rest, "\ndata: 2\n\n");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(ReverseProxy, ClientSeesABrokenTransferWhenTheBackendDies) {
  PyBackend be;
  ProxyServer srv(MakeProxy(be.Address()));
  std::string out = std::filesystem::temp_directory_path() / ("kavren-proxy-cut-" + std::to_string(getpid()));
  int rc = -1;
  std::thread client([&] {
    rc = std::system(("curl -sN --max-time 30 -o " + out + " " + srv.URL("/half?n=100000")).c_str());
  });
  struct stat sb {};
  for (int i = 0; i < 500; ++i) {
    if (stat(out.c_str(), &sb) == 0 && sb.st_size >= 100000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sb.st_size, 100000);
  be.Kill();
  client.join();
  std::remove(out.c_str());
  // curl's 18: "partial file", the transfer ended before the announced length.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 18) << rc;
}

}  // namespace
}  // namespace kavren::net::http
