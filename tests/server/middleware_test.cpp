#include "server/middleware.h"

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "server/request_id.h"
#include "support/fake_http.h"

namespace kavren::server {
namespace {

using testing::FakeBody;
using testing::FakeResponseWriter;
using testing::LogCapture;
using testing::MakeRequest;
using testing::RunCoro;
using testing::Serve;

const std::regex kHexID("^[0-9a-f]{32}$");

http::HandlerPtr Handler(http::HandlerFn fn) { return http::MakeHandler(std::move(fn)); }

TEST(RequestIDTest, EchoedOrGenerated) {
  LogCapture logs;
  std::string seen;
  auto h = WrapHandlerWithLogging(Handler([&](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
                                    seen = RequestIDFromContext(r.ctx);
                                    co_return;
                                  }),
                                  logs.logger);

  auto given = MakeRequest("GET", "/a");
  given.header.Set("X-Request-Id", "client-id-42");
  auto w = Serve(*h, given);
  EXPECT_EQ(seen, "client-id-42");
  EXPECT_EQ(w.sentHeader.Get("X-Request-Id"), "client-id-42");

  std::vector<std::string> generated;
  for (int i = 0; i < 3; ++i) {
    auto fresh = MakeRequest("GET", "/b");
    auto fw = Serve(*h, fresh);
    EXPECT_TRUE(std::regex_match(seen, kHexID)) << seen;
    EXPECT_EQ(fw.sentHeader.Get("X-Request-Id"), seen);
    generated.push_back(seen);
  }
  EXPECT_NE(generated[0], generated[1]);
  EXPECT_NE(generated[1], generated[2]);

  auto lines = logs.With("http_request");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["request_id"], "client-id-42");
  EXPECT_EQ(lines[1]["request_id"], generated[0]);
}

TEST(RequestIDTest, ContextWithoutIDGivesEmpty) {
  EXPECT_EQ(RequestIDFromContext(nullptr), "");
  EXPECT_EQ(RequestIDFromContext(base::Context::Background()), "");
  auto ctx = WithRequestID(base::Context::Background(), "abc");
  EXPECT_EQ(RequestIDFromContext(base::Context::WithValue(ctx, "other", "x")), "abc");
  EXPECT_TRUE(std::regex_match(newRequestID(), kHexID));
}

TEST(LoggingTest, LineCarriesEveryField) {
  LogCapture logs;
  std::string readBack;
  auto h = WrapHandlerWithLogging(Handler([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
                                    readBack = *co_await http::ReadAll(*r.body, 1 << 20);
                                    w.Header().Set("Content-Type", "text/plain");
                                    w.WriteHeader(201);
                                    (void)co_await w.Write("hello");
                                    (void)co_await w.Write(", world");
                                    w.WriteHeader(500);  // too late: the client got 201
                                  }),
                                  logs.logger);
  auto r = MakeRequest("PUT", "/up/load?x=1");
  r.body = std::make_unique<FakeBody>(std::vector<std::string>{"abc", "", "defg"});
  auto w = Serve(*h, r);
  EXPECT_EQ(readBack, "abcdefg");
  EXPECT_EQ(w.status, 201);

  auto lines = logs.With("http_request");
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  EXPECT_EQ(l["level"], "info");
  EXPECT_EQ(l["method"], "PUT");
  EXPECT_EQ(l["path"], "/up/load");
  EXPECT_EQ(l["status"], 201);
  EXPECT_EQ(l["bytes_in"], 7);
  EXPECT_EQ(l["bytes_out"], 12);
  EXPECT_TRUE(l["latency_ms"].is_number_integer());
  EXPECT_GE(l["latency_ms"].get<int64_t>(), 0);
  EXPECT_TRUE(std::regex_match(l["request_id"].get<std::string>(), kHexID));
}

TEST(LoggingTest, StatusAndCountsOfImplicitAndFailedWrites) {
  struct Case {
    std::string name;
    http::HandlerFn fn;
    std::string writeError;
    int status;
    int64_t bytesOut;
  };
  const std::vector<Case> cases = {
      {"write without WriteHeader", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         (void)co_await w.Write("12345");
       }, "", 200, 5},
      {"nothing written", [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; }, "", 200,
       0},
      {"informational first", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         w.WriteHeader(103);
         w.WriteHeader(404);
         co_return;
       }, "", 404, 0},
      {"switching protocols", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         w.WriteHeader(101);
         co_return;
       }, "", 101, 0},
      {"failed write not counted", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         (void)co_await w.Write("12345");
       }, "client gone", 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto h = WrapHandlerWithLogging(Handler(c.fn), logs.logger);
    auto r = MakeRequest("GET", "/");
    FakeResponseWriter w;
    w.writeError = c.writeError;
    RunCoro(h->ServeHTTP(w, r));
    auto lines = logs.With("http_request");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], c.status);
    EXPECT_EQ(lines[0]["bytes_out"], c.bytesOut);
    EXPECT_EQ(lines[0]["bytes_in"], 0);
  }
}

