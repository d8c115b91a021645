/*
 * Runs the request ID, logging and recovery layers against fake requests and writers, then
 * compares what the client would receive with what was logged. Logging gives each request an ID,
 * passes it on through the context and the response header, and writes one http_request line once
 * the handler returns normally. Recovery sits outside it in the combined tests: an exception skips
 * that line, reaches recovery and becomes a panic_recovered line plus a 500, an abort or nothing,
 * depending on what already went out. Both layers take that state from the writer's own record, so
 * the tests vary the writer as much as the handler.
 */
#include "server/middleware.h"

#include <functional>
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
using testing::ForwardingWriter;
using testing::LogCapture;
using testing::MakeRequest;
using testing::RunCoro;
using testing::Serve;

// The shape of a generated ID: 32 lowercase hex digits. Tests use it to tell a generated ID from
// one the client supplied.
const std::regex kHexID("^[0-9a-f]{32}$");

http::HandlerPtr Handler(http::HandlerFn fn) { return http::MakeHandler(std::move(fn)); }

TEST(RequestIDTest, EchoedOrGenerated) {
  LogCapture logs;
  // Overwritten by each request, so it has to be compared or copied before the next Serve.
  std::string seen;
  auto h = WrapHandlerWithLogging(Handler([&](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
                                    seen = RequestIDFromContext(r.ctx);
                                    co_return;
                                  }),
                                  logs.logger);

  // A client's ID is kept verbatim, although it does not have the generated shape.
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

  // One line per request in order of arrival: the given ID first, then the three generated ones,
  // which puts generated[0] at index 1.
  auto lines = logs.With("http_request");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["request_id"], "client-id-42");
  EXPECT_EQ(lines[1]["request_id"], generated[0]);
}

// A null context is allowed and gives an empty ID. The lookup also goes through outer contexts:
// adding an unrelated value on top of the one holding "abc" must not hide it.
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
                                    // Reading drives bytes_in: the chunks of 3, 0 and 4 bytes add
                                    // up to 7. The empty chunk in the middle must not be taken for
                                    // the end of the body. The limit of 1 << 20 bytes is far above
                                    // that.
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
  // The query is left out of the path.
  EXPECT_EQ(l["path"], "/up/load");
  EXPECT_EQ(l["status"], 201);
  EXPECT_EQ(l["bytes_in"], 7);
  // Both writes count: 5 bytes for "hello" and 7 for ", world".
  EXPECT_EQ(l["bytes_out"], 12);
  EXPECT_TRUE(l["latency_ms"].is_number_integer());
  // A fast run may round down to 0 ms, so only a negative value is wrong.
  EXPECT_GE(l["latency_ms"].get<int64_t>(), 0);
  EXPECT_TRUE(std::regex_match(l["request_id"].get<std::string>(), kHexID));
}

// The logged status is the first final one, or 200 if none was set, and bytes_out counts only
// bytes from writes that succeeded.
TEST(LoggingTest, StatusAndCountsOfImplicitAndFailedWrites) {
  struct Case {
    std::string name;
    http::HandlerFn fn;
    // When not empty, the fake writer fails its writes with this text.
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
         // 103 is only an interim head, so the status stays open until 404 settles it.
         w.WriteHeader(103);
         w.WriteHeader(404);
         co_return;
       }, "", 404, 0},
      {"switching protocols", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         // Unlike the other 1xx codes used here, 101 is final, because no further HTTP head
         // follows it.
         w.WriteHeader(101);
         co_return;
       }, "", 101, 0},
      {"failed write not counted", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         (void)co_await w.Write("12345");
       }, "client gone", 200, 0},
      {"informational then final with body", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         w.WriteHeader(100);
         w.WriteHeader(103);
         w.WriteHeader(201);
         (void)co_await w.Write("abc");
       }, "", 201, 3},
      {"informational then an implicit 200", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         w.WriteHeader(103);
         (void)co_await w.Write("ab");
       }, "", 200, 2},
      {"flush sends the head", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         (void)co_await w.Flush();
         w.WriteHeader(404);  // too late: the client got 200
         co_return;
       }, "", 200, 0},
      {"abort after part of the body", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         w.WriteHeader(206);
         (void)co_await w.Write("part");
         // The 4 bytes of "part" were accepted before the cut and stay in the count, and 206 stays
         // the status; "rest" adds nothing.
         w.Abort();
         (void)co_await w.Write("rest");  // fails: the response is cut
       }, "", 206, 4},
      {"hijacked", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         (void)w.Hijack();
         co_return;
       }, "", 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto h = WrapHandlerWithLogging(Handler(c.fn), logs.logger);
    auto r = MakeRequest("GET", "/");
    // Built by hand instead of through Serve, since the write error and the hijack switch must be
    // set before the handler runs.
    FakeResponseWriter w;
    w.writeError = c.writeError;
    w.hijackable = true;
    RunCoro(h->ServeHTTP(w, r));
    auto lines = logs.With("http_request");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], c.status);
    EXPECT_EQ(lines[0]["bytes_out"], c.bytesOut);
    EXPECT_EQ(lines[0]["bytes_in"], 0);
  }
}

