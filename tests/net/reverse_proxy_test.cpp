// The reverse-proxy handler against the loopback backend: header hygiene both ways, hooks, streaming with a
// flush per write, and the abort of the client response when the backend dies mid-body.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>
#include <filesystem>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/post.hpp>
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

// The hook sets the field on the outbound request, so a value found at the backend comes from here
// and not from the client.
std::shared_ptr<ReverseProxy> MakeProxy(const std::string& address) {
  return kavren::testing::ProxyTo(address, [](ProxyRequest& pr) { pr.out.header.Set("X-Forwarded-For", "203.0.113.7"); });
}

// Serves r through the proxy into w; true when the proxy aborted the response.
bool ServeThrough(asio::io_context& io, ReverseProxy& p, FakeResponseWriter& w, Request& r) {
  // AbortHandler is the one exception taken as a result, since the proxy throws it to give up a
  // response already under way. Another exception is not turned into a return value here. The
  // coroutine reads its captures from a temporary closure, so it has to be finished when RunOn
  // returns.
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
  // X-Client-Hop is a hop field only because Connection names it. The rest are fixed hop fields
  // and forwarding claims made by the client, with X-Keep as the control that must get through.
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
  // The backend reports the fields it received as JSON. The quotes narrow the search to whole
  // keys: the closing one after Forwarded keeps it from matching X-Forwarded-For, which is
  // expected to be there.
  for (const char* gone : {"X-Client-Hop", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization", "\"Te\"",
                           "Trailer", "Upgrade", "Forwarded\"", "X-Forwarded-Host", "X-Forwarded-Proto", "6.6.6.6"}) {
    EXPECT_EQ(got.find(gone), std::string::npos) << gone << " reached the backend: " << got;
  }
  EXPECT_NE(got.find("\"X-Keep\": [\"yes\"]"), std::string::npos) << got;
  EXPECT_NE(got.find("\"X-Forwarded-For\": [\"203.0.113.7\"]"), std::string::npos) << got;
  // The backend sees the host the client asked for, not the address the proxy connected to.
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
    // No part of a response had been sent when the connection failed, so the proxy can still
    // answer with a status and does not abort.
    EXPECT_FALSE(ServeThrough(io, *p, w, r));
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.body, "");
  }
  {
    auto p = MakeProxy(be.Address());
    std::string seen;
    // A failure returned here discards the backend's response and goes to errorHandler. The 404
    // therefore reaches the client as a 502, and its message ends up in seen.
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
  // -1 means the length is unknown, so the upload goes to the backend chunked; 11 is the real
  // size, 5 + 1 + 5, and is announced instead. Both must deliver the same bytes.
  for (int64_t length : {int64_t{-1}, int64_t{11}}) {
    Request r = kavren::testing::MakeRequest("POST", "/echo");
    r.contentLength = length;
    // Reading uses a body up, so each round gets a new one.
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
                     // The writer and backend come in as parameters, which are copied into the
                     // coroutine frame. Captures would be gone after the first suspension, because
                     // the closure is destroyed at the end of the co_spawn statement.
                     asio::steady_timer t(co_await asio::this_coro::executor);
                     // Waits at most 500 times 20 ms, about ten seconds. The timer also gives the
                     // thread back, without which the proxy on the same context could not deliver
                     // the bytes being waited for.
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
  // The 200 and 5000 bytes were already out when the backend died, so the status can no longer
  // change. Aborting is what tells the client that the body is incomplete.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body.size(), 5000u);
  EXPECT_GE(w.flushes, 1);
}

TEST(RemoveHopByHopHeaders, Table) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Fields in;
    std::vector<std::string> left;  // names, in order
  };
  // In the row with repeated lines, the first value gives x-one and X-TWO once blanks and tabs are
  // trimmed, and the second gives just x-three because empty items are skipped. X-Four is listed
  // nowhere and stays.
  for (const Case& c : std::vector<Case>{
           {"no Connection field", {{"X-A", "1"}, {"Te", "trailers"}, {"Upgrade", "h2c"}}, {"X-A"}},
           {"keep-alive", {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"X-A", "1"}}, {"X-A"}},
           // A listed name is removed whatever it is, also one that only looks like a connection option.
           {"close", {{"X-A", "1"}, {"Connection", "close"}, {"Close", "x"}}, {"X-A"}},
           {"listed names in any case, trimmed, over repeated lines",
            {{"Connection", " x-one ,\tX-TWO\t"}, {"connection", ",, x-three,"}, {"X-One", "1"}, {"X-Two", "2"},
             {"X-Three", "3"}, {"X-Four", "4"}},
            {"X-Four"}},
           {"Connection listing itself", {{"Connection", "Connection, X-A"}, {"X-A", "1"}, {"X-B", "2"}}, {"X-B"}},
           {"every fixed hop field",
            {{"Proxy-Connection", "1"}, {"Keep-Alive", "1"}, {"Proxy-Authenticate", "1"},
             {"Proxy-Authorization", "1"}, {"Te", "1"}, {"Trailer", "1"}, {"Transfer-Encoding", "1"},
             {"Upgrade", "1"}, {"X-End", "1"}},
            {"X-End"}},
       }) {
    SCOPED_TRACE(c.name);
    Header h;
    // Add merges the repeated Connection lines into one field with several values, so the removal
    // has to read them all and not just the first.
    for (const auto& [k, v] : c.in) h.Add(k, v);
    RemoveHopByHopHeaders(h);
    std::vector<std::string> left;
    for (const auto& e : h.Entries()) left.push_back(e.name);
    EXPECT_EQ(left, c.left);
  }
}

