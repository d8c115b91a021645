// The request path's building blocks: error classification, the retry wrapper, the body limit, the status
// writer and the upstream transport cache.
#include "ingress/proxy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "base/context.h"
#include "ingress/edge.h"
#include "net/http/errors.h"
#include "net/http/transport.h"
#include "support/deadlines.h"
#include "support/fake_http.h"
#include "support/http_test_server.h"

namespace kavren::ingress {
namespace {

namespace asio = boost::asio;
namespace http = net::http;
using kavren::testing::FakeBody;
using kavren::testing::RunCoro;

// ---------------------------------------------------------------------------------------------------------
// classifyProxyError

struct ClassifyCase {
  // Goes to SCOPED_TRACE, so a failed check inside the shared loop still says which row it came
  // from.
  std::string name;
  std::optional<base::Error> err;  // nullopt: no error at all
  int status;
  std::string message;
  char domain;  // 'P'roxy, 'D'estination, 'M'esh
};

// Checks the flags in a fixed order and stops at the first one set, so a second flag would go
// unnoticed here. checkClassification counts the flags separately for that reason. '?' matches no
// expected letter, so a status with no flag fails the comparison.
char domainOf(const ErrorStatus& s) {
  if (s.Proxy) return 'P';
  if (s.Destination) return 'D';
  if (s.Mesh) return 'M';
  return '?';
}

// Builds the error from an errno value through the same FromErrorCode conversion that the HTTP
// layer offers, so these rows exercise the mapping from system codes as well as the classifier.
// The value must be an errno, because it is read in the system category.
base::Error sysError(int errnum) {
  return http::FromErrorCode("dial tcp 10.0.0.9:80: connect", boost::system::error_code(errnum, boost::system::system_category()));
}

// Shared by the two table tests. It uses EXPECT checks throughout, so one wrong row does not hide
// the results of those after it.
void checkClassification(const std::vector<ClassifyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The classifier takes a pointer, and null stands for "no error". The pointer refers into the
    // case itself, which outlives the call.
    ProxyErrorAnswer a = classifyProxyError(c.err ? &*c.err : nullptr);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.message, c.message);
    EXPECT_EQ(domainOf(a.domain), c.domain);
    // Adding the flags as integers proves that exactly one is set: a status with both Proxy and
    // Mesh set would pass the letter check as 'P' but give 2 here.
    EXPECT_EQ(int(a.domain.Proxy) + int(a.domain.Destination) + int(a.domain.Mesh), 1) << "exactly one domain";
  }
}

// Rows that need two words in the text come with counterparts holding just one of them. "mesh
// target ... unauthorized" gives the mesh answer, while "mesh target" alone and "unauthorized"
// alone both fall through to 502 "upstream error". Wrapped variants show that a sentinel is still
// recognised once a prefix has been added.
TEST(ProxyClassify, EveryRow) {
  checkClassification({
      {"no error", std::nullopt, 502, "upstream error", 'P'},
      {"body too large", http::ErrBodyTooLarge, 413, "request body exceeds limit", 'P'},
      {"body too large wrapped", http::ErrBodyTooLarge.Wrap("proxy: copy request body: "), 413,
       "request body exceeds limit", 'P'},
      {"deadline", base::ErrDeadlineExceeded, 504, "request timeout", 'P'},
      {"deadline wrapped", base::ErrDeadlineExceeded.Wrap("round trip: "), 504, "request timeout", 'P'},
      {"canceled", base::ErrCanceled, 502, "request canceled", 'P'},
      {"canceled wrapped", base::ErrCanceled.Wrap("read response: "), 502, "request canceled", 'P'},
      {"net timeout", http::ErrTimeout.WithMessage("dial tcp 10.0.0.9:80: i/o timeout"), 504, "connection timeout",
       'D'},
      {"ETIMEDOUT", sysError(ETIMEDOUT), 504, "connection timeout", 'D'},
      // The sentinel alone decides: these texts name no condition of their own.
      {"refused by identity", http::ErrConnRefused.WithMessage("dial: backend said no"), 502, "service unavailable",
       'D'},
      {"ECONNREFUSED", sysError(ECONNREFUSED), 502, "service unavailable", 'D'},
      {"net unreachable by identity", http::ErrNetUnreachable.WithMessage("dial: x"), 502, "peer not reachable", 'D'},
      {"host unreachable by identity", http::ErrHostUnreachable.WithMessage("dial: y"), 502, "peer not reachable",
       'D'},
      {"ENETUNREACH", sysError(ENETUNREACH), 502, "peer not reachable", 'D'},
      {"EHOSTUNREACH", sysError(EHOSTUNREACH), 502, "peer not reachable", 'D'},
      {"refused text", base::Error("mesh stream 7: connection refused"), 502, "service unavailable", 'D'},
      {"no route text", base::Error("mesh: no route to host"), 502, "peer not reachable", 'D'},
      {"unreachable text", base::Error("mesh: network is unreachable"), 502, "peer not reachable", 'D'},
      {"mesh target unauthorized", base::Error("mesh target peer-1: unauthorized"), 502, "mesh target unavailable",
       'M'},
      {"mesh target alone", base::Error("mesh target peer-1 gone"), 502, "upstream error", 'P'},
      {"unauthorized alone", base::Error("unauthorized"), 502, "upstream error", 'P'},
      {"mesh version mismatch", base::Error("mesh transport: protocol version mismatch (2 != 3)"), 502,
       "mesh protocol version mismatch", 'M'},
      {"version mismatch alone", base::Error("tls: version mismatch"), 502, "upstream error", 'P'},
      {"service id", base::Error("dial: mesh ingress requires service_id"), 502, "mesh configuration error", 'M'},
      {"no endpoints", base::Error("no endpoints found for mesh node n-42"), 502, "mesh peer not connected", 'M'},
      {"not enrolled", base::Error("node not enrolled for mesh connectivity"), 502, "ingress not enrolled for mesh",
       'M'},
      {"quic timeout", base::Error("quic: idle timeout reached"), 504, "mesh connection timeout", 'M'},
      {"timeout without quic", base::Error("read timeout"), 502, "upstream error", 'P'},
      {"anything else", base::Error("tls: bad certificate"), 502, "upstream error", 'P'},
  });
}

