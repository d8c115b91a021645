/*
 * Checks the named metric set as a service uses it: its contents at start, the HTTP handler that
 * renders its registry, and the middleware that counts and times requests. Requests run through
 * fake HTTP objects, and the tests then read the series back by labels or search the rendered
 * text. Several tests also pass the text to promtool, which must be installed. The later tests
 * press on the limits of the request families, where excess or overlong label sets are folded into
 * one series labelled "other".
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/promtool_check.h"
#include "support/fake_http.h"

namespace kavren::metrics {
namespace {

namespace http = net::http;
namespace asio = boost::asio;
using kavren::testing::CheckMetricsText;
using kavren::testing::FakeResponseWriter;
using kavren::testing::MakeRequest;
using kavren::testing::Serve;

// Returns the "<name> <kind>" part of each TYPE line, in text order. The 7 skipped characters are
// the length of "# TYPE ", and the search resumes at the line's end.
std::vector<std::string> TypeLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find("# TYPE ", pos)) != std::string::npos) {
    const std::size_t end = text.find('\n', pos);
    out.push_back(text.substr(pos + 7, end - pos - 7));
    pos = end;
  }
  return out;
}

// Names of the named set that the text-format linter flags, and why they stand: they are the set's fixed
// names, which dashboards and the metric storage already use.
const std::set<std::string> kToleratedLint = {
    "kavren_db_connection_wait_count",  // a gauge whose name ends in _count
    "kavren_peers_total",               // a gauge whose name ends in _total
};

TEST(MetricsSetTest, ExposesAllSixtyThreeAtStart) {
  // With a null registry the set creates its own, named after the service.
  auto m = NewWithRegistry("ingress", nullptr);
  ASSERT_NE(m->Registry, nullptr);
  EXPECT_EQ(m->Registry->Service(), "ingress");
  const std::string text = m->Registry->RenderPrometheus();
  const auto types = TypeLines(text);
  EXPECT_EQ(types.size(), 63u);
  std::set<std::string> names;
  for (const auto& t : types) names.insert(t.substr(0, t.find(' ')));
  // The set drops repeats, so equal sizes mean that no name has two TYPE lines.
  EXPECT_EQ(names.size(), types.size()) << "a name with two TYPE lines";

  // Plain metrics show a zero sample from the start, before anything has touched them.
  EXPECT_NE(text.find("# TYPE kavren_enrolls_total counter\nkavren_enrolls_total 0\n\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE kavren_sse_connections gauge\nkavren_sse_connections 0\n\n"), std::string::npos);
  EXPECT_NE(text.find("kavren_quic_connection_duration_seconds_bucket{le=\"86400\"} 0\n"
                      "kavren_quic_connection_duration_seconds_bucket{le=\"+Inf\"} 0\n"
                      "kavren_quic_connection_duration_seconds_sum 0.0000\n"
                      "kavren_quic_connection_duration_seconds_count 0\n\n"),
            std::string::npos);
  // A labelled family has no series until a label set is used, so only its HELP and TYPE lines
  // appear, directly followed by the blank line.
  EXPECT_NE(text.find("# HELP kavren_http_requests_total Total number of HTTP requests.\n"
                      "# TYPE kavren_http_requests_total counter\n\n"),
            std::string::npos);
  EXPECT_EQ(m->HTTPRequestDuration->Buckets(), DefaultBuckets());
  EXPECT_EQ(m->TCPRelayEnded->Buckets(), (std::vector<double>{0.1, 1, 10, 60, 300, 3600}));
  EXPECT_EQ(m->IngressRequestsTotal->LabelNames(), (std::vector<std::string>{"resource_id", "host", "mode", "status"}));

  const auto res = CheckMetricsText(text);
  // A missing promtool fails the test here; it is not skipped.
  ASSERT_TRUE(res.ran) << "promtool is needed (package prometheus)";
  EXPECT_TRUE(UntoleratedFindings(res, kToleratedLint).empty()) << res.output;
}

TEST(MetricsSetTest, NamesAlreadyRegisteredAreSkipped) {
  auto registry = NewMetricsRegistry("ingress");
  auto mine = NewCounter("kavren_enrolls_total", "Mine.");
  // The value 5 and the help text "Mine." mark the caller's counter, so the rendered text shows
  // which of the two counters was kept.
  mine->Add(5);
  registry->MustRegister(mine);
  auto m = NewWithRegistry("ingress", registry);
  EXPECT_EQ(m->Registry, registry);
  EXPECT_EQ(registry->GetCounter("kavren_enrolls_total"), mine);
  const std::string text = registry->RenderPrometheus();
  EXPECT_NE(
      text.find("# HELP kavren_enrolls_total Mine.\n# TYPE kavren_enrolls_total counter\nkavren_enrolls_total 5\n"),
      std::string::npos);
  // Still 63, because the caller's counter takes the place of the set's own one and is not added
  // to it.
  EXPECT_EQ(TypeLines(text).size(), 63u);
}

TEST(MetricsSetTest, RateLimitRecorders) {
  auto m = NewWithRegistry("ingress", nullptr);
  // The flag selects the decision label: true counts as "allowed", false as "blocked". One and two
  // calls give different counts, so swapped labels would be noticed.
  m->RecordRateLimitDecision("quic", true);
  m->RecordRateLimitDecision("quic", false);
  m->RecordRateLimitDecision("quic", false);
  m->SetRateLimitTrackerSize("quic", 12);
  EXPECT_EQ(m->QuicRateLimitDecisionsTotal->Get({{"component", "quic"}, {"decision", "allowed"}}), 1u);
  EXPECT_EQ(m->QuicRateLimitDecisionsTotal->Get({{"component", "quic"}, {"decision", "blocked"}}), 2u);
  EXPECT_EQ(m->QuicRateLimitTrackerSize->Get({{"component", "quic"}}), 12.0);
  // The set's MustRegister leaves its registry as it was: the count stays at 63 after the call.
  m->MustRegister(NewCounter("ignored_total", "h"));
  EXPECT_EQ(TypeLines(m->Registry->RenderPrometheus()).size(), 63u);
}

TEST(MetricsHandlerTest, UnavailableWithoutSetOrRegistry) {
  // A default-constructed set has no registry, which must give the same 503 answer as having no
  // set at all.
  auto noRegistry = std::make_shared<Metrics>();
  for (const auto& set : {std::shared_ptr<const Metrics>(), std::shared_ptr<const Metrics>(noRegistry)}) {
    auto h = Handler(set);
    auto r = MakeRequest("GET", "/metrics");
    FakeResponseWriter w = Serve(*h, r);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, "metrics unavailable\n");
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(MetricsHandlerTest, RendersTheRegistryForAnyMethod) {
  auto m = NewWithRegistry("ingress", nullptr);
  m->EnrollsTotal->Inc();
  // The handler does not look at the method, so even HEAD gets the full text written to the fake.
  for (const char* method : {"GET", "POST", "HEAD"}) {
    auto h = Handler(m);
    auto r = MakeRequest(method, "/metrics");
    FakeResponseWriter w = Serve(*h, r);
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The handler is not wrapped in the middleware here, so serving adds no series and a later
    // render gives the same text.
    EXPECT_EQ(w.body, m->Registry->RenderPrometheus());
    EXPECT_NE(w.body.find("\nkavren_enrolls_total 1\n"), std::string::npos);
  }
}

TEST(MetricsHandlerTest, FailedWriteAnswers500WhenNothingWasSent) {
  auto m = NewWithRegistry("ingress", nullptr);
  auto h = Handler(m);
  auto r = MakeRequest("GET", "/metrics");
  FakeResponseWriter w;
  // Makes the fake's body writes fail. The writer is set up by hand and run through RunCoro
  // because the error has to be in place before the handler starts.
  w.writeError = "connection reset";
  kavren::testing::RunCoro(h->ServeHTTP(w, r));
  // The head went out with the first write, so the status stays; the failure is still answered.
  EXPECT_EQ(w.status, 200);
  // The status stays at 200, so it cannot show the late answer. The number of WriteHeader calls
  // does.
  EXPECT_GE(w.writeHeaderCalls, 2);
}

// Builds a handler that sends a fixed status and body. Status 0 skips WriteHeader, so the first
// write sends the implicit 200. The captured values live in the lambda and not in the coroutine's
// frame, so the handler must be kept until the request has finished.
http::HandlerPtr Responder(int status, std::string body = "ok") {
  return http::MakeHandler([status, body](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    if (status != 0) w.WriteHeader(status);
    co_await w.Write(body);
  });
}

// Reads one request counter by its full label set. A set that was not stored under its own labels
// reads as 0, which the folding tests below rely on.
uint64_t Requests(const Metrics& m, std::string method, std::string path, std::string status) {
  return m.HTTPRequestsTotal->Get({{"method", method}, {"path", path}, {"status", status}});
}

TEST(MetricsMiddlewareTest, CountsAndTimesByMethodPathStatus) {
  struct Case {
    std::string method, target;
    int status;  // 0: the handler only writes a body
    std::string wantPath, wantStatus;
  };
  // The path label is the decoded path without the query: "/a?b=c" becomes "/a" and "/a%2Fb"
  // becomes "/a/b". The method keeps its case, so "get" is not changed to "GET".
  const Case cases[] = {
      {"GET", "/ok", 0, "/ok", "200"},      {"GET", "/missing", 404, "/missing", "404"},
      {"POST", "/a?b=c", 201, "/a", "201"}, {"GET", "/a%2Fb", 0, "/a/b", "200"},
      {"get", "/x", 500, "/x", "500"},
  };
  for (const auto& c : cases) {
    // A new set per case, so that the series count of 1 below speaks for this request alone.
    auto m = NewWithRegistry("ingress", nullptr);
    auto h = WrapHandler(m, Responder(c.status));
    auto r = MakeRequest(c.method, c.target);
    FakeResponseWriter w = Serve(*h, r);
    EXPECT_EQ(w.body, "ok");
    EXPECT_EQ(Requests(*m, c.method, c.wantPath, c.wantStatus), 1u) << c.target;
    auto& hist = m->HTTPRequestDuration->With({{"method", c.method}, {"path", c.wantPath}, {"status", c.wantStatus}});
    const auto snap = hist.GetSnapshot();
    EXPECT_EQ(snap.Count, 1u) << c.target;
    // Only a lower bound, since the elapsed time varies and may be too short to measure.
    EXPECT_GE(snap.Sum, 0.0);
    EXPECT_EQ(m->HTTPRequestsTotal->SeriesCount(), 1u);
  }
}

TEST(MetricsMiddlewareTest, AThrowingHandlerIsNotCounted) {
  auto m = NewWithRegistry("ingress", nullptr);
  auto h = WrapHandler(m, http::MakeHandler([](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
                         throw std::runtime_error("boom");
                         // Never reached, but it makes the lambda a coroutine. Without it the
                         // lambda would be an ordinary function that throws when called, before
                         // anything is awaited.
                         co_return;
                       }));
  auto r = MakeRequest("GET", "/boom");
  // The exception passes through the middleware to the caller, and neither family gains a series
  // for the request.
  EXPECT_THROW(Serve(*h, r), std::runtime_error);
  EXPECT_EQ(m->HTTPRequestsTotal->SeriesCount(), 0u);
  EXPECT_EQ(m->HTTPRequestDuration->SeriesCount(), 0u);
}

TEST(MetricsMiddlewareTest, ScrapeShowsItselfFromTheNextScrape) {
  auto m = NewWithRegistry("ingress", nullptr);
  auto h = WrapHandler(m, Handler(m));
  auto r1 = MakeRequest("GET", "/metrics");
  FakeResponseWriter first = Serve(*h, r1);
  // The request is counted only after the handler has finished, so the first scrape renders its
  // text before its own series exists. The second scrape then shows a count of 1 for the first.
  EXPECT_EQ(first.body.find("path=\"/metrics\""), std::string::npos);
  auto r2 = MakeRequest("GET", "/metrics");
  FakeResponseWriter second = Serve(*h, r2);
  EXPECT_NE(second.body.find("kavren_http_requests_total{method=\"GET\",path=\"/metrics\",status=\"200\"} 1\n"),
            std::string::npos)
      << second.body;
}

// The status label is the final status the client got: informational heads are not it, and a status
// written after the head went out (by a write, a flush or an earlier status) changes nothing.
TEST(MetricsMiddlewareTest, LabelsTheStatusTheClientGot) {
  struct Case {
    std::string name;
    http::HandlerFn fn;
    std::string wantStatus;
  };
  // 103 is informational and is passed over, while 101 ends the HTTP exchange and counts as the
  // final status. A handler that sends no status at all, as after the flush or the hijack, is
  // labelled 200.
  const std::vector<Case> cases = {
      {"informational then final", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         w.WriteHeader(103);
         w.WriteHeader(201);
         co_await w.Write("ok");
       }, "201"},
      {"informational then a write", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         w.WriteHeader(103);
         co_await w.Write("ok");
       }, "200"},
      {"status after the head", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         w.WriteHeader(202);
         co_await w.Write("ok");
         w.WriteHeader(500);
       }, "202"},
      {"status after a flush", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         co_await w.Flush();
         w.WriteHeader(404);
       }, "200"},
      {"switching protocols", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         w.WriteHeader(101);
         co_return;
       }, "101"},
      {"hijacked", [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
         EXPECT_TRUE(w.Hijack());
         co_return;
       }, "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewWithRegistry("ingress", nullptr);
    auto h = WrapHandler(m, http::MakeHandler(c.fn));
    auto r = MakeRequest("GET", "/s");
    FakeResponseWriter w;
    // The hijack case needs this, as its handler expects Hijack to succeed. The other handlers do
    // not call it.
    w.hijackable = true;
    kavren::testing::RunCoro(h->ServeHTTP(w, r));
    EXPECT_EQ(Requests(*m, "GET", "/s", c.wantStatus), 1u);
    EXPECT_EQ(m->HTTPRequestsTotal->SeriesCount(), 1u);
  }
}

// The handler gets the writer the middleware got: flushes and aborts reach it with their results unchanged.
TEST(MetricsMiddlewareTest, HandlerGetsTheWriterItself) {
  auto m = NewWithRegistry("ingress", nullptr);
  FakeResponseWriter inner;
  // Makes Flush fail with ErrNotSupported, so the test can see whether that error reaches the
  // handler unchanged.
  inner.canFlush = false;
  http::ResponseWriter* seen = nullptr;
  // Starts as success, so the failure checked below can only have come from the Flush call.
  base::Status flushed = base::Ok();
  auto h = WrapHandler(m, http::MakeHandler([&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                         seen = &w;
                         w.Header().Set("X-A", "1");
                         w.WriteHeader(418);
                         (void)co_await w.Write("abc");
                         flushed = co_await w.Flush();
                         w.Abort();
                       }));
  auto r = MakeRequest("GET", "/t");
  kavren::testing::RunCoro(h->ServeHTTP(inner, r));
  // Compares addresses: a wrapping writer would fail here even if it forwarded each call
  // correctly.
  EXPECT_EQ(seen, &inner);
  EXPECT_EQ(inner.status, 418);
  EXPECT_EQ(inner.sentHeader.Get("X-A"), "1");
  EXPECT_EQ(inner.body, "abc");
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().Is(http::ErrNotSupported));
  EXPECT_TRUE(inner.aborted);
  EXPECT_EQ(Requests(*m, "GET", "/t", "418"), 1u);
}

TEST(MetricsMiddlewareTest, WithoutASetItOnlyServes) {
  // With a null set the wrapped handler must still answer, and there is nowhere to count the
  // request.
  auto h = WrapHandler(nullptr, Responder(204, ""));
  auto r = MakeRequest("GET", "/x");
  FakeResponseWriter w = Serve(*h, r);
  EXPECT_EQ(w.status, 204);
}

// Regression: request paths went into label values unchanged, so one request for "/%FF.css" or "/%00.css"
// put invalid UTF-8 or a NUL into the exposition and every later scrape failed to parse.
TEST(MetricsMiddlewareTest, HostilePathsLeaveTheExpositionParseable) {
  auto m = NewWithRegistry("ingress", nullptr);
  auto h = WrapHandler(m, Responder(0));
  // The first three need escaping in a label value: a quote, a backslash and a newline. The others
  // decode to bytes that cannot stand in the text as they are: a lone 0xff, a NUL, a broken
  // two-byte sequence and an encoded surrogate.
  const std::vector<std::string> targets = {"/q\"x.css", "/b\\s.css",   "/n%0Aa.css",    "/%FF.css",
                                            "/%00.css",  "/%C3%28.css", "/%ED%A0%80.css"};
  for (const auto& t : targets) {
    auto r = MakeRequest("GET", t);
    Serve(*h, r);
  }
  // "/%FF.css" and "/%00.css" both read "/\uFFFD.css".
  EXPECT_EQ(m->HTTPRequestsTotal->SeriesCount(), targets.size() - 1);
  const std::string text = m->Registry->RenderPrometheus();
  EXPECT_NE(text.find("path=\"/q\\\"x.css\""), std::string::npos);
  EXPECT_NE(text.find("path=\"/b\\\\s.css\""), std::string::npos);
  EXPECT_NE(text.find("path=\"/n\\na.css\""), std::string::npos);
  // The bytes ef bf bd are U+FFFD, the replacement character, in UTF-8.
  EXPECT_NE(text.find("path=\"/\xef\xbf\xbd.css\""), std::string::npos);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  const auto res = CheckMetricsText(text);
  ASSERT_TRUE(res.ran);
  EXPECT_TRUE(UntoleratedFindings(res, kToleratedLint).empty()) << res.output;
}

// Regression: every distinct path added a series to both request families for the life of the process.
TEST(MetricsMiddlewareTest, DistinctPathsAreCapped) {
  auto m = NewWithRegistry("ingress", nullptr);
  auto h = WrapHandler(m, Responder(0));
  for (int i = 0; i < 20000; ++i) {
    auto r = MakeRequest("GET", "/r" + std::to_string(i) + ".css");
    Serve(*h, r);
  }
  // The cap does not include the "other" series, hence the extra one. Paths that come before the
  // cap is reached keep their own series, and each later request adds one to "other".
  EXPECT_EQ(m->HTTPRequestsTotal->SeriesCount(), kRequestSeriesPerFamily + 1);
  EXPECT_EQ(m->HTTPRequestDuration->SeriesCount(), kRequestSeriesPerFamily + 1);
  EXPECT_EQ(Requests(*m, "other", "other", "other"), 20000u - kRequestSeriesPerFamily);
  uint64_t total = 0;
  m->HTTPRequestsTotal->ForEachSeries([&total](const Counter& c) { total += c.Get(); });
  EXPECT_EQ(total, 20000u) << "nothing is lost, only folded";
  // Each family keeps its own fold count. One request past the cap therefore adds one under both
  // names.
  for (const char* family : {"kavren_http_requests_total", "kavren_http_request_duration_seconds"}) {
    EXPECT_EQ(m->MetricSeriesFolded->Get({{"family", family}}), 20000u - kRequestSeriesPerFamily) << family;
  }
}

// A label set of a request family is stored only when its values hold at most kRequestLabelBytes together;
// a longer one is counted under "other" even while the family has room.
TEST(MetricsMiddlewareTest, LongLabelValuesAreFoldedIntoOther) {
  auto m = NewWithRegistry("ingress", nullptr);
  auto h = WrapHandler(m, Responder(0));
  // "GET" and "200" are 6 of the bytes.
  const std::string fits = "/" + std::string(kRequestLabelBytes - 7, 'a');
  // The path above has kRequestLabelBytes - 6 bytes and fills the limit exactly with "GET" and
  // "200". One more byte puts this one over.
  const std::string tooLong = fits + "b";
  for (const auto& path : {fits, tooLong}) {
    auto r = MakeRequest("GET", path);
    Serve(*h, r);
  }
  EXPECT_EQ(Requests(*m, "GET", fits, "200"), 1u);
  EXPECT_EQ(Requests(*m, "GET", tooLong, "200"), 0u);
  EXPECT_EQ(Requests(*m, "other", "other", "other"), 1u);
  EXPECT_EQ(m->MetricSeriesFolded->Get({{"family", "kavren_http_requests_total"}}), 1u);
  // A value made longer by sanitizing counts with its stored length ("\xff" is stored as 3 bytes).
  const std::string grows = "/" + std::string(kRequestLabelBytes - 9, 'c') + "%FF";
  // As received, the path has kRequestLabelBytes - 7 bytes and would fit with one byte to spare.
  // Its last byte grows from 1 to 3, which brings the labels to kRequestLabelBytes + 1, so the
  // request is folded.
  auto r = MakeRequest("GET", grows);
  Serve(*h, r);
  EXPECT_EQ(Requests(*m, "other", "other", "other"), 2u);
}

// Whatever clients send (more label sets than any cap, every value at the byte bound and made of bytes the
// exposition escapes), a scrape of every request family together stays under 2 MB and parses.
TEST(MetricsSetTest, RequestFamiliesRenderUnderTwoMegabytesAtWorst) {
  auto m = NewWithRegistry("ingress", nullptr);
  // Distinct texts of n bytes, each byte a double quote or a backslash (two bytes each when rendered).
  auto hostile = [](std::size_t n, int i) {
    std::string v(n, '"');
    // Writes the low bits of i into the text, a set bit as a backslash and a clear one as a quote,
    // so different i give different texts of equal length. Stopping at 31 keeps the shift inside
    // an int. Numbers below 20000 need 15 bits, so n must be at least 15 for the texts to stay
    // distinct.
    for (std::size_t b = 0; b < n && b < 31; ++b) {
      if ((i >> b) & 1) v[b] = '\\';
    }
    return v;
  };
  const std::size_t third = kRequestLabelBytes / 3;
  for (int i = 0; i < 20000; ++i) {
    const std::string a = hostile(third, i), b = hostile(kRequestLabelBytes - third - 3, i);
    // The three values, with "503" as 3 bytes, add up to exactly kRequestLabelBytes, the longest
    // set that is still stored under its own labels. The value 2^60 renders as 19 digits, which
    // makes the sample lines long too.
    m->HTTPRequestsTotal->WithLabelValues({a, b, "503"}).Add(uint64_t{1} << 60);
    m->HTTPRequestDuration->WithLabelValues({a, b, "503"}).Observe(1e9);
    const std::string c = hostile(third, i), d = hostile(third, ~i), e = hostile(kRequestLabelBytes - 2 * third - 3, i);
    // Again the four values fill the limit exactly: two thirds, the remainder less 3, and "503".
    // Using ~i for the second value flips its pattern relative to the first.
    m->IngressRequestsTotal->WithLabelValues({c, d, e, "503"}).Add(uint64_t{1} << 60);
    m->IngressRequestDuration->WithLabelValues({c, d, e}).Observe(1e9);
  }
  const std::string text = m->Registry->RenderPrometheus();
  EXPECT_LT(text.size(), 2u << 20);
  // Without a lower bound the size check would also pass if most of the load were dropped, for
  // example by labels one byte too long that all fold into "other".
  EXPECT_GT(text.size(), 1u << 20) << "the worst case is what it was meant to be";
  const auto res = CheckMetricsText(text);
  ASSERT_TRUE(res.ran);
  EXPECT_TRUE(UntoleratedFindings(res, kToleratedLint).empty()) << res.output;
}

}  // namespace
}  // namespace kavren::metrics