// A backend in memory: keeps the header it was sent and answers with fields and a body of its own.
class MemoryBackend final : public RoundTripper {
 public:
  // A list of pairs, not a map, so that a name can repeat and the order of sending is kept.
  std::vector<std::pair<std::string, std::string>> fields;
  // A factory and not a body, because each response takes ownership of its own.
  std::function<BodyPtr()> body = [] { return std::make_unique<kavren::testing::FakeBody>(std::vector<std::string>{}); };
  Header sent;

  asio::awaitable<base::Result<ClientResponse>> RoundTrip(ClientRequest& req) override {
    // Copied so that the test can inspect the header after the request is gone.
    sent = req.header;
    ClientResponse resp;
    resp.status = 200;
    for (const auto& [k, v] : fields) resp.header.Add(k, v);
    resp.body = body();
    co_return resp;
  }
};

// An absent name gives an empty list here, so a comparison with expected values fails plainly and
// no null needs handling.
std::vector<std::string> ValuesOf(const Header& h, std::string_view name) {
  const HeaderValues* v = h.Values(name);
  return v == nullptr ? std::vector<std::string>{} : std::vector<std::string>(v->begin(), v->end());
}

TEST(ReverseProxy, BackendFieldsReplaceTheHandlersExceptSetCookieWhichJoinsThem) {
  auto be = std::make_shared<MemoryBackend>();
  be->fields = {{"Set-Cookie", "a=1"}, {"X-Dup", "backend"}, {"Set-Cookie", "b=2"},
                {"X-Multi", "1"},      {"X-Multi", "2"},       {"Connection", "X-Hop"}, {"X-Hop", "h"}};
  ReverseProxy p;
  p.transport = be;
  Request r = kavren::testing::MakeRequest("GET", "/");
  r.header.Add("Accept", "text/html");
  r.header.Add("X-Long-Request-Field-Name", "a value longer than any inline string");
  // Joins the Accept field above despite the spelling, so the backend should see one field with
  // two values.
  r.header.Add("accept", "*/*");
  r.header.Add("Connection", "keep-alive");
  FakeResponseWriter w;
  // These stand for fields set in front of the proxy before it runs: one that the backend adds to,
  // one that it replaces and one that it does not send.
  w.Header().Set("Set-Cookie", "sticky=backend-7");
  w.Header().Set("X-Dup", "handler");
  w.Header().Set("X-Own", "kept");
  asio::io_context io;
  EXPECT_FALSE(ServeThrough(io, p, w, r));
  ASSERT_EQ(w.status, 200);

  std::vector<std::string> names;
  for (const auto& e : w.sentHeader.Entries()) names.push_back(e.name);
  // X-Dup was set before X-Own but comes out after it: the handler's field is removed and the
  // backend's is appended. Set-Cookie keeps its place because the new values join it. Connection
  // and the X-Hop it names are gone.
  EXPECT_EQ(names, (std::vector<std::string>{"Set-Cookie", "X-Own", "X-Dup", "X-Multi"}));
  // The cookie set in front of the proxy comes first, followed by the backend's two in the order
  // they were sent.
  EXPECT_EQ(ValuesOf(w.sentHeader, "Set-Cookie"), (std::vector<std::string>{"sticky=backend-7", "a=1", "b=2"}));
  EXPECT_EQ(ValuesOf(w.sentHeader, "X-Dup"), (std::vector<std::string>{"backend"}));
  EXPECT_EQ(ValuesOf(w.sentHeader, "X-Multi"), (std::vector<std::string>{"1", "2"}));

  // The inbound fields reached the backend whole, without the hop-by-hop ones.
  names.clear();
  for (const auto& e : be->sent.Entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "X-Long-Request-Field-Name"}));
  EXPECT_EQ(ValuesOf(be->sent, "Accept"), (std::vector<std::string>{"text/html", "*/*"}));
  EXPECT_EQ(be->sent.Get("x-long-request-field-name"), "a value longer than any inline string");
}