// Each error here satisfies two rules, which pins their order. For example "connection refused
// after quic handshake timeout" holds both "quic" and "timeout" and would be a 504 in the mesh
// domain, but the refused rule comes first and gives 502 in the destination domain. Moving a rule
// in the classifier can change these answers even when EveryRow still passes.
TEST(ProxyClassify, FirstMatchingRowWins) {
  checkClassification({
      {"refused text before quic timeout", base::Error("connection refused after quic handshake timeout"), 502,
       "service unavailable", 'D'},
      {"deadline identity before refused text", base::ErrDeadlineExceeded.WithMessage("connection refused"), 504,
       "request timeout", 'P'},
      {"body limit before canceled text", http::ErrBodyTooLarge.WithMessage("context canceled"), 413,
       "request body exceeds limit", 'P'},
      {"net timeout before refused text", http::ErrTimeout.WithMessage("connect: connection refused"), 504,
       "connection timeout", 'D'},
      {"refused identity before mesh text", http::ErrConnRefused.WithMessage("no endpoints found for mesh node x"),
       502, "service unavailable", 'D'},
      {"no route before mesh target", base::Error("mesh target unauthorized: no route to host"), 502,
       "peer not reachable", 'D'},
      {"version mismatch before not enrolled",
       base::Error("mesh transport version mismatch; node not enrolled for mesh connectivity"), 502,
       "mesh protocol version mismatch", 'M'},
      {"not enrolled before quic timeout", base::Error("node not enrolled for mesh connectivity (quic timeout)"), 502,
       "ingress not enrolled for mesh", 'M'},
  });
}

// Compares whole strings, so key order, capital letters and the absence of spaces are all part of
// the expected output. The initialisers fill the flags in the order Proxy, Destination, Mesh.
TEST(ProxyClassify, ErrorStatusJSONShape) {
  EXPECT_EQ(errorStatusJSON({true, false, false}), R"({"Proxy":true,"Destination":false,"Mesh":false})");
  EXPECT_EQ(errorStatusJSON({false, true, false}), R"({"Proxy":false,"Destination":true,"Mesh":false})");
  EXPECT_EQ(errorStatusJSON({false, false, true}), R"({"Proxy":false,"Destination":false,"Mesh":true})");
}

// ---------------------------------------------------------------------------------------------------------
// isTimeoutError / isConnectionError / retryBackoff

