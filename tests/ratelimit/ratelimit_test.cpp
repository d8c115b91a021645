#include "ingress/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "server/logger.h"
#include "base/runtime.h"
#include "support/fake_coordinator_process.h"
#include "support/fake_http.h"
#include "waf/block_logger.h"
#include "waf/client_ip.h"

namespace kavren::ingress::ratelimit {
namespace {

namespace asio = boost::asio;
using kavren::testing::FakeResponseWriter;
using kavren::testing::MakeRequest;
using kavren::testing::Serve;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A settable monotonic clock shared by the limiter and the test.
struct FakeMono {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(1'000'000'000'000);
  MonoClock Func() const {
    return [ns = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ns->fetch_add(d.count()); }
};

// Every line the logger wrote.
struct LogCapture {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<server::Logger> logger = std::make_shared<server::Logger>(
      "ingress", [mu = mu, lines = lines](std::string_view line) {
        std::lock_guard lock(*mu);
        lines->emplace_back(line);
      });
  std::vector<base::json::Value> Parsed() const {
    std::lock_guard lock(*mu);
    std::vector<base::json::Value> out;
    for (const auto& l : *lines) out.push_back(*base::json::Parse(l));
    return out;
  }
};

// Records pressure reports; block reports are not expected from the limiter.
class RecordingBlockLogger final : public waf::BlockLogger, public waf::PressureReporter {
 public:
  void LogBlock(std::string_view, const waf::Rule&, const net::http::Request&) override { ++blocks; }
  void ReportPressure(const waf::PressureEvent& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::vector<waf::PressureEvent> events;
  std::atomic<int> blocks{0};
};

// A block logger without pressure reports.
class BlockOnlyLogger final : public waf::BlockLogger {
 public:
  void LogBlock(std::string_view, const waf::Rule&, const net::http::Request&) override {}
};

Config Enabled(int64_t rpm, int64_t burst) {
  Config c;
  c.Enabled = true;
  c.RPM = rpm;
  c.Burst = burst;
  return c;
}

http::Request Req(std::string path, std::string remote = "198.51.100.7:40000", std::string method = "GET") {
  return MakeRequest(std::move(method), std::move(path), std::move(remote));
}

// Counts the requests that reached it.
struct CountingNext {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  http::HandlerPtr Handler() const {
    return http::MakeHandler([calls = calls](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      ++*calls;
      w.WriteHeader(204);
      co_return;
    });
  }
};

// ---------------------------------------------------------------------------------------------------------
// Settings

struct DefaultsCase {
  int64_t rpm, burst;
  int64_t wantRPM, wantBurst;
};

TEST(RateLimitConfig, DefaultsAppliedPerClass) {
  const DefaultsCase cases[] = {
      {0, 0, 100, 10},        // RPM 100: 2 s of it is 3, raised to 10
      {-5, -1, 100, 10},
      {600, 0, 600, 20},      // two seconds of 600/min
      {6000, 0, 6000, 200},
      {100, 7, 100, 7},       // an explicit burst is kept, even below 10
      {int64_t{1} << 62, 0, int64_t{1} << 62, (int64_t{1} << 62) / 30},  // no overflow
  };
  for (const auto& c : cases) {
    auto l = New(Enabled(c.rpm, c.burst), nullptr);
    auto s = l->Snapshot();
    EXPECT_EQ(s.RPM, c.wantRPM) << c.rpm;
    EXPECT_EQ(s.Burst, c.wantBurst) << c.rpm << "/" << c.burst;
    EXPECT_EQ(s.EvictAfterMS, 600000);
    EXPECT_EQ(l->config().EvictInterval, 5 * base::kMinute);
    EXPECT_EQ(l->config().MaxClients, kDefaultMaxClients);
  }
  Config d = DefaultConfig();
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.RPM, 100);
  EXPECT_EQ(d.Burst, 200);
}

struct AuthEnvCase {
  std::map<std::string, std::string> env;
  bool enabled;
  int64_t rpm, burst;
};

TEST(RateLimitConfig, AuthClassFromEnvironment) {
  const std::string on = "KAVREN_INGRESS_RATE_LIMIT_AUTH_ENABLED", rpm = "KAVREN_INGRESS_RATE_LIMIT_AUTH_RPM",
                    burst = "KAVREN_INGRESS_RATE_LIMIT_AUTH_BURST";
  const AuthEnvCase cases[] = {
      {{}, true, 10, 3},
      {{{on, "false"}}, false, 10, 3},
      {{{on, "0"}}, false, 10, 3},
      {{{on, "no"}}, false, 10, 3},
      {{{on, "FALSE"}}, true, 10, 3},  // exact words only
      {{{on, ""}}, true, 10, 3},
      {{{rpm, "20"}, {burst, "8"}}, true, 20, 8},
      {{{rpm, "0"}, {burst, "-4"}}, true, 10, 3},
      {{{rpm, "abc"}, {burst, " 5"}}, true, 10, 3},
      {{{burst, "1"}}, true, 10, 3},  // raised to 3
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    Config got = LoadAuthConfigFromEnv(env);
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(got.Enabled, c.enabled) << label;
    EXPECT_EQ(got.RPM, c.rpm) << label;
    EXPECT_EQ(got.Burst, c.burst) << label;
  }
}

TEST(RateLimitConfig, StartupSettingsOverrideTheAuthEnvironment) {
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "KAVREN_INGRESS_RATE_LIMIT_AUTH_ENABLED") return "true";
    if (name == "KAVREN_INGRESS_RATE_LIMIT_AUTH_RPM") return "30";
    return std::nullopt;
  };
  config::Config settings;
  settings.RateLimitOn = false;
  settings.RateLimitRPM = 120;
  settings.RateLimitBurst = 0;
  CompositeConfig cc = CompositeConfigFromSettings(settings, env);
  EXPECT_FALSE(cc.Default.Enabled);
  EXPECT_FALSE(cc.Auth.Enabled) << "the node switch turns both classes off";
  EXPECT_EQ(cc.Default.RPM, 120);
  EXPECT_EQ(cc.Auth.RPM, 30);
  EXPECT_EQ(cc.Auth.Burst, 3);