// Fills each read with its own byte, then lets the other requests on the thread run before it returns.
class YieldingBody final : public Body {
 public:
  YieldingBody(char fill, std::size_t size) : fill_(fill), left_(size) {}
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    // Once nothing is left, n is 0, which marks the end of the body.
    std::size_t n = std::min(buf.size(), left_);
    std::memset(buf.data(), fill_, n);
    left_ -= n;
    // Each post puts this coroutine behind the work already queued, so other requests read into
    // their buffers between this fill and its use. With a shared buffer, their letters would
    // overwrite this one.
    for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return n;
  }

 private:
  char fill_;
  std::size_t left_;
};

TEST(ReverseProxy, RequestsInFlightOnOneThreadEachCopyThroughTheirOwnBuffer) {
  // 102417 bytes; the odd 17 makes the last read a short one for a buffer of a round size.
  constexpr std::size_t kSize = 100 * 1024 + 17;  // several reads each
  constexpr std::string_view kFills = "abcdef";
  asio::io_context io;
  // Two rounds: the second takes the buffers the first handed back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<ReverseProxy>> proxies;
    std::vector<Request> requests;
    // The coroutines below hold references into writers and requests, so both vectors reach their
    // full size before the first one is started.
    std::vector<FakeResponseWriter> writers(kFills.size());
    for (char fill : kFills) {
      auto be = std::make_shared<MemoryBackend>();
      // fill and size are captured by value because the factory runs later, during the request,
      // when the loop variable no longer exists.
      be->body = [fill, size = kSize] { return std::make_unique<YieldingBody>(fill, size); };
      proxies.push_back(std::make_unique<ReverseProxy>());
      proxies.back()->transport = be;
      requests.push_back(kavren::testing::MakeRequest("GET", "/"));
    }
    int done = 0;
    for (std::size_t i = 0; i < kFills.size(); ++i) {
      // Nothing runs yet: the six coroutines wait in the queue until io.run(), and from then on
      // they take turns on this thread.
      asio::co_spawn(io, proxies[i]->ServeHTTP(writers[i], requests[i]), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        ++done;
      });
    }
    io.run();
    // run() leaves the context stopped when it runs out of work. Without the restart, the second
    // round's run() would return at once and done would stay 0.
    io.restart();
    ASSERT_EQ(done, static_cast<int>(kFills.size()));
    for (std::size_t i = 0; i < kFills.size(); ++i) {
      EXPECT_EQ(writers[i].body.size(), kSize) << kFills[i];
      // One foreign letter is enough to show that two requests shared a buffer. The size check
      // alone would miss it, as the mixed-up bodies have the same length.
      EXPECT_EQ(writers[i].body.find_first_not_of(kFills[i]), std::string::npos) << kFills[i];
    }
  }
}

// curl through a real server in front of the proxy.
class ProxyServer {
 public:
  explicit ProxyServer(std::shared_ptr<ReverseProxy> p)
      : srv_(p, [] {
          // TLS is off to match the plain http scheme that URL() builds for curl.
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
  // Blocks until the first event has come through the proxy. -N stops curl from holding output
  // back, so a delay here would lie with the server side.
  ASSERT_NE(fgets(line, sizeof line, curl), nullptr);
  EXPECT_STREQ(line, "data: 1\n");
  // Goes straight to the backend, not through the proxy, so it works while the proxy is still busy
  // with the stream.
  EXPECT_EQ(std::system(("curl -s -o /dev/null --max-time 10 http://" + be.Address() + "/release").c_str()), 0);
  std::string rest;
  while (fgets(line, sizeof line, curl) != nullptr) rest += line;
  int st = pclose(curl);
  // The leading newline is the blank line that ends the first event; its data line was already
  // read above.
  EXPECT_EQ(rest, "\ndata: 2\n\n");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(ReverseProxy, ClientSeesABrokenTransferWhenTheBackendDies) {
  PyBackend be;
  ProxyServer srv(MakeProxy(be.Address()));
  // The process id keeps test processes running at the same time from writing to one file.
  std::string out = std::filesystem::temp_directory_path() / ("kavren-proxy-cut-" + std::to_string(getpid()));
  int rc = -1;
  // system() blocks until curl ends, so it needs its own thread while this one watches the file
  // and kills the backend. rc is read only after join(), which makes the access ordered.
  std::thread client([&] {
    rc = std::system(("curl -sN --max-time 30 -o " + out + " " + srv.URL("/half?n=100000")).c_str());
  });
  // Zeroed so that the size check below reads 0, not garbage, if the file never appears.
  struct stat sb {};
  for (int i = 0; i < 500; ++i) {
    if (stat(out.c_str(), &sb) == 0 && sb.st_size >= 100000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The first half must be on disk before the kill; otherwise the test would cover a backend that
  // died earlier in the transfer.
  EXPECT_EQ(sb.st_size, 100000);
  be.Kill();
  client.join();
  std::remove(out.c_str());
  // curl's 18: "partial file", the transfer ended before the announced length.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 18) << rc;
}

}  // namespace
}  // namespace kavren::net::http