TEST(RetryClassify, TimeoutAndConnectionErrors) {
  struct Case {
    std::string name;
    std::optional<base::Error> err;
    // The two answers are checked separately because an error may be neither. "no route to host"
    // is such a case: classifyProxyError reports it as an unreachable peer, yet it does not count
    // as a connection error for retrying.
    bool timeout, connection;
  };
  const std::vector<Case> cases = {
      {"no error", std::nullopt, false, false},
      {"deadline sentinel", base::ErrDeadlineExceeded, true, false},
      {"deadline wrapped", base::ErrDeadlineExceeded.WithMessage("round trip aborted"), true, false},
      {"net timeout sentinel", http::ErrTimeout.WithMessage("dial took too long"), true, false},
      {"timeout text", base::Error("net/http: timeout awaiting response headers"), true, false},
      {"deadline text", base::Error("read: deadline exceeded"), true, false},
      {"refused", base::Error("dial tcp 127.0.0.1:1: connect: connection refused"), false, true},
      {"reset", base::Error("read: connection reset by peer"), false, true},
      {"no such host", base::Error("dial tcp: lookup nowhere.invalid: no such host"), false, true},
      {"net unreachable", base::Error("connect: network is unreachable"), false, true},
      {"no route is neither", base::Error("connect: no route to host"), false, false},
      {"canceled is neither", base::ErrCanceled, false, false},
      {"other", base::Error("tls: bad certificate"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both predicates must accept null and answer false, which the "no error" row checks.
    const base::Error* e = c.err ? &*c.err : nullptr;
    EXPECT_EQ(isTimeoutError(e), c.timeout);
    EXPECT_EQ(isConnectionError(e), c.connection);
  }
}

// The wait doubles with each attempt from the base and is then capped: attempt 4 gives 100 ms * 16
// = 1600 ms, and attempt 5 would give 3200 ms but is held at 2000 ms. Jitter of up to one
// sixteenth is added on top.
TEST(RetryBackoff, StaysWithinTheJitterBandAndTheCap) {
  const base::Duration base = 100 * base::kMillisecond;
  const base::Duration max = 2 * base::kSecond;
  const std::vector<std::pair<int, base::Duration>> expected = {
      {0, 100 * base::kMillisecond}, {1, 200 * base::kMillisecond}, {2, 400 * base::kMillisecond},
      {3, 800 * base::kMillisecond}, {4, 1600 * base::kMillisecond}, {5, max},
      {6, max},                      {100, max},  // large attempts must not overflow past the cap
  };
  for (const auto& [attempt, d] : expected) {
    SCOPED_TRACE(attempt);
    bool jittered = false;
    // The jitter is random and one draw may happen to equal the plain wait, so many draws are
    // taken: each must lie in the band, and at least one must differ from its lower edge.
    for (int i = 0; i < 200; ++i) {
      base::Duration w = retryBackoff(attempt, base, max);
      ASSERT_GE(w, d);
      // The upper bound lies above the cap, since jitter is added after capping: a 2000 ms wait
      // may last up to 2125 ms. Code that relies on the maximum has to allow for that sixteenth.
      ASSERT_LE(w, d + d / 16);
      jittered = jittered || w != d;
    }
    EXPECT_TRUE(jittered) << "the wait never varied";
  }
  // A base above the cap is capped; a zero base waits not at all.
  base::Duration w = retryBackoff(0, 5 * base::kSecond, max);
  EXPECT_GE(w, max);
  EXPECT_LE(w, max + max / 16);
  // Exact equality, not a band: a zero base must give no jitter either, whatever the attempt
  // number.
  EXPECT_EQ(retryBackoff(3, base::Duration::zero(), max), base::Duration::zero());
}

// ---------------------------------------------------------------------------------------------------------
// retryTransport

struct Step {
  int status = 0;  // the response status when err is unset
  // When set, this wins over the status, and the scripted transport fails instead of answering.
  std::optional<base::Error> err;
};
Step Answer(int status) { return Step{status, std::nullopt}; }
// Leaves the status at 0, which later lets the body-closing check skip failed attempts, as they
// have no response body to close.
Step Failure(base::Error e) { return Step{0, std::move(e)}; }

// Records every request it is given (reading its body to the end) and answers from a script; the last step
// repeats once the script is used up.
class ScriptedTransport final : public http::RoundTripper {
 public:
  // What one attempt looked like when it arrived. The request and body pointers are kept only to
  // compare addresses and are never dereferenced, because the objects may be gone by the time a
  // test looks. The other fields are copies for the same reason.
  struct Call {
    const http::ClientRequest* req;
    const http::Body* body;
    std::string method, target, header;
    int64_t contentLength;
    bool hasBody;
    std::string bytes;
    base::ContextPtr ctx;
  };

  // The script must hold at least one step, since RoundTrip picks its answer by index from the end
  // of the range once the calls outnumber the steps.
  explicit ScriptedTransport(std::vector<Step> script) : script_(std::move(script)) {}

  asio::awaitable<base::Result<http::ClientResponse>> RoundTrip(http::ClientRequest& req) override {
    Call c{&req,       req.body.get(), req.method,       req.target, req.header.Get("X-Test"),
           req.contentLength, req.body != nullptr, std::string(), req.ctx};
    if (req.body) {
      // The limit of 64 MiB applies to this fake alone. A read error is returned before the call
      // is recorded, so a request whose body could not be read does not show up in the calls.
      auto all = co_await http::ReadAll(*req.body, 64 << 20);
      if (!all) co_return base::Fail(all.error());
      c.bytes = std::move(*all);
    }
    calls.push_back(std::move(c));
    // The current call is already in the list, hence the minus one. With three steps, the first
    // call takes index 0 and the fifth takes min(5, 3) - 1 = 2, the last step again.
    const Step& s = script_[std::min(calls.size(), script_.size()) - 1];
    // Added before the error return, so that this list and the calls keep matching indexes even
    // when an attempt fails.
    closed.push_back(false);
    if (s.err) co_return base::Fail(*s.err);
    http::ClientResponse resp;
    resp.status = s.status;
    // The body is given the address of its own flag, so this transport has to outlive the
    // responses it hands out.
    resp.body = std::make_unique<FakeBody>(std::vector<std::string>{"answer"}, &closed.back());
    co_return resp;
  }

  std::vector<Call> calls;
  // A deque, because adding at the end leaves existing elements where they are and earlier bodies
  // still point at their flags. A vector<bool> would not do: it packs its bits and has no
  // addressable bool elements.
  std::deque<bool> closed;  // per call: whether the wrapper closed that response's body

 private:
  std::vector<Step> script_;
};

// The number is that of retries after the first try, so fast(2) allows three calls in all. Waits
// of 1 to 2 ms keep the tests quick, and the switches for 5xx answers, connection errors and
// time-outs stay at their defaults.
RetryConfig fast(int attempts) {
  RetryConfig c;
  c.Attempts = attempts;
  c.BackoffBase = 1 * base::kMillisecond;
  c.BackoffMax = 2 * base::kMillisecond;
  return c;
}

// No chunks means no body object at all, whereas an empty list gives a body that yields no bytes.
// The tests rely on that difference. The length is passed on unchecked, so a test can declare -1
// for unknown or a value that disagrees with the chunks.
http::ClientRequest request(std::string method, std::optional<std::vector<std::string>> chunks = std::nullopt,
                            int64_t contentLength = 0) {
  http::ClientRequest r;
  r.method = std::move(method);
  r.address = "10.0.0.9:80";
  r.target = "/p?q=1";
  r.header.Set("X-Test", "kept");
  r.ctx = base::Context::Background();
  if (chunks) r.body = std::make_unique<FakeBody>(std::move(*chunks));
  r.contentLength = contentLength;
  return r;
}

using RoundTripResult = std::optional<base::Result<http::ClientResponse>>;

// Hands the result out through a reference so that the coroutine itself returns void and can be
// spawned detached. The transport, the request and the result slot must all outlive it.
asio::awaitable<void> roundTripInto(http::RoundTripper& rt, http::ClientRequest& req, RoundTripResult& out) {
  out.emplace(co_await rt.RoundTrip(req));
}

// An empty optional means the coroutine never reached its end, which is different from a round
// trip that ended in an error. Callers therefore test the optional before looking at the result
// inside.
RoundTripResult roundTrip(http::RoundTripper& rt, http::ClientRequest& req) {
  RoundTripResult out;
  RunCoro(roundTripInto(rt, req, out));
  return out;
}

// The script would answer 200 to a second call, so getting the 503 back proves that the
// request-path configuration makes no retry.
TEST(RetryTransport, ZeroAttemptsPassesTheSameRequestThrough) {
  auto fake = std::make_shared<ScriptedTransport>(std::vector<Step>{Answer(503), Answer(200)});
  retryTransport rt(fake, requestPathRetryConfig());
  auto req = request("PUT", std::vector<std::string>{"ab", "cd"}, 4);
  // Taken before the call, since the wrapper may move the body out of the request.
  const http::Body* original = req.body.get();
  auto res = roundTrip(rt, req);
  ASSERT_TRUE(res && *res);
  EXPECT_EQ((*res)->status, 503);
  ASSERT_EQ(fake->calls.size(), 1u);
  // The very request and its body object: nothing read ahead into memory.
  EXPECT_EQ(fake->calls[0].req, &req);
  EXPECT_EQ(fake->calls[0].body, original);
  EXPECT_EQ(fake->calls[0].bytes, "abcd");
  EXPECT_EQ(fake->calls[0].contentLength, 4);
  // The response is still held by the test at this point, so an open body means the wrapper left
  // closing it to the caller.
  EXPECT_FALSE(fake->closed[0]);
}

// With two retries and the script 503, 503, 200, a retried method makes exactly three calls and
// ends with 200, while any other method ends with the first 503. The lower-case and mixed-case
// rows show that the method is matched without regard to case.
TEST(RetryTransport, OnlyIdempotentMethodsAreRetried) {
  struct Case {
    std::string method;
    bool retried;
  };
  const std::vector<Case> cases = {{"GET", true},   {"PUT", true},     {"HEAD", true},  {"DELETE", true},
                                   {"OPTIONS", true}, {"get", true},   {"Options", true}, {"POST", false},
                                   {"PATCH", false}, {"CONNECT", false}, {"post", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto fake = std::make_shared<ScriptedTransport>(std::vector<Step>{Answer(503), Answer(503), Answer(200)});
    retryTransport rt(fake, fast(2));
    auto req = request(c.method, std::vector<std::string>{"xyz"}, 3);
    const http::Body* original = req.body.get();
    auto res = roundTrip(rt, req);
    ASSERT_TRUE(res && *res);
    if (c.retried) {
      EXPECT_EQ(fake->calls.size(), 3u);
      EXPECT_EQ((*res)->status, 200);
    } else {
      ASSERT_EQ(fake->calls.size(), 1u);
      EXPECT_EQ((*res)->status, 503);
      // A method that is not retried gets no buffering either: the inner transport sees the
      // caller's own request and body object, so a large POST can still be streamed.
      EXPECT_EQ(fake->calls[0].req, &req);
      EXPECT_EQ(fake->calls[0].body, original);
      EXPECT_EQ(fake->calls[0].bytes, "xyz");
    }
  }
}

// Covers which outcomes lead to another attempt and what is returned when the retries run out.
// With fast(2) and the answers 500, 502, 503, the third call is the last one allowed, so its 503
// goes to the caller as an ordinary response and not as an error.
TEST(RetryTransport, RetriesAsConfigured) {
  const base::Error refused = sysError(ECONNREFUSED);
  const base::Error timeout = http::ErrTimeout.WithMessage("dial tcp 10.0.0.9:80: i/o timeout");
  const base::Error reset = base::Error("read tcp 10.0.0.9:80: connection reset by peer");
  struct Case {
    std::string name;
    std::vector<Step> script;
    RetryConfig config;
    std::size_t calls;
    int status;         // 0: an error is expected
    std::string error;  // its text
  };
  // Takes the configuration by value, changes the copy and returns it, so a row can switch off one
  // setting inline.
  auto with = [](RetryConfig c, auto change) {
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"5xx retried, last one returned", {Answer(500), Answer(502), Answer(503)}, fast(2), 3, 503, ""},
      {"5xx then success", {Answer(503), Answer(200)}, fast(2), 2, 200, ""},
      {"4xx returned at once", {Answer(404), Answer(200)}, fast(2), 1, 404, ""},
      {"5xx kept when Retry5xx is off", {Answer(500), Answer(200)},
       with(fast(2), [](RetryConfig& c) { c.Retry5xx = false; }), 1, 500, ""},
      {"other error returned at once", {Failure(base::Error("tls: bad certificate")), Answer(200)}, fast(2), 1, 0,
       "tls: bad certificate"},
      {"connection refused retried", {Failure(refused), Answer(200)}, fast(2), 2, 200, ""},
      {"time-out retried", {Failure(timeout), Answer(200)}, fast(2), 2, 200, ""},
      {"refused kept when RetryConnErr is off", {Failure(refused), Answer(200)},
       with(fast(2), [](RetryConfig& c) { c.RetryConnErr = false; }), 1, 0, refused.Message()},
      {"time-out kept when RetryTimeout is off", {Failure(timeout), Answer(200)},
       with(fast(2), [](RetryConfig& c) { c.RetryTimeout = false; }), 1, 0, timeout.Message()},
      {"retryable error on the last attempt returned", {Failure(refused), Failure(timeout), Failure(reset)}, fast(2),
       3, 0, reset.Message()},
      {"error after a 5xx", {Answer(503), Failure(base::Error("tls: bad record"))}, fast(3), 2, 0, "tls: bad record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<ScriptedTransport>(c.script);
    retryTransport rt(fake, c.config);
    auto req = request("GET");
    auto res = roundTrip(rt, req);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(fake->calls.size(), c.calls);
    if (c.status != 0) {
      ASSERT_TRUE(*res) << res->error().Message();
      EXPECT_EQ((*res)->status, c.status);
    } else {
      ASSERT_FALSE(*res);
      // The texts must be equal, so the wrapper may not add a prefix to the error of the last
      // attempt or replace it with one from an earlier attempt.
      EXPECT_EQ(res->error().Message(), c.error);
    }
    // Every 5xx that was not handed back had its body closed (its connection is not left waiting).
    for (std::size_t i = 0; i + 1 < fake->closed.size(); ++i) {
      // Maps attempt i to its step by the same rule as the scripted transport. The loop bound
      // leaves out the last attempt, whose response belongs to the caller.
      if (c.script[std::min(i, c.script.size() - 1)].status >= 500) {
        EXPECT_TRUE(fake->closed[i]) << "attempt " << i;
      }
    }
    if (c.status != 0) {
      // The result is still in scope here, so the flag cannot have been set by its destruction. A
      // wrapper that closed the final body would leave the caller nothing to read.
      EXPECT_FALSE(fake->closed.back());
    }
  }
}

// Two failing answers force three attempts, each of which must carry the full body. A body can be
// read only once, so the wrapper has to buffer it and give each attempt a new reader over those
// bytes.
TEST(RetryTransport, EachAttemptGetsAFreshCopyOfTheBody) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> chunks;
    // This bounds the buffering: with 3 declared and "hel", "lo" supplied, each attempt sends
    // "hel" with length 3. With -1 the body is read to its end and the length becomes known, here
    // 5.
    int64_t declared;
    std::string sent;  // what every attempt must carry
  };
  const std::vector<Case> cases = {
      {"unknown length", std::vector<std::string>{"hel", "lo"}, -1, "hello"},
      {"declared length", std::vector<std::string>{"hel", "lo"}, 5, "hello"},
      {"declared length bounds the read", std::vector<std::string>{"hel", "lo"}, 3, "hel"},
      {"empty body", std::vector<std::string>{}, -1, ""},
      {"no body", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<ScriptedTransport>(std::vector<Step>{Answer(503), Answer(502), Answer(200)});
    retryTransport rt(fake, fast(2));
    auto req = request("PUT", c.chunks, c.declared);
    const http::Body* original = req.body.get();
    auto res = roundTrip(rt, req);
    ASSERT_TRUE(res && *res);
    EXPECT_EQ((*res)->status, 200);
    ASSERT_EQ(fake->calls.size(), 3u);
    std::vector<const http::Body*> bodies;
    for (const auto& call : fake->calls) {
      EXPECT_EQ(call.bytes, c.sent);
      EXPECT_EQ(call.contentLength, static_cast<int64_t>(c.sent.size()));
      // A body that turns out to be empty is sent as no body with length 0, just like a request
      // that never had one.
      EXPECT_EQ(call.hasBody, !c.sent.empty());
      EXPECT_EQ(call.method, "PUT");
      EXPECT_EQ(call.target, "/p?q=1");
      EXPECT_EQ(call.header, "kept");
      // All attempts share the caller's context, so ending it stops whichever attempt is running.
      EXPECT_EQ(call.ctx, req.ctx);
      if (call.hasBody) {
        EXPECT_NE(call.body, original);
        bodies.push_back(call.body);
      }
    }
    std::sort(bodies.begin(), bodies.end());
    // After sorting, equal addresses are neighbours, and unique returns the end only when there
    // are none.
    EXPECT_EQ(std::unique(bodies.begin(), bodies.end()), bodies.end()) << "a body reader was reused";
  }
}

// Chunks of 64 KiB, each filled with its own byte, so that a lost, repeated or reordered chunk shows.
std::vector<std::string> patterned(std::size_t total, std::string* whole) {
  std::vector<std::string> chunks;
  whole->clear();
  whole->reserve(total);
  for (std::size_t off = 0, k = 0; off < total; off += 64 * 1024, ++k) {
    // The fill byte runs from '!' to 'z' and repeats after 90 chunks. The last chunk holds what is
    // left: a total of 64 KiB + 100 gives one full chunk and one of 100 bytes.
    std::string chunk(std::min<std::size_t>(64 * 1024, total - off), static_cast<char>('!' + k % 90));
    *whole += chunk;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// With an unknown length, the wrapper learns that a body is too large only after reading past the
// limit. It must then send the bytes already read followed by the rest, once and without a retry,
// as the original can no longer be replayed. A body of exactly the limit still fits and is
// retried.
TEST(RetryTransport, BodyAboveTheBufferLimitIsSentOnceAndWhole) {
  struct Case {
    std::string name;
    std::size_t size;
    bool declare;
    std::size_t calls;
  };
  const std::size_t limit = static_cast<std::size_t>(maxRetryBodySize);
  const std::vector<Case> cases = {
      {"over the limit, declared length", limit + 100, true, 1},
      {"over the limit, unknown length", limit + 100, false, 1},
      {"one byte over, unknown length", limit + 1, false, 1},
      {"exactly the limit is still retried", limit, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    auto chunks = patterned(c.size, &whole);
    // The first answer is a 503, so a body sent once ends with 503 and a buffered one goes on to
    // the 200.
    auto fake = std::make_shared<ScriptedTransport>(std::vector<Step>{Answer(503), Answer(200)});
    retryTransport rt(fake, fast(3));
    auto req = request("PUT", std::move(chunks), c.declare ? static_cast<int64_t>(c.size) : -1);
    auto res = roundTrip(rt, req);
    ASSERT_TRUE(res && *res);
    ASSERT_EQ(fake->calls.size(), c.calls);
    EXPECT_EQ((*res)->status, c.calls == 1 ? 503 : 200);
    for (const auto& call : fake->calls) {
      EXPECT_EQ(call.bytes.size(), whole.size());
      // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies in full.
      EXPECT_TRUE(call.bytes == whole) << "body bytes differ from what the client sent";
      if (c.calls == 1) {
        // A body sent once keeps the length the client declared, including -1, because its true
        // size was never established. A buffered body carries the measured size instead.
        EXPECT_EQ(call.contentLength, c.declare ? static_cast<int64_t>(c.size) : -1);
      } else {
        EXPECT_EQ(call.contentLength, static_cast<int64_t>(c.size));
      }
    }
  }
}

// Fails partway: the first read gives up to three 'a' bytes and each later one fails. A reader
// thus already holds some data when the error arrives, which is the harder case to handle.
class FailingBody final : public http::Body {
 public:
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    if (!first_) co_return base::Fail("client went away");
    first_ = false;
    std::fill_n(buf.data(), std::min<std::size_t>(buf.size(), 3), 'a');
    co_return std::min<std::size_t>(buf.size(), 3);
  }

 private:
  bool first_ = true;
};

// The body is buffered before the first attempt, so a client that breaks off ends the request with
// the client's own error and the inner transport is never called.
TEST(RetryTransport, BodyReadErrorIsTheResult) {
  auto fake = std::make_shared<ScriptedTransport>(std::vector<Step>{Answer(200)});
  retryTransport rt(fake, fast(2));
  auto req = request("PUT");
  req.body = std::make_unique<FailingBody>();
  req.contentLength = -1;
  auto res = roundTrip(rt, req);
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().Message(), "client went away");
  EXPECT_TRUE(fake->calls.empty());
}

// The context pointer is taken by value, so the coroutine frame keeps the context alive while it
// waits on the timer.
asio::awaitable<void> cancelAfter(base::ContextPtr ctx, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  ctx->Cancel();
}

// The first attempt gets a 503 and the wrapper starts a wait of about 30 s. The context then ends
// after 20 ms, and the result must be the context's error, not the 503 that was waiting to be
// retried.
TEST(RetryTransport, ContextEndingDuringTheWaitEndsTheRequest) {
  struct Case {
    std::string name;
    bool deadline;  // else cancelled from outside
  };
  for (const auto& c : std::vector<Case>{{"canceled", false}, {"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<ScriptedTransport>(std::vector<Step>{Answer(503)});
    RetryConfig cfg;
    cfg.Attempts = 3;
    cfg.BackoffBase = 30 * base::kSecond;
    cfg.BackoffMax = 30 * base::kSecond;
    retryTransport rt(fake, cfg);
    auto req = request("GET");
    req.ctx = c.deadline ? base::Context::WithTimeout(base::Context::Background(), 20 * base::kMillisecond)
                         : base::Context::WithCancel(base::Context::Background());
    RoundTripResult res;
    // Declared after the transport, the request and the result, so it is destroyed before them,
    // and with it any coroutine that still refers to them.
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, roundTripInto(rt, req, res), asio::detached);
    // Runs on the same io_context as the round trip, so the cancel takes place while the retry
    // wait is suspended. The deadline case needs no helper, since its context ends by itself.
    if (!c.deadline) asio::co_spawn(io, cancelAfter(req.ctx, std::chrono::milliseconds(20)), asio::detached);
    io.run();
    // Far below the 30 s wait: the wait was cut short rather than served.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(res.has_value());
    ASSERT_FALSE(*res);
    EXPECT_TRUE(res->error().Is(c.deadline ? base::ErrDeadlineExceeded : base::ErrCanceled))
        << res->error().Message();
    // No further attempt may start once the context has ended, even though three retries were
    // allowed.
    EXPECT_EQ(fake->calls.size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------------------
// limitedBody

asio::awaitable<void> readAllInto(http::Body& b, base::Result<std::string>& out) {
  // The bound of 1 MiB is far above the size of these bodies, so a size error can only come from
  // the limitedBody under test.
  out = co_await http::ReadAll(b, 1 << 20);
}

base::Result<std::string> readAll(http::Body& b) {
  // A placeholder that is itself a failure, so a coroutine that never finished cannot pass for a
  // successful read of an empty body.
  base::Result<std::string> out = base::Fail("not run");
  RunCoro(readAllInto(b, out));
  return out;
}

// The limit is 10 bytes. Exactly 10 must pass however they are split, so reaching the limit is not
// yet an error; only an eleventh byte is. With "0123456789" followed by "A", the first read
// succeeds and the second one fails.
TEST(LimitedBody, PassesUpToTheLimitAndFailsPastIt) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool tooLarge;
  };
  const std::vector<Case> cases = {
      {"under the limit", {"0123", "45"}, false},
      {"exactly the limit in two reads", {"01234", "56789"}, false},
      {"exactly the limit at once", {"0123456789"}, false},
      {"one byte over at once", {"0123456789A"}, true},
      {"one byte over in a later read", {"0123456789", "A"}, true},
      {"far over", {std::string(4096, 'x')}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limitedBody body(std::make_unique<FakeBody>(c.chunks), 10);
    auto res = readAll(body);
    // The flag must agree with the outcome both ways, so a body that ended normally at the limit
    // is not reported as failed.
    EXPECT_EQ(body.failed(), c.tooLarge);
    if (c.tooLarge) {
      ASSERT_FALSE(res);
      // Identity matters more than text here, because classifyProxyError turns this sentinel into
      // the 413 answer.
      EXPECT_TRUE(res.error().Is(http::ErrBodyTooLarge)) << res.error().Message();
    } else {
      ASSERT_TRUE(res) << res.error().Message();
      std::string joined;
      for (const auto& s : c.chunks) joined += s;
      EXPECT_EQ(*res, joined);
    }
  }
}

// Adding one to the room left in order to notice an extra byte would overflow int64_t at this
// limit, and a negative room would reject or cut short an ordinary body.
TEST(LimitedBody, LargestLimitPassesTheBody) {
  // A route may set any limit up to the largest integer; the room left must not overflow.
  limitedBody body(std::make_unique<FakeBody>(std::vector<std::string>{"hello", " world"}),
                   std::numeric_limits<int64_t>::max());
  auto res = readAll(body);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(*res, "hello world");
  EXPECT_FALSE(body.failed());
}

// Only 3 of the 100 allowed bytes arrive before the error, so the limit plays no part. The flag
// therefore covers both causes, an oversized body and a broken one, and the inner error passes
// through unchanged.
TEST(LimitedBody, InnerReadErrorMarksTheBodyFailed) {
  limitedBody body(std::make_unique<FailingBody>(), 100);
  auto res = readAll(body);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "client went away");
  EXPECT_TRUE(body.failed());
}

// ---------------------------------------------------------------------------------------------------------
// Upstream transport cache

TEST(ProxyTransportCache, OneTransportPerKey) {
  auto edge = NewEdge("", "", nullptr, nullptr);
  const std::string addr = "127.0.0.1:8080";
  const base::Duration dial = 5 * base::kSecond, head = 10 * base::kSecond, idle = 90 * base::kSecond;
  // The ASSERT macros return void and cannot be used in a lambda that returns a value. A failure
  // is recorded with EXPECT and null is returned, which the callers check where they go on to use
  // the transport.
  auto get = [&](const std::string& a, base::Duration d, base::Duration h, base::Duration i, bool insecure) {
    auto rt = edge->GetOrCreateTransport(a, d, h, i, insecure);
    EXPECT_TRUE(rt) << rt.error().Message();
    return rt ? *rt : nullptr;
  };
  auto first = get(addr, dial, head, idle, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(get(addr, dial, head, idle, false), first);
  EXPECT_EQ(edge->TransportCacheSize(), 1u);

  // The cached transport carries the settings of its key.
  auto t = std::dynamic_pointer_cast<http::Transport>(first);
  // The options can be read only from the concrete type, so this also requires the cache to hand
  // out a plain http::Transport.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Options().dialTimeout, dial);
  EXPECT_EQ(t->Options().responseHeaderTimeout, head);
  EXPECT_EQ(t->Options().idleConnTimeout, idle);
  // The keep-alive time and the two idle connection limits are not arguments of the lookup, so
  // they are the same for each key.
  EXPECT_EQ(t->Options().tcpKeepAlive, 30 * base::kSecond);
  EXPECT_EQ(t->Options().maxIdleConns, 100u);
  EXPECT_EQ(t->Options().maxIdleConnsPerHost, 10u);
  EXPECT_FALSE(t->Options().tls.insecureSkipVerify);

  struct Variant {
    std::string name;
    http::RoundTripperPtr rt;
  };
  const base::Duration ns{1};
  // Each variant differs from the first key in exactly one part. Dropping any part from the key
  // would make one of them share the first transport, and with the last one a caller that wants
  // certificates verified could be given a transport that skips the check.
  std::vector<Variant> variants = {
      {"address", get("127.0.0.1:8081", dial, head, idle, false)},
      {"dial time-out", get(addr, dial + ns, head, idle, false)},  // whole nanoseconds count
      {"response-header time-out", get(addr, dial, head + ns, idle, false)},
      {"idle time-out", get(addr, dial, head, idle + ns, false)},
      {"skip verification", get(addr, dial, head, idle, true)},
  };
  std::vector<http::RoundTripperPtr> all = {first};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    ASSERT_NE(v.rt, nullptr);
    // The list holds owning pointers, so no transport is freed during the comparison and no
    // address can be reused by a later one.
    EXPECT_EQ(std::count(all.begin(), all.end(), v.rt), 0) << "shares a transport with another key";
    all.push_back(v.rt);
  }
  // The first key and its five variants.
  EXPECT_EQ(edge->TransportCacheSize(), 6u);
  // Relies on the skip-verification variant being the last in the list.
  auto insecure = std::dynamic_pointer_cast<http::Transport>(variants.back().rt);
  ASSERT_NE(insecure, nullptr);
  EXPECT_TRUE(insecure->Options().tls.insecureSkipVerify);

  edge->ClearTransportCache();
  EXPECT_EQ(edge->TransportCacheSize(), 0u);
  auto fresh = get(addr, dial, head, idle, false);
  // The old transport is still held by the test, so the new one cannot have been given the same
  // address. Equality would mean that clearing had left the old entry reachable.
  EXPECT_NE(fresh, first);
  EXPECT_EQ(edge->TransportCacheSize(), 1u);
}

TEST(ProxyTransportCache, SwapDropsTransportsNoRouteUses) {
  auto edge = NewEdge("", "", nullptr, nullptr);
  const base::Duration dial = 5 * base::kSecond;
  auto route = std::make_shared<ingressTarget>();
  route->PublicHost = "kept.test";
  route->TargetIP = "127.0.0.1";
  route->TargetPort = 8080;
  route->DialTimeout = dial;
  // Starts as a copy of the first route and so keeps its address on port 8080. Its backends take
  // precedence over that address, which is why the entry for port 8080 with the https settings is
  // dropped by the prune below.
  auto pooled = std::make_shared<ingressTarget>(*route);
  pooled->PublicHost = "pool.test";
  pooled->Protocol = "https";
  pooled->Backends = {Backend{"127.0.0.2", 9000, 0, true}, Backend{"::1", 9001, 0, true}};
  RouteTable table;
  table.Add(route);
  table.Add(pooled);

  // The https flag goes in as the skip-verification argument, and the two empty durations match
  // routes that leave those time-outs unset. The keys must equal those the prune derives from the
  // routes, or entries in use would be dropped.
  auto get = [&](const std::string& a, bool https) {
    auto rt = edge->GetOrCreateTransport(a, dial, {}, {}, https);
    EXPECT_TRUE(rt) << rt.error().Message();
    return rt ? *rt : nullptr;
  };
  auto kept = get("127.0.0.1:8080", false);
  // The address is built with backendAddress so that the key has the same form as the one derived
  // from the route, which matters most for the IPv6 backend.
  auto keptBackend = get(backendAddress("127.0.0.2", 9000), true);
  (void)get(backendAddress("::1", 9001), true);
  (void)get("127.0.0.1:8081", false);  // a route that is gone
  (void)get("127.0.0.1:8080", true);   // the same address under other settings
  EXPECT_EQ(edge->TransportCacheSize(), 5u);

  edge->pruneTransportCache(table);
  // What stays is the plain entry for port 8080 and the two backends. An address alone is not
  // enough to keep an entry; its settings must match a route too.
  EXPECT_EQ(edge->TransportCacheSize(), 3u);
  // What is still used is the very same transport, also for this thread's own cached copy.
  EXPECT_EQ(get("127.0.0.1:8080", false), kept);
  EXPECT_EQ(get(backendAddress("127.0.0.2", 9000), true), keptBackend);
  // Still three, so both lookups found existing entries and created nothing.
  EXPECT_EQ(edge->TransportCacheSize(), 3u);
  auto again = get("127.0.0.1:8081", false);
  EXPECT_EQ(edge->TransportCacheSize(), 4u);
  edge->pruneTransportCache(RouteTable{});
  EXPECT_EQ(edge->TransportCacheSize(), 0u);
  // The pruned transport is still held here, so a new one must have another address. Getting the
  // old one back would mean that the thread's own copy had survived the prune.
  EXPECT_NE(get("127.0.0.1:8081", false), again);
}

asio::awaitable<void> fetchThenClear(Edge& edge, http::RoundTripperPtr rt, uint16_t port, std::size_t& idleBefore,
                                     std::size_t& idleAfter) {
  auto t = std::dynamic_pointer_cast<http::Transport>(rt);
  http::ClientRequest req;
  req.address = "127.0.0.1:" + std::to_string(port);
  req.ctx = base::Context::Background();
  auto res = co_await t->RoundTrip(req);
  EXPECT_TRUE(res) << res.error().Message();
  // Leaves both counters at their starting values, which fail the caller's checks as well.
  if (!res) co_return;
  auto body = co_await http::ReadAll(*res->body, 1 << 16);
  EXPECT_TRUE(body && *body == "ok");
  // The connection can go back to the idle pool only after the response has been read to its end
  // and its body released. Without both steps the count below could still be 0.
  res->body.reset();
  idleBefore = t->IdleCount();
  // This coroutine still owns the transport, so dropping it from the cache does not destroy it.
  // The connections must be closed by the clearing itself.
  edge.ClearTransportCache();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Closing finishes on the io_context, so the count is polled every 10 ms for up to 10 s. The
  // wait has to be a co_await, since a blocking sleep would stop the very loop that does the
  // closing.
  for (kavren::testing::WaitDeadline d(std::chrono::seconds(10)); t->IdleCount() > 0 && d.Open();) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  idleAfter = t->IdleCount();
}

TEST(ProxyTransportCache, ClearingClosesIdleConnections) {
  kavren::testing::HttpTestServerOptions opts;
  opts.tls = false;
  kavren::testing::HttpTestServer srv(
      http::MakeHandler([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        (void)co_await w.Write("ok");
      }),
      opts);
  asio::io_context io;  // outlives the transport, whose connections run on it
  auto edge = NewEdge("", "", nullptr, nullptr);
  auto rt = edge->GetOrCreateTransport("127.0.0.1:" + std::to_string(srv.Port()), 5 * base::kSecond,
                                       5 * base::kSecond, 90 * base::kSecond, false);
  ASSERT_TRUE(rt) << rt.error().Message();
  // The starting values are the opposite of what is expected. If the fetch stops early, 99 remains
  // and the check for 0 fails instead of passing by accident.
  std::size_t idleBefore = 0, idleAfter = 99;
  asio::co_spawn(io, fetchThenClear(*edge, *rt, srv.Port(), idleBefore, idleAfter), asio::detached);
  // Returns once the coroutine and all other work on this context are done, so the counters are
  // final when they are read.
  io.run();
  EXPECT_EQ(idleBefore, 1u);
  EXPECT_EQ(idleAfter, 0u);
  EXPECT_EQ(edge->TransportCacheSize(), 0u);
}

}  // namespace
}  // namespace kavren::ingress