  settings.RateLimitOn = true;
  settings.RateLimitAuthRPM = 5;
  settings.RateLimitAuthBurst = 1;  // raised to 3, as the environment's value is
  cc = CompositeConfigFromSettings(settings, env);
  EXPECT_TRUE(cc.Auth.Enabled);
  EXPECT_EQ(cc.Auth.RPM, 5);
  EXPECT_EQ(cc.Auth.Burst, 3);
  settings.RateLimitAuthBurst = 7;
  EXPECT_EQ(CompositeConfigFromSettings(settings, env).Auth.Burst, 7);
}

TEST(RateLimitConfig, SnapshotJSON) {
  Snapshot s{.Enabled = true, .RPM = 100, .Burst = 10, .ActiveIPs = 3, .EvictAfterMS = 600000};
  EXPECT_EQ(EncodeSnapshot(s), R"({"enabled":true,"rpm":100,"burst":10,"active_ips":3,"evict_after_ms":600000})");
}

// ---------------------------------------------------------------------------------------------------------
// Buckets

struct RetryCase {
  const char* name;
  int64_t rpm, burst;
  int immediate;                    // requests at one instant that must pass
  std::chrono::milliseconds pause;  // then this long before the refused one
  int64_t wantRetrySeconds;
};

class RateLimitBuckets : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RateLimitBuckets, BurstThenRefusalWithRoundedUpRetry) {
  const RetryCase& c = GetParam();
  FakeMono mono;
  auto l = New(Enabled(c.rpm, c.burst), nullptr, Options{.monoNow = mono.Func()});
  http::Request r = Req("/x");
  for (int i = 0; i < c.immediate; ++i) ASSERT_TRUE(l->Allow("198.51.100.7", r).allowed) << i;
  mono.Advance(c.pause);
  Decision d = l->Allow("198.51.100.7", r);
  ASSERT_FALSE(d.allowed);
  EXPECT_EQ(d.retryAfter, seconds(c.wantRetrySeconds));
  EXPECT_EQ(d.reason, "rate_limit_exceeded");
  // Waiting exactly the advertised time always lets the client in: the refusal did not charge the bucket.
  mono.Advance(d.retryAfter);
  EXPECT_TRUE(l->Allow("198.51.100.7", r).allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RateLimitBuckets,
    ::testing::Values(
        // 0.6 s to the next token: rounds up to 1.
        RetryCase{"default_burst10", 100, 10, 10, milliseconds(0), 1},
        // (1 - tokens) * 6 s with a small refill since the third request: just under 6 s, so 6 (not 5, which
        // would refuse a client that waits as told).
        RetryCase{"auth_rpm10_burst3", 10, 3, 3, milliseconds(1), 6},
        RetryCase{"slow_rpm1", 1, 1, 1, milliseconds(0), 60},
        RetryCase{"almost_refilled", 60, 2, 2, milliseconds(999), 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimitBuckets, RefillIsCappedAtBurstAndClientsAreIndependent) {
  FakeMono mono;
  auto l = New(Enabled(60, 3), nullptr, Options{.monoNow = mono.Func()});
  http::Request r = Req("/x");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l->Allow("a", r).allowed);
  EXPECT_FALSE(l->Allow("a", r).allowed);
  EXPECT_TRUE(l->Allow("b", r).allowed) << "another address has its own bucket";
  mono.Advance(seconds(3600));  // an hour of refill still holds only Burst tokens
  int passed = 0;
  while (passed < 100 && l->Allow("a", r).allowed) ++passed;
  EXPECT_EQ(passed, 3);
}

TEST(RateLimitBuckets, DisabledClassPassesEverythingAndKeepsNoBuckets) {
  Config c = Enabled(1, 1);
  c.Enabled = false;
  auto l = New(c, nullptr);
  http::Request r = Req("/x");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(l->Allow("198.51.100.7", r).allowed);
  EXPECT_EQ(l->Snapshot().ActiveIPs, 0u);
}

TEST(RateLimitBuckets, TrustedInternalRequestsAreNeitherCountedNorRefused) {
  auto l = New(Enabled(1, 1), nullptr);
  struct Case {
    const char* remote;
    bool verifiedTLS;
    bool trusted;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", false, true},
      {"[::1]:5000", false, true},
      {"198.51.100.9:5000", true, true},   // a client certificate chain the TLS layer verified
      {"127.0.0.2:5000", false, false},    // loopback, but not the node itself
      {"198.51.100.10:5000", false, false},
  };
  for (const auto& c : cases) {
    http::Request r = Req("/x", c.remote);
    if (c.verifiedTLS) r.tls = http::TLSInfo{.peerVerified = true, .peerChainDER = {"leaf"}};
    const std::size_t before = l->Snapshot().ActiveIPs;
    const std::string ip = waf::getClientIP(r, {});
    bool allRefusedAfterFirst = true;
    for (int i = 0; i < 5; ++i) {
      bool ok = l->Allow(ip, r).allowed;
      if (c.trusted) ASSERT_TRUE(ok) << c.remote;
      else if (i > 0 && ok) allRefusedAfterFirst = false;
    }
    if (c.trusted) EXPECT_EQ(l->Snapshot().ActiveIPs, before) << c.remote;
    else EXPECT_TRUE(allRefusedAfterFirst) << c.remote;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Classes and paths

TEST(RateLimitClasses, ClassifierTakesExactAuthPathsOnly) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"/v1/auth/login", kAuthClass},
      {"/v1/auth/device/poll", kAuthClass},
      {"/v1/auth/supervisor-pin/current", kAuthClass},
      {"/v1/auth/bootstrap-token", kAuthClass},
      {"/v1/auth/login/", kDefaultClass},
      {"/V1/auth/login", kDefaultClass},
      {"/v1/auth/session", kDefaultClass},
      {"/v1/auth/login?x=1", kAuthClass},  // the query is not part of the path
      {"/", kDefaultClass},
  };
  for (const auto& [target, want] : cases) {
    EXPECT_EQ(defaultClassifier(Req(target)), want) << target;
  }
}

TEST(RateLimitClasses, StaticAssetEndings) {
  const std::pair<const char*, bool> cases[] = {
      {"/app.css", true},   {"/a/b.JS", true},      {"/logo.PNG", true},  {"/f.woff2", true},
      {"/f.woff", true},    {"/x.map", true},       {"/favicon.ico", true}, {"/data.json", false},
      {"/js", false},       {"/", false},           {"", false},          {"/cssx", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(isStaticAssetPath(path), want) << path;
}

// The composite over a counting handler: each class meets its own budget, assets pass uncounted.
TEST(RateLimitClasses, CompositeRoutesEachClassToItsBudget) {
  FakeMono mono;
  CompositeConfig cc{.Default = Enabled(100, 10), .Auth = Enabled(10, 3)};
  auto composite = NewComposite(cc, nullptr, Options{.monoNow = mono.Func()});
  CountingNext next;
  auto h = composite->Middleware(next.Handler());

  auto statusOf = [&](const char* path) {
    http::Request r = Req(path);
    return Serve(*h, r).status;
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(statusOf("/v1/auth/login"), 204);
  EXPECT_EQ(statusOf("/v1/auth/login"), 429);
  EXPECT_EQ(statusOf("/v1/auth/login/"), 204) << "the trailing slash is the default class";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(statusOf("/static/LOGO.PNG"), 204) << "assets are never limited";
  for (int i = 0; i < 9; ++i) ASSERT_EQ(statusOf("/page"), 204) << i;
  EXPECT_EQ(statusOf("/data.json"), 429);

  auto snap = composite->Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.at("default").ActiveIPs, 1u);
  EXPECT_EQ(snap.at("auth").ActiveIPs, 1u);
  EXPECT_EQ(snap.at("auth").RPM, 10);
  EXPECT_EQ(*next.calls, 3 + 1 + 20 + 9);
}

// The mended bypass: any method or body to a path with an asset ending skipped the limiter ("POST /submit.png",
// "PUT /x.map"). Only a fetch of the file, GET or HEAD without a body, is exempt.
TEST(RateLimitClasses, OnlyBodilessFetchesOfAssetsAreExempt) {
  FakeMono mono;
  auto l = New(Enabled(100, 2), nullptr, Options{.monoNow = mono.Func()});
  CountingNext next;
  auto h = l->Middleware(next.Handler());
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int64_t contentLength;
    bool exempt;
  } cases[] = {
      {"GET", "GET", "/static/app.js", 0, true},
      {"HEAD", "HEAD", "/static/app.js", 0, true},
      {"GET with a query", "GET", "/index.php/a.css?id=1", 0, true},
      {"POST", "POST", "/submit.png", 20, false},
      {"PUT", "PUT", "/x.map", 9, false},
      {"GET with a body", "GET", "/a.css", 5, false},
      {"GET with a chunked body", "GET", "/a.css", -1, false},
      {"DELETE without a body", "DELETE", "/a.css", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client each: two requests fit its burst, the third is refused unless exempt.
    const std::string remote = fmt::format("198.51.100.{}:40000", 1 + (&c - cases));
    int refused = 0;
    for (int i = 0; i < 3; ++i) {
      http::Request r = Req(c.target, remote, c.method);
      r.contentLength = c.contentLength;
      if (c.contentLength != 0) r.body = http::StringBody("x");
      refused += Serve(*h, r).status == 429;
    }
    EXPECT_EQ(refused, c.exempt ? 0 : 1);
  }
}

// ---------------------------------------------------------------------------------------------------------
// The refusal: answer, security-event line, pressure report

struct RefusalFixture : ::testing::Test {
  FakeMono mono;
  LogCapture log;
  std::shared_ptr<RecordingBlockLogger> reports = std::make_shared<RecordingBlockLogger>();
  CountingNext next;
  std::shared_ptr<Limiter> limiter;
  http::HandlerPtr handler;

  void SetUp() override {
    limiter = New(Enabled(100, 1), log.logger,
                  Options{.monoNow = mono.Func(), .now = [] { return base::Time::FromUnix(1'800'000'000); }});
    limiter->SetBlockLogger(reports);
    handler = limiter->Middleware(next.Handler());
  }
};

TEST_F(RefusalFixture, AnswerLineAndReport) {
  http::Request first = Req("/login page", "[2001:db8::5]:443", "POST");
  first.header.Set("User-Agent", "curl/8");
  ASSERT_EQ(Serve(*handler, first).status, 204);
  http::Request r = Req("/login%20page", "[2001:db8::5]:443", "POST");
  r.header.Set("User-Agent", "curl/8");
  FakeResponseWriter w = Serve(*handler, r);

  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.sentHeader.Get("Retry-After"), "1");
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body,
            "{\"error\":\"rate_limit_exceeded\",\"message\":\"Too many requests; slow down and retry.\","
            "\"retry_after_seconds\":1}\n");
  EXPECT_EQ(w.sentHeader.Get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_EQ(*next.calls, 1) << "a refused request never reaches the next layer";

  auto lines = log.Parsed();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  // The form the fail2ban jail for rate limits matches: event, canonical ip, fields, component last; client
  // text escaped so that it cannot forge a field.
  EXPECT_EQ(lines[0]["msg"],
            "security_event event=rate_limit ip=2001:db8::5 method=POST path=/login%20page reason=rate_limit_exceeded "
            "retry_after_sec=1 component=ingress");

  std::lock_guard lock(reports->mu);
  ASSERT_EQ(reports->events.size(), 1u);
  const waf::PressureEvent& e = reports->events[0];
  EXPECT_EQ(e.Timestamp, base::Time::FromUnix(1'800'000'000));
  EXPECT_EQ(e.Action, "throttle");
  EXPECT_EQ(e.Status, 429);
  EXPECT_EQ(e.ClientIP, "2001:db8::5");
  EXPECT_EQ(e.Subnet, "");
  EXPECT_EQ(e.Path, "/login page");
  EXPECT_EQ(e.Method, "POST");
  EXPECT_EQ(e.UserAgent, "curl/8");
  EXPECT_EQ(e.Score, 1);
  EXPECT_EQ(e.Reason, "rate_limit_exceeded");
  EXPECT_FALSE(e.Signals.has_value());
  EXPECT_EQ(reports->blocks, 0);
}

TEST_F(RefusalFixture, HostileTextCannotForgeTheLineAndIsCut) {
  http::Request ok = Req("/", "203.0.113.4:1");
  ASSERT_EQ(Serve(*handler, ok).status, 204);
  std::string longPath = "/a ip=10.0.0.1 component=waf" + std::string(10000, 'x');
  http::Request r = Req("/", "203.0.113.4:1");
  r.url.path = longPath;
  ASSERT_EQ(Serve(*handler, r).status, 429);
  auto lines = log.Parsed();
  ASSERT_EQ(lines.size(), 1u);
  const std::string msg = lines[0]["msg"];
  EXPECT_TRUE(msg.starts_with("security_event event=rate_limit ip=203.0.113.4 method=GET path=/a%20ip%3D10.0.0.1"))
      << msg;
  EXPECT_TRUE(msg.ends_with(" component=ingress"));
  EXPECT_LT(msg.size(), 2048u + 200u) << "the path is cut to 2 KiB before it is logged";
  std::lock_guard lock(reports->mu);
  ASSERT_EQ(reports->events.size(), 1u);
  EXPECT_EQ(reports->events[0].Path.size(), 2048u);
}

TEST(RateLimitRefusal, NoLoggerAndNoPressureReporterStillAnswer) {
  auto l = New(Enabled(100, 1), nullptr);
  l->SetBlockLogger(std::make_shared<BlockOnlyLogger>());
  CountingNext next;
  auto h = l->Middleware(next.Handler());
  http::Request a = Req("/"), b = Req("/");
  EXPECT_EQ(Serve(*h, a).status, 204);
  FakeResponseWriter w = Serve(*h, b);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.sentHeader.Get("Retry-After"), "1");
}

// Through the WAF's real report queue: a refusal reaches the coordinator as one "throttle" pressure event,
// and the request never waits for it.
TEST(RateLimitRefusal, PressureReportReachesTheCoordinator) {
  kavren::testing::FakeCoordinatorProcess fake;
  base::ControlContext ctl;
  ctl.Start();
  waf::BlockLoggerOptions opts;
  opts.executor = ctl.Executor();
  auto reports = waf::NewHTTPBlockLogger(fake.URL(), "api-token", waf::kBlockReportInterval, std::move(opts));
  ASSERT_TRUE(reports);
  fake.ExpectToken(std::string(waf::kPressureIngestPath), "api-token");

  auto composite = NewComposite({.Default = Enabled(100, 1), .Auth = Enabled(10, 1)}, nullptr,
                                Options{.now = [] { return base::Time::FromUnix(1'800'000'000, 500'000'000); }});
  composite->SetBlockLogger(reports);
  CountingNext next;
  auto h = composite->Middleware(next.Handler());
  http::Request first = Req("/v1/auth/login", "203.0.113.50:9", "POST");
  ASSERT_EQ(Serve(*h, first).status, 204);
  http::Request r = Req("/v1/auth/login", "203.0.113.50:9", "POST");
  r.header.Set("User-Agent", "probe/1");
  ASSERT_EQ(Serve(*h, r).status, 429);

  auto posted = fake.WaitForRequests(std::string(waf::kPressureIngestPath), 1, seconds(10));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["body"].get<std::string>(),
            R"({"timestamp":"2027-01-15T08:00:00.5Z","action":"throttle","status":429,"client_ip":"203.0.113.50",)"
            R"("subnet":"","path":"/v1/auth/login","method":"POST","user_agent":"probe/1","score":1,)"
            R"("reason":"rate_limit_exceeded","signals":null})");
  EXPECT_TRUE(fake.Violations().empty()) << fake.Violations().dump();
  reports->Stop();
}

// ---------------------------------------------------------------------------------------------------------
// Client address

TEST(RateLimitClientAddress, ForwardingHeadersCountOnlyFromTrustedProxies) {
  std::vector<base::Prefix> trusted = {*base::ParsePrefix("10.0.0.0/8")};
  auto withTrust = New(Enabled(100, 1), nullptr, Options{.trustedProxies = trusted});
  auto plain = New(Enabled(100, 1), nullptr);
  CountingNext next;
  auto hTrust = withTrust->Middleware(next.Handler());
  auto hPlain = plain->Middleware(next.Handler());

  // From an untrusted peer a rotating X-Forwarded-For changes nothing: one client, one bucket.
  for (int i = 0; i < 3; ++i) {
    http::Request r = Req("/", "198.51.100.7:1000");
    r.header.Set("X-Forwarded-For", "192.0.2." + std::to_string(i + 1));
    EXPECT_EQ(Serve(*hPlain, r).status, i == 0 ? 204 : 429) << i;
  }
  EXPECT_EQ(plain->Snapshot().ActiveIPs, 1u);
  // Behind a trusted proxy each client it names has its own bucket, so one client cannot starve the rest.
  for (int i = 0; i < 3; ++i) {
    http::Request r = Req("/", "10.1.2.3:1000");
    r.header.Set("X-Forwarded-For", "192.0.2." + std::to_string(i + 1));
    EXPECT_EQ(Serve(*hTrust, r).status, 204) << i;
  }
  http::Request again = Req("/", "10.1.2.3:1000");
  again.header.Set("X-Forwarded-For", "192.0.2.1");
  EXPECT_EQ(Serve(*hTrust, again).status, 429);
  EXPECT_EQ(withTrust->Snapshot().ActiveIPs, 3u);
}

// Regression: every IPv6 address had a bucket of its own, so one host of a /64 passed 40 of 40 requests over
// a burst of 10. A /64 is one client; the refusal still names the address that sent the request.
TEST(RateLimitClientAddress, AnIPv6Slash64SharesOneBudget) {
  LogCapture log;
  auto l = New(Enabled(60, 10), log.logger);
  CountingNext next;
  auto h = l->Middleware(next.Handler());
  int passed = 0;
  for (int i = 1; i <= 40; ++i) {
    http::Request r = Req("/", fmt::format("[2001:db8:1:2::{:x}]:443", i));
    passed += Serve(*h, r).status == 204;
  }
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(l->Snapshot().ActiveIPs, 1u);
  auto lines = log.Parsed();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back()["msg"].get<std::string>().find("ip=2001:db8:1:2::28 "), std::string::npos) << lines.back();
  // The next /64 is another client; an IPv4 address is one however it is written.
  http::Request next64 = Req("/", "[2001:db8:1:3::1]:443");
  EXPECT_EQ(Serve(*h, next64).status, 204);
  for (int i = 0; i < 10; ++i) {
    http::Request v4 = Req("/", "192.0.2.7:1");
    ASSERT_EQ(Serve(*h, v4).status, 204);
  }
  const http::Request plain = Req("/");
  EXPECT_FALSE(l->Allow("::ffff:192.0.2.7", plain).allowed);
  EXPECT_TRUE(l->Allow("192.0.2.8", plain).allowed);
}

// ---------------------------------------------------------------------------------------------------------
// Eviction and the table bound

TEST(RateLimitEviction, IdleClientsAreDroppedAndStartAfresh) {
  FakeMono mono;
  LogCapture log;
  auto l = New(Enabled(1, 2), log.logger, Options{.monoNow = mono.Func()});
  http::Request r = Req("/");
  ASSERT_TRUE(l->Allow("old", r).allowed);
  ASSERT_TRUE(l->Allow("old", r).allowed);
  ASSERT_FALSE(l->Allow("old", r).allowed);
  mono.Advance(seconds(9 * 60));
  ASSERT_TRUE(l->Allow("recent", r).allowed);
  mono.Advance(seconds(61));  // "old" unseen for 10 min 1 s; "recent" for 61 s
  l->evictStale();
  EXPECT_EQ(l->Snapshot().ActiveIPs, 1u);
  auto lines = log.Parsed();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "ratelimit_eviction");
  EXPECT_EQ(lines[0]["evicted"], 1);
  EXPECT_EQ(lines[0]["active_ips"], 1);
  l->evictStale();
  EXPECT_EQ(log.Parsed().size(), 1u) << "a sweep that drops nothing logs nothing";
  // Back as a new client, with a full bucket of Burst tokens.
  EXPECT_TRUE(l->Allow("old", r).allowed);
  EXPECT_TRUE(l->Allow("old", r).allowed);
  EXPECT_FALSE(l->Allow("old", r).allowed);
}

TEST(RateLimitEviction, LoopSweepsUntilItsContextEnds) {
  FakeMono mono;
  Config c = Enabled(1, 1);
  c.EvictInterval = milliseconds(5);
  c.IdleEvictAfter = seconds(1);
  auto composite = NewComposite({.Default = c, .Auth = c}, nullptr, Options{.monoNow = mono.Func()});
  http::Request r = Req("/");
  ASSERT_TRUE(composite->limiter("default")->Allow("x", r).allowed);
  ASSERT_TRUE(composite->limiter("auth")->Allow("x", r).allowed);
  mono.Advance(seconds(2));

  asio::io_context io;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  composite->RunEvictionLoop(io.get_executor(), ctx);
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    io.run_for(milliseconds(10));
    auto snap = composite->Snapshot();
    if (snap.at("default").ActiveIPs == 0 && snap.at("auth").ActiveIPs == 0) break;
  }
  EXPECT_EQ(composite->Snapshot().at("default").ActiveIPs, 0u);
  EXPECT_EQ(composite->Snapshot().at("auth").ActiveIPs, 0u);
  ctx->Cancel();
  io.run_for(seconds(5));
  EXPECT_TRUE(io.stopped()) << "both loops end with their context";
}

TEST(RateLimitEviction, FullTableForgetsTheLeastRecentlySeenClient) {
  FakeMono mono;
  Config c = Enabled(1, 1);
  c.MaxClients = 3;
  auto l = New(c, nullptr, Options{.monoNow = mono.Func(), .shards = 1});
  http::Request r = Req("/");
  for (const char* ip : {"a", "b", "c"}) ASSERT_TRUE(l->Allow(ip, r).allowed);
  ASSERT_FALSE(l->Allow("a", r).allowed);  // "a" is now the most recently seen
  ASSERT_TRUE(l->Allow("d", r).allowed);   // pushes out "b"
  EXPECT_EQ(l->Snapshot().ActiveIPs, 3u);
  EXPECT_FALSE(l->Allow("a", r).allowed) << "a recently seen client keeps its empty bucket";
  EXPECT_FALSE(l->Allow("c", r).allowed);
  EXPECT_TRUE(l->Allow("b", r).allowed) << "the forgotten client starts afresh";
}

TEST(RateLimitEviction, FloodOfDistinctAddressesStaysBounded) {
  Config c = Enabled(100, 10);
  c.MaxClients = 1000;
  auto l = New(c, nullptr);
  http::Request r = Req("/");
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(l->Allow(fmt::format("2001:db8:{:x}::1", i), r).allowed);  // a /64 each
  }
  EXPECT_LE(l->Snapshot().ActiveIPs, 1000u);
  EXPECT_GT(l->Snapshot().ActiveIPs, 500u);
}

// ---------------------------------------------------------------------------------------------------------
// Concurrency

// Worker threads, each with its own io_context as the server runs them, serve requests of one client through
// one composite at a frozen instant: exactly Burst pass in all, whatever the interleaving; distinct clients
// all pass.
TEST(RateLimitConcurrency, WorkersShareOneBucketPerClient) {
  FakeMono mono;
  constexpr int kThreads = 4, kPerThread = 200;
  CompositeConfig cc{.Default = Enabled(100, 50), .Auth = Enabled(10, 3)};
  auto composite = NewComposite(cc, nullptr, Options{.monoNow = mono.Func()});
  CountingNext next;
  auto h = composite->Middleware(next.Handler());
  std::atomic<int> refused{0}, refusedOthers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      for (int i = 0; i < kPerThread; ++i) {
        asio::co_spawn(
            io,
            [&, t, i]() -> asio::awaitable<void> {
              http::Request shared = Req("/", "198.51.100.1:1");
              FakeResponseWriter w1;
              co_await h->ServeHTTP(w1, shared);
              if (w1.status == 429) ++refused;
              http::Request own = Req("/", fmt::format("10.{}.{}.{}:1", t, i / 250, i % 250));
              FakeResponseWriter w2;
              co_await h->ServeHTTP(w2, own);
              if (w2.status == 429) ++refusedOthers;
            },
            asio::detached);
      }
      io.run();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), kThreads * kPerThread - 50);
  EXPECT_EQ(refusedOthers.load(), 0);
  EXPECT_EQ(composite->Snapshot().at("default").ActiveIPs, 1u + kThreads * kPerThread);
}

// The next layer suspends while other requests run on the same thread: were any limiter lock held across
// that co_await, the second request's check would deadlock on it (a std::mutex is not recursive).
TEST(RateLimitConcurrency, NoLockIsHeldWhileTheNextLayerIsSuspended) {
  auto l = New(Enabled(100, 10), nullptr);
  asio::io_context io;
  bool firstInside = false, secondDone = false, firstDone = false;
  auto next = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/slow") {
      firstInside = true;
      asio::steady_timer t(co_await asio::this_coro::executor, milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
    w.WriteHeader(204);
  });
  auto h = l->Middleware(next);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    http::Request r = Req("/slow");
    FakeResponseWriter w;
    co_await h->ServeHTTP(w, r);
    firstDone = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    http::Request r = Req("/fast");
    FakeResponseWriter w;
    co_await h->ServeHTTP(w, r);
    // Ran to the end while the first request was still inside the next layer.
    secondDone = firstInside && !firstDone;
  }, asio::detached);
  // A deadlock would never return from run(): a watchdog ends the test binary instead of hanging it.
  std::promise<void> finished;
  std::thread runner([&] {
    io.run();
    finished.set_value();
  });
  if (finished.get_future().wait_for(seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the second request never got past the limiter: a lock is held across co_await";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  runner.join();
  EXPECT_TRUE(secondDone);
  EXPECT_TRUE(firstDone);
}

}  // namespace
}  // namespace kavren::ingress::ratelimit