// The count must not depend on r.body, which the handler has emptied by the time the line is
// written.
TEST(LoggingTest, BodyCountSurvivesHandlerTakingTheBody) {
  LogCapture logs;
  http::BodyPtr taken;
  bool closed = false;
  auto h = WrapHandlerWithLogging(Handler([&](http::ResponseWriter&, http::Request& r) -> asio::awaitable<void> {
                                    taken = std::move(r.body);  // as the proxy does for the outbound request
                                    // Smaller than the body on purpose: 2 of the 3 bytes are read,
                                    // so bytes_in must be 2, the amount consumed and not the
                                    // amount available.
                                    char buf[2];
                                    (void)co_await taken->Read(buf);
                                    taken->Close();
                                  }),
                                  logs.logger);
  auto r = MakeRequest("POST", "/");
  r.body = std::make_unique<FakeBody>(std::vector<std::string>{"xyz"}, &closed);
  Serve(*h, r);
  // Close has to pass through the counting wrapper to the original body.
  EXPECT_TRUE(closed);
  EXPECT_EQ(logs.With("http_request").at(0)["bytes_in"], 2);
}

// A type of its own, so that the tests throw something recovery cannot know beyond its
// std::exception base. Its text is expected in the error field.
class BrokenHandler : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TEST(RecoveryTest, ThrowBeforeAnythingSentAnswers500) {
  LogCapture logs;
  auto inner = Handler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.Header().Set("Content-Length", "120");
    throw BrokenHandler("nil map write");
    // Never reached, but it makes the lambda a coroutine. Without any co_ keyword the throw would
    // leave the plain call before an awaitable existed, instead of coming out of the await as it
    // does with a real handler.
    co_return;
  });
  // The order matters: recovery must be outermost to catch what passes through logging.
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

// The ID is created in the inner logging layer, yet recovery must still find it after the stack
// has unwound.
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
  // A thrown int has no what(), so a fixed text takes its place.
  EXPECT_EQ(lines[0]["error"], "unknown exception");
  // The 500 must keep the X-Request-Id header, even though recovery drops a Content-Length left by
  // the handler. This lets a client's report be matched to the log line.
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