TEST(LoggingTest, BodyCountSurvivesHandlerTakingTheBody) {
  LogCapture logs;
  http::BodyPtr taken;
  bool closed = false;
  auto h = WrapHandlerWithLogging(Handler([&](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
                                    taken = std::move(r.body);  // as the proxy does for the outbound request
                                    char buf[2];
                                    (void)co_await taken->Read(buf);
                                    taken->Close();
                                  }),
                                  logs.logger);
  auto r = MakeRequest("POST", "/");
  r.body = std::make_unique<FakeBody>(std::vector<std::string>{"xyz"}, &closed);
  Serve(*h, r);
  EXPECT_TRUE(closed);
  EXPECT_EQ(logs.With("http_request").at(0)["bytes_in"], 2);
}

class BrokenHandler : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TEST(RecoveryTest, ThrowBeforeAnythingSentAnswers500) {
  LogCapture logs;
  auto inner = Handler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.Header().Set("Content-Length", "120");
    throw BrokenHandler("nil map write");
    co_return;
  });
  auto h = WrapHandlerWithRecovery(WrapHandlerWithLogging(inner, logs.logger), logs.logger);
  auto r = MakeRequest("DELETE", "/x/y");
  r.header.Set("X-Request-Id", "rid-7");
  auto w = Serve(*h, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "");
  EXPECT_FALSE(w.sentHeader.Has("Content-Length"));  // a bare 500, not a promise of 120 bytes
  EXPECT_FALSE(w.aborted);

  EXPECT_TRUE(logs.With("http_request").empty());  // the exception passed through the logging layer
  auto lines = logs.With("panic_recovered");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["error"], "nil map write");
  EXPECT_EQ(lines[0]["method"], "DELETE");
  EXPECT_EQ(lines[0]["path"], "/x/y");
  EXPECT_EQ(lines[0]["request_id"], "rid-7");
}

TEST(RecoveryTest, GeneratedRequestIDIsReported) {
  LogCapture logs;
  auto inner = Handler([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
    throw 42;  // not a std::exception
    co_return;
  });
  auto h = WrapHandlerWithRecovery(WrapHandlerWithLogging(inner, logs.logger), logs.logger);
  auto r = MakeRequest("GET", "/");
  auto w = Serve(*h, r);
  EXPECT_EQ(w.status, 500);
  auto lines = logs.With("panic_recovered");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "unknown exception");
  EXPECT_EQ(lines[0]["request_id"], w.sentHeader.Get("X-Request-Id"));
  EXPECT_TRUE(std::regex_match(lines[0]["request_id"].get<std::string>(), kHexID));
}

// Once the head (and maybe part of the body) went out, a 500 can no longer reach the client; ending the
// response normally would pass the cut-off body off as complete, so it is aborted instead.
TEST(RecoveryTest, ThrowAfterResponseStartedAbortsIt) {
  LogCapture logs;
  auto inner = Handler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.WriteHeader(200);
    (void)co_await w.Write("partial");
    throw BrokenHandler("late failure");
  });
  auto h = WrapHandlerWithRecovery(WrapHandlerWithLogging(inner, logs.logger), logs.logger);
  auto r = MakeRequest("GET", "/stream");
  auto w = Serve(*h, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "partial");
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(logs.With("panic_recovered").size(), 1u);
  EXPECT_TRUE(logs.With("http_request").empty());
}

