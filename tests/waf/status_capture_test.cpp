// The status the WAF middleware reads back from its inner handlers.
#include "waf/status_capture.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_http.h"
#include "support/http_test_server.h"

namespace kavren::waf {
namespace {

namespace asio = boost::asio;
namespace http = net::http;

TEST(StatusCapturingWriter, FirstStatusWritten) {
  using Step = std::function<asio::awaitable<void>(statusCapturingWriter&)>;
  auto header = [](int s) -> Step {
    return [s](statusCapturingWriter& w) -> asio::awaitable<void> {
      w.WriteHeader(s);
      co_return;
    };
  };
  Step write = [](statusCapturingWriter& w) -> asio::awaitable<void> { (void)co_await w.Write("x"); };
  Step flush = [](statusCapturingWriter& w) -> asio::awaitable<void> { (void)co_await w.Flush(); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int want;
  } cases[] = {
      {"nothing written", {}, 0},
      {"status then body", {header(404), write}, 404},
      {"body first implies 200, a later 500 changes nothing", {write, header(500)}, 200},
      {"second status ignored", {header(401), header(500)}, 401},
      {"informational head is not the status", {header(103), header(401)}, 401},
      {"a flush sends the head", {flush, header(404)}, 200},
  };
  for (const Case& c : cases) {
    testing::FakeResponseWriter inner;
    testing::ForwardingWriter layer(inner);  // a layer above the writer that keeps the record
    statusCapturingWriter w(layer);
    for (const Step& s : c.steps) testing::RunCoro(s(w));
    EXPECT_EQ(w.status(), c.want) << c.name;
    EXPECT_EQ(w.wroteHeader(), c.want != 0) << c.name;
  }
  // The late 500 still reaches the writer: once from the fake's own implied 200, once forwarded.
  testing::FakeResponseWriter inner;
  statusCapturingWriter w(inner);
  testing::RunCoro(write(w));
  testing::RunCoro(header(500)(w));
  EXPECT_EQ(inner.writeHeaderCalls, 2);
  EXPECT_EQ(inner.status, 200);
  EXPECT_EQ(w.status(), 200);
}

TEST(StatusCapturingWriter, ForwardsHeaderUnwrapAndFlush) {
  testing::FakeResponseWriter inner;
  statusCapturingWriter w(inner);
  EXPECT_EQ(&w.Unwrap(), &inner);
  w.Header().Set("X-Test", "1");
  EXPECT_EQ(inner.Header().Get("X-Test"), "1");
  testing::RunCoro([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await w.Flush()); }());
  EXPECT_EQ(inner.flushes, 1);
  // A writer that cannot flush: nothing happens and nothing fails.
  testing::FakeResponseWriter noFlush;
  noFlush.canFlush = false;
  statusCapturingWriter v(noFlush);
  testing::RunCoro([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await v.Flush()); }());
}

// The server's own writer: the 500 written after the body began is forwarded but the client and the capture
// both have 200.
TEST(StatusCapturingWriter, OverTheServerWriter) {
  std::promise<int> captured;
  testing::HttpTestServerOptions opts;
  opts.tls = false;
  testing::HttpTestServer server(
      http::MakeHandler([&captured](http::ResponseWriter& rw, http::Request&) -> asio::awaitable<void> {
        statusCapturingWriter w(rw);
        (void)co_await w.Write("body");
        w.WriteHeader(500);
        captured.set_value(w.status());
      }),
      opts);
  testing::RawClient c(server.Port(), false);
  ASSERT_TRUE(c.Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string resp = c.ReadAll();
  EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
  auto fut = captured.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), 200);
}

}  // namespace
}  // namespace kavren::waf