// What counts as started: a final status, a write or a flush (each sends the head), or an abort; an
// informational head alone still leaves room for the 500.
TEST(RecoveryTest, AnswersOrCutsByWhatWentOut) {
  struct Case {
    std::string name;
    // Runs just before the throw and sets up what has already gone out.
    std::function<asio::awaitable<void>(http::ResponseWriter&)> before;
    bool wantAbort;
    int wantStatus;  // the fake's status: the first final head
  };
  const std::vector<Case> cases = {
      {"informational only", [](http::ResponseWriter& w) -> asio::awaitable<void> {
         // The interim head does not use up the response, so the 500 can still follow and becomes
         // the first final status.
         w.WriteHeader(103);
         co_return;
       }, false, 500},
      {"flushed", [](http::ResponseWriter& w) -> asio::awaitable<void> { (void)co_await w.Flush(); }, true, 0},
      {"final status only", [](http::ResponseWriter& w) -> asio::awaitable<void> {
         w.WriteHeader(204);
         co_return;
       }, true, 204},
      {"aborted", [](http::ResponseWriter& w) -> asio::awaitable<void> {
         w.Abort();
         co_return;
       }, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // No logging layer here: recovery has to judge from the writer alone whether the response has
    // started.
    auto h = WrapHandlerWithRecovery(Handler([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                                       co_await c.before(w);
                                       throw BrokenHandler("late");
                                     }),
                                     logs.logger);
    auto r = MakeRequest("GET", "/");
    FakeResponseWriter w;
    RunCoro(h->ServeHTTP(w, r));
    EXPECT_EQ(w.aborted, c.wantAbort);
    // The fake sets its status only from a final WriteHeader, so a flush or an abort alone leaves
    // 0 even though the response counts as started.
    EXPECT_EQ(w.status, c.wantStatus);
    EXPECT_EQ(logs.With("panic_recovered").size(), 1u);
  }
}

// After a hijack the connection no longer belongs to the HTTP response, so recovery only logs and
// sends neither a 500 nor an abort.
TEST(RecoveryTest, ThrowAfterHijackLeavesTheConnectionAlone) {
  LogCapture logs;
  auto inner = Handler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    auto conn = http::HijackThrough(w);
    // A failed hijack ends the handler without a throw, and the count of panic_recovered lines
    // below then fails the test.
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

// This exception is a deliberate request to drop the response, not a failure. Recovery rethrows it
// for the caller to handle, without logging or answering.
TEST(RecoveryTest, AbortHandlerPassesThrough) {
  LogCapture logs;
  auto inner = Handler([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
    throw http::AbortHandler();
    co_return;
  });
  auto h = WrapHandlerWithRecovery(inner, logs.logger);
  auto r = MakeRequest("GET", "/");
  // Kept outside the call so that it can still be inspected after the exception.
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

// The layers hand the server's writer itself on: flushes, hijacking and aborts reach it with their results
// unchanged, and what they report is the record of the writer at the end of the chain.
TEST(ResponseWriterTest, LayersPassTheServerWriterOnAndReadItsRecord) {
  LogCapture logs;
  http::ResponseWriter* seen = nullptr;
  // The start values are the opposite of what is expected, so a handler that never ran cannot
  // pass: flushed begins as a success and first as a failure.
  base::Status flushed = base::Ok();
  base::Result<http::Hijacked> first = base::Fail("not run"), second = base::Fail("not run");
  auto inner = Handler([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    seen = &w;
    flushed = co_await w.Flush();
    first = w.Hijack();
    second = w.Hijack();
    throw BrokenHandler("after hijack");
  });
  auto h = WrapHandlerWithRecovery(WrapHandlerWithLogging(inner, logs.logger), logs.logger);

  FakeResponseWriter server;
  server.canFlush = false;
  server.hijackable = true;
  server.hijackBuffered = "GET /next";
  // Stands for a foreign wrapper between the server's writer and the layers. The handler must see
  // this very object, while the record has to be found in the writer beneath it.
  ForwardingWriter outer(server);
  auto r = MakeRequest("GET", "/ws");
  RunCoro(h->ServeHTTP(outer, r));
  EXPECT_EQ(seen, &outer);
  EXPECT_FALSE(flushed);  // nobody beneath can flush: reported, not hidden
  EXPECT_TRUE(flushed.error().Is(http::ErrNotSupported));
  ASSERT_TRUE(first);
  // Bytes the server had already read past the request must come along with the connection, or the
  // new owner would lose them.
  EXPECT_EQ(first->buffered, "GET /next");
  EXPECT_FALSE(second);  // taken once only
  // Recovery read the server writer's record through the wrapper: hijacked, so neither a 500 nor an abort.
  EXPECT_EQ(logs.With("panic_recovered").size(), 1u);
  EXPECT_FALSE(server.aborted);
  EXPECT_EQ(server.status, 0);

  // A writer that keeps no record (a test double, say) reports an untouched one: status 200, nothing sent.
  struct Bare final : http::ResponseWriter {
    // Only the basic operations are overridden, so anything asked about status or progress gets
    // the base class's default answer.
    http::Header h;
    http::Header& Header() override { return h; }
    void WriteHeader(int) override {}
    asio::awaitable<base::Status> Write(std::string_view) override { co_return base::Ok(); }
    asio::awaitable<base::Status> Flush() override { co_return base::Ok(); }
    void Abort() override {}
  } bare;
  // The handler sends 404 and 4 bytes, yet the line must show 200 and 0. That proves logging reads
  // the writer's record and does not track the calls itself.
  auto logged = WrapHandlerWithLogging(Handler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                                         w.WriteHeader(404);
                                         (void)co_await w.Write("gone");
                                       }),
                                       logs.logger);
  auto r2 = MakeRequest("GET", "/bare");
  RunCoro(logged->ServeHTTP(bare, r2));
  auto lines = logs.With("http_request");
  // The same capture served the request above, but that one threw and left no http_request line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["bytes_out"], 0);
}

// A null inner body reads as an immediate end, a success with 0 bytes and not an error, and
// closing it does no harm.
TEST(CountingReadCloserTest, WithoutInnerBodyIsEmpty) {
  countingReadCloser c(nullptr);
  base::Result<std::size_t> got;
  char buf[8];
  // The captures live in a temporary lambda that lasts until the end of this statement, so the
  // coroutine must finish inside RunCoro.
  RunCoro([&]() -> asio::awaitable<void> { got = co_await c.Read(buf); }());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  c.Close();
  EXPECT_EQ(c.n(), 0);
}

}  // namespace
}  // namespace kavren::server