TEST(RecoveryTest, ThrowAfterHijackLeavesTheConnectionAlone) {
  LogCapture logs;
  auto inner = Handler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    auto conn = http::HijackThrough(w);
    if (!conn) co_return;
    throw BrokenHandler("relay failed");
  });
  auto h = WrapHandlerWithRecovery(WrapHandlerWithLogging(inner, logs.logger), logs.logger);
  auto r = MakeRequest("GET", "/ws");
  FakeResponseWriter w;
  w.hijackable = true;
  RunCoro(h->ServeHTTP(w, r));
  EXPECT_TRUE(w.hijacked);
  EXPECT_EQ(w.status, 0);
  EXPECT_FALSE(w.aborted);
  EXPECT_EQ(logs.With("panic_recovered").size(), 1u);
}

TEST(RecoveryTest, AbortHandlerPassesThrough) {
  LogCapture logs;
  auto inner = Handler([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
    throw http::AbortHandler();
    co_return;
  });
  auto h = WrapHandlerWithRecovery(inner, logs.logger);
  auto r = MakeRequest("GET", "/");
  FakeResponseWriter w;
  EXPECT_THROW(RunCoro(h->ServeHTTP(w, r)), http::AbortHandler);
  EXPECT_EQ(w.status, 0);
  EXPECT_TRUE(logs.With("panic_recovered").empty());
}

TEST(RecoveryTest, NormalHandlerUntouched) {
  LogCapture logs;
  auto h = WrapHandlerWithRecovery(Handler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                                     w.WriteHeader(418);
                                     co_return;
                                   }),
                                   logs.logger);
  auto r = MakeRequest("GET", "/");
  auto w = Serve(*h, r);
  EXPECT_EQ(w.status, 418);
  EXPECT_FALSE(w.aborted);
  EXPECT_TRUE(logs.All().empty());
}

TEST(ResponseWriterTest, UnwrapHeaderAndFlushReachTheServerWriter) {
  FakeResponseWriter server;
  server.canFlush = false;  // stands for a writer in between that cannot flush
  struct Outer : FakeResponseWriter {
    explicit Outer(http::ResponseWriter& in) : in_(in) {}
    http::ResponseWriter* Unwrap() override { return &in_; }
    http::ResponseWriter& in_;
  };
  FakeResponseWriter base;
  Outer middle(base);
  middle.canFlush = false;

  responseWriter rw(middle);
  EXPECT_EQ(rw.Unwrap(), &middle);
  rw.Header().Set("X-A", "1");
  EXPECT_EQ(middle.Header().Get("X-A"), "1");
  base::Status st;
  RunCoro([&]() -> asio::awaitable<void> { st = co_await rw.Flush(); }());
  EXPECT_TRUE(st);
  EXPECT_EQ(base.flushes, 1);  // found beneath the writer that cannot flush

  responseWriter lone(server);
  RunCoro([&]() -> asio::awaitable<void> { st = co_await lone.Flush(); }());
  EXPECT_FALSE(st);  // nobody beneath can flush: reported, not hidden

  base.hijackable = true;
  base.hijackBuffered = "GET /next";
  auto conn = rw.Hijack();  // reaches the server writer even for a caller that does not follow Unwrap
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->buffered, "GET /next");
  EXPECT_TRUE(base.hijacked);
  EXPECT_FALSE(http::HijackThrough(rw));  // taken once only

  rw.Abort();
  EXPECT_TRUE(middle.aborted);
}

TEST(CountingReadCloserTest, WithoutInnerBodyIsEmpty) {
  countingReadCloser c(nullptr);
  base::Result<std::size_t> got;
  char buf[8];
  RunCoro([&]() -> asio::awaitable<void> { got = co_await c.Read(buf); }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  c.Close();
  EXPECT_EQ(c.n(), 0);
}

}  // namespace
}  // namespace kavren::server
