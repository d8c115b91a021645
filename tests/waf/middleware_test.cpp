// The WAF middleware end to end over recording fakes: every refusal with its status, Retry-After and body, the
// audit events and security-event lines, the bypass order, both after-steps, and the ban hand-off rules.
#include "waf/middleware.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/strings.h"
#include "crypto/hmac.h"
#include "net/http/query.h"
#include "server/logger.h"
#include "support/fake_http.h"
#include "support/line_clock.h"
#include "waf/allowlist.h"
#include "waf/audit.h"
#include "waf/auth_path.h"
#include "waf/block_logger.h"
#include "waf/challenge.h"
#include "waf/condition.h"
#include "waf/engine.h"
#include "waf/fake_clock.h"
#include "waf/pressure.h"
#include "waf/vhost.h"
#include "waf/vhost_anomaly.h"
#include "waf/vhost_ratelimit.h"
#include "waf/waf_metrics.h"

namespace kavren::waf {
namespace {

namespace asio = boost::asio;
namespace http = net::http;
namespace kt = kavren::testing;

constexpr std::string_view kIP = "203.0.113.7";
constexpr std::string_view kHost = "shop.example.com";
constexpr std::string_view kBrowserUA = "Mozilla/5.0 (X11; Linux x86_64) TestBrowser/1.0";

class recordingAudit final : public AuditLogger {
 public:
  void Record(AuditEvent e) override { events.push_back(std::move(e)); }
  std::vector<AuditEvent> events;
};

class recordingReports final : public BlockLogger, public PressureReporter {
 public:
  void LogBlock(std::string_view clientIP, const Rule& rule, const http::Request&) override {
    blocks.push_back(std::string(clientIP) + " " + rule.Name);
  }
  void ReportPressure(const PressureEvent& e) override { pressure.push_back(e); }
  std::vector<std::string> blocks;
  std::vector<PressureEvent> pressure;
};

class recordingBans final : public BanEnforcer {
 public:
  asio::awaitable<base::Status> AddBan(std::string_view ip, base::Duration d, std::string_view reason) override {
    calls.push_back(std::string(ip) + " " + std::string(reason));
    duration = d;
    if (!fail.empty()) co_return base::Fail(fail);
    co_return base::Ok();
  }
  std::vector<std::string> calls;
  base::Duration duration{0};
  std::string fail;
};

// A blocking rule with one condition on the client's country.
Rule countryRule(std::string id, std::string op, std::string value, bool negated = false) {
  Rule r;
  r.ID = std::move(id);
  r.Name = r.ID;
  r.Category = "geo";
  r.Action = "block";
  RuleCondition c;
  c.Field = "country";
  c.Operator = std::move(op);
  c.Value = std::move(value);
  c.Negated = negated;
  r.Definition = RuleDefinition{"and", {c}};
  return r;
}

class fixedCountry final : public IPCountryResolver {
 public:
  std::string Resolve(std::string_view) const override { return "xx"; }
};

Rule rule(std::string id, std::string category, std::string_view pattern, std::vector<std::string> fields,
          std::string action = "block") {
  Rule r;
  r.ID = std::move(id);
  r.Name = "Name-" + r.ID;
  r.Category = std::move(category);
  r.Severity = 5;
  r.Action = std::move(action);
  r.Pattern = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()));
  r.Fields = std::move(fields);
  return r;
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<server::Logger>("test", [this](std::string_view line) { lines_.emplace_back(line); });
    engine_.UpdateRules({
        rule("t.sqli", "sqli", R"((?i)union\s+select)", {"query"}),
        rule("t.scanner", "scanner", R"((?i)sqlmap|nikto)", {"headers"}),
        rule("t.challenge", "test", "challenge-me", {"url"}, "challenge"),
        rule("t.log", "test", "log-me", {"url"}, "log"),
        rule("t.skip", "test", "skip-me", {"url"}, "skip"),
        rule("t.caps", "test", "caps-me", {"url"}, "Block "),
        rule("t.bot", "bot", "bot-me", {"url", "query"}),
        rule("t.suppressed", "xss", "suppress-me", {"url"}),
        rule("kavren.auth.host_poisoning", "test", "poison-me", {"url"}),
        rule("t.probe", "test", "(?m)^X-Probe: attack", {"headers"}),
    });
    challengeManagerOptions co;
    co.settings.secret = "middleware-test-challenge-secret-0123456789";
    co.settings.difficulty = "1";
    co.now = clock_.Func();
    challenge_ = newChallengeManager(std::move(co));
    store_ = NewSimpleMapVHostStore();
    limiter_ = NewPerVHostRateLimiter(store_, DefaultHostKey, clock_.Func());
    anomaly_ = NewVHostAnomalyDetector(store_, DefaultHostKey, clock_.Func());
    options_.BanEnforcer = bans_;
    options_.VHostStore = store_;
    options_.PerVHostRateLimiter = limiter_;
    options_.VHostAnomalyDetector = anomaly_;
    options_.AuditLogger = audit_;
    next_ = http::MakeHandler([this](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
      ++nextCalls_;
      lastWriter_ = &w;
      if (throwInNext_) {
        w.WriteHeader(nextStatus_);
        throw std::runtime_error("inner handler failed");
      }
      w.WriteHeader(nextStatus_);
      (void)co_await w.Write("inner");
    });
  }

  http::HandlerPtr handler() {
    pipelineParts parts;
    parts.engine = engineInUse_ != nullptr ? engineInUse_ : &engine_;
    parts.challenge = challenge_.get();
    parts.authPath = &authPath_;
    parts.metrics = metrics_.get();
    parts.now = clock_.Func();
    parts.pressure = [this](const http::Request&, std::string_view) { return pressure_; };
    return newMiddlewareWithParts(logger_, reports_, next_, options_, parts);
  }

public:
  static std::string peerAddr(std::string_view ip) {
    const std::string text(ip);
    return text.find(':') != std::string::npos ? "[" + text + "]:40000" : text + ":40000";
  }
  static http::Request get(std::string target, std::string_view ip = kIP, std::string method = "GET") {
    http::Request r = kt::MakeRequest(std::move(method), std::move(target), peerAddr(ip));
    r.host = std::string(kHost);
    r.header.Set("Host", kHost);
    r.header.Set("User-Agent", "curl/8.0");
    return r;
  }
  static http::Request browser(std::string target, std::string_view ip = kIP) {
    http::Request r = get(std::move(target), ip);
    r.header.Set("User-Agent", kBrowserUA);
    r.header.Set("Accept", "text/html");
    return r;
  }

 protected:
  kt::FakeResponseWriter serve(http::Request& r) {
    auto h = handler();
    // A captured body (and its timer) ends with the request, on the request's executor, as in the server.
    auto served = http::MakeHandler([&h](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
      co_await h->ServeHTTP(w, req);
      req.body.reset();
    });
    return kt::Serve(*served, r);
  }
  kt::FakeResponseWriter serve(http::Request&& r) { return serve(r); }

  void setHost(VHostConfig cfg) {
    cfg.Host = std::string(kHost);
    store_->Set(std::make_shared<const VHostConfig>(std::move(cfg)));
  }

  // Security-event lines of one event id, as written.
  std::vector<std::string> security(std::string_view event) const {
    std::vector<std::string> out;
    const std::string needle = "security_event event=" + std::string(event) + " ";
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  int logged(std::string_view msg) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos;
    return n;
  }

  // A clearance cookie for kIP and the browser user agent, got through the middleware's verify endpoint.
  std::string clearanceCookie() {
    http::Request page = browser("/page");
    auto issued = challenge_->issueChallengeTokenWithDifficulty(page, kIP, 1);
    std::string nonce;
    for (int n = 0;; ++n) {
      nonce = std::to_string(n);
      if (base::HexEncode(crypto::SHA256(issued.salt + nonce)).starts_with("0")) break;
    }
    const std::string body = "token=" + http::QueryEscape(issued.token) + "&nonce=" + nonce;
    http::Request v = get(std::string(kChallengeVerifyPath), kIP, "POST");
    v.header.Set("User-Agent", kBrowserUA);
    v.header.Set("Content-Type", "application/x-www-form-urlencoded");
    v.contentLength = static_cast<int64_t>(body.size());
    v.body = http::StringBody(body);
    auto w = serve(v);
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(nextCalls_, 0);
    const std::string cookie = w.sentHeader.Get("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  waf::testing::FakeClock clock_;
  std::vector<std::string> lines_;
  std::shared_ptr<server::Logger> logger_;
  std::unique_ptr<Metrics> metrics_ = NewMetrics();
  Engine engine_{EngineOptions{nullptr, metrics_.get()}};
  Engine* engineInUse_ = nullptr;  // null: engine_
  std::unique_ptr<challengeManager> challenge_;
  authPathDetector authPath_;
  std::shared_ptr<SimpleMapVHostStore> store_;
  std::shared_ptr<PerVHostRateLimiter> limiter_;
  std::shared_ptr<VHostAnomalyDetector> anomaly_;
  std::shared_ptr<recordingAudit> audit_ = std::make_shared<recordingAudit>();
  std::shared_ptr<recordingReports> reports_ = std::make_shared<recordingReports>();
  std::shared_ptr<recordingBans> bans_ = std::make_shared<recordingBans>();
  MiddlewareOptions options_;
  pressureResult pressure_;
  http::HandlerPtr next_;
  int nextCalls_ = 0;
  int nextStatus_ = 200;
  bool throwInNext_ = false;
  http::ResponseWriter* lastWriter_ = nullptr;
};

pressureResult pressureOf(std::string action, int score) {
  pressureResult p;
  p.Action = std::move(action);
  p.Score = score;
  p.Reason = "burst";
  p.Signals.Set("ip_10s", 40);
  return p;
}

// Every answer the pipeline writes itself, with the audit event and security event that go with it.
struct RefusalCase {
  const char* name;
  std::function<void(Pipeline&)> arrange;  // through the static accessors of PipelineRefusals
  std::function<http::Request()> request;
  int status;
  std::string retryAfter;  // "" for none
  std::string body;        // "" when the answer is a page (checked by prefix of Content-Type instead)
  std::string auditAction;
  int auditStatus;
  std::string auditReason;
  std::string securityEvent;  // "" for none
  std::vector<std::string> bans;
  bool blockReported;
};

class PipelineRefusals : public Pipeline, public ::testing::WithParamInterface<RefusalCase> {
 public:
  static void Pressure(Pipeline& p, pressureResult r) { static_cast<PipelineRefusals&>(p).pressure_ = std::move(r); }
  static void Host(Pipeline& p, VHostConfig cfg) { static_cast<PipelineRefusals&>(p).setHost(std::move(cfg)); }
  static void Country(Pipeline& p) {
    static_cast<PipelineRefusals&>(p).options_.CountryResolver = std::make_shared<fixedCountry>();
  }
  static void Samples(Pipeline& p, int blocked) {
    for (int i = 0; i < blocked; ++i) static_cast<PipelineRefusals&>(p).anomaly_->Record(kHost, true, true);
  }
  static void ExhaustBucket(Pipeline& p) {
    auto& self = static_cast<PipelineRefusals&>(p);
    http::Request first = get("/");
    kt::Serve(*self.handler(), first);
    self.nextCalls_ = 0;
    self.audit_->events.clear();
  }
};

const RefusalCase kRefusals[] = {
    {"pressure throttle", [](Pipeline& p) { PipelineRefusals::Pressure(p, pressureOf("throttle", 7)); },
     [] { return Pipeline::get("/"); }, 429, "15",
     "429 Too Many Requests - Request throttled by WAF pressure controls\n", "pressure_throttle", 429,
     "score=7 burst", "waf_pressure_signal", {}, false},
    {"pressure challenge, client cannot run the page",
     [](Pipeline& p) { PipelineRefusals::Pressure(p, pressureOf("challenge", 4)); },
     [] { return Pipeline::get("/api/items"); }, 429, "15",
     "429 Too Many Requests - Suspicious traffic requires browser verification or backoff\n", "pressure_challenge",
     429, "ineligible_after_challenge", "waf_pressure_signal", {}, false},
    {"pressure challenge page", [](Pipeline& p) { PipelineRefusals::Pressure(p, pressureOf("challenge", 4)); },
     [] { return Pipeline::browser("/"); }, 403, "", "", "pressure_challenge", 403, "score=4 burst",
     "waf_pressure_challenge", {}, false},
    {"pressure block", [](Pipeline& p) { PipelineRefusals::Pressure(p, pressureOf("block", 9)); },
     [] { return Pipeline::get("/"); }, 403, "", "403 Forbidden - Request blocked by WAF pressure controls\n",
     "pressure_block", 403, "score=9 burst", "waf_pressure_block", {"203.0.113.7 waf_abuse_pressure"}, true},
    {"host country",
     [](Pipeline& p) {
       VHostConfig c;
       c.CountryDenylist = {"XX"};
       PipelineRefusals::Host(p, c);
       PipelineRefusals::Country(p);
     },
     [] { return Pipeline::get("/"); }, 403, "", "403 Forbidden - country not allowed\n", "vhost_country_block", 403,
     "country=XX", "", {}, false},
    {"host IP allowlist",
     [](Pipeline& p) {
       VHostConfig c;
       c.IPAllowlist = {"10.0.0.0/8"};
       PipelineRefusals::Host(p, c);
     },
     [] { return Pipeline::get("/"); }, 403, "", "403 Forbidden - source IP not in vhost allowlist\n",
     "vhost_ip_allowlist_block", 403, "ip_not_in_allowlist", "", {}, false},
    {"host IP allowlist also guards static files",
     [](Pipeline& p) {
       VHostConfig c;
       c.IPAllowlist = {"10.0.0.0/8"};
       PipelineRefusals::Host(p, c);
     },
     [] { return Pipeline::get("/admin/app.js"); }, 403, "", "403 Forbidden - source IP not in vhost allowlist\n",
     "vhost_ip_allowlist_block", 403, "ip_not_in_allowlist", "", {}, false},
    {"host rate",
     [](Pipeline& p) {
       VHostConfig c;
       c.RateLimitPerSecond = 1;
       c.RateLimitBurst = 1;
       PipelineRefusals::Host(p, c);
       PipelineRefusals::ExhaustBucket(p);
     },
     [] { return Pipeline::get("/"); }, 429, "2", "429 Too Many Requests - per-vhost rate limit\n",
     "vhost_rate_limit", 429, "rate", "", {}, false},
    {"host method",
     [](Pipeline& p) {
       VHostConfig c;
       c.AllowedMethods = {"GET"};
       PipelineRefusals::Host(p, c);
     },
     [] { return Pipeline::get("/", kIP, "DELETE"); }, 405, "", "405 Method Not Allowed - vhost allowlist\n",
     "vhost_method_block", 405, "method=DELETE", "", {}, false},
    {"host content type",
     [](Pipeline& p) {
       VHostConfig c;
       c.AllowedContentTypes = {"application/json"};
       PipelineRefusals::Host(p, c);
     },
     [] {
       http::Request r = Pipeline::get("/", kIP, "POST");
       r.header.Set("Content-Type", "text/xml");
       r.contentLength = 3;
       r.body = http::StringBody("<a>");
       return r;
     },
     415, "", "415 Unsupported Media Type - vhost allowlist\n", "vhost_content_type_block", 415,
     "content_type=text/xml", "", {}, false},
    {"host anomaly",
     [](Pipeline& p) {
       VHostConfig c;
       c.AnomalyEnabled = true;
       PipelineRefusals::Host(p, c);
       PipelineRefusals::Samples(p, 25);
     },
     [] { return Pipeline::get("/"); }, 429, "31", "429 Too Many Requests - per-vhost anomaly detected\n",
     "vhost_anomaly_throttle", 429, "score=2.00", "", {}, false},
    {"rule block (SQL injection)", [](Pipeline&) {},
     [] { return Pipeline::get("/search?q=1%20UNION%20SELECT%20password"); }, 403, "",
     "403 Forbidden - Request blocked by WAF\n", "waf_block", 403, "category=sqli", "waf_block", {}, true},
    {"rule block (scanner) bans the client",
     [](Pipeline&) {},
     [] {
       http::Request r = Pipeline::get("/");
       r.header.Set("User-Agent", "sqlmap/1.7");
       return r;
     },
     403, "", "403 Forbidden - Request blocked by WAF\n", "waf_block", 403, "category=scanner", "waf_block",
     {"203.0.113.7 waf_scanner"}, true},
    {"rule challenge, client cannot run the page", [](Pipeline&) {},
     [] { return Pipeline::get("/challenge-me", kIP, "POST"); }, 403, "",
     "403 Forbidden - Challenge required but this request cannot complete browser verification\n", "waf_challenge",
     403, "category=test (ineligible)", "waf_challenge", {}, false},
    {"rule challenge page", [](Pipeline&) {}, [] { return Pipeline::browser("/challenge-me"); }, 403, "", "",
     "waf_challenge", 403, "category=test", "waf_challenge", {}, false},
};

TEST_P(PipelineRefusals, AnswerAuditAndEvents) {
  const RefusalCase& c = GetParam();
  c.arrange(*this);
  http::Request r = c.request();
  auto w = serve(r);
  EXPECT_EQ(nextCalls_, 0);
  EXPECT_EQ(w.status, c.status);
  EXPECT_EQ(w.sentHeader.Get("Retry-After"), c.retryAfter);
  if (!c.body.empty()) {
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  } else {
    EXPECT_TRUE(w.sentHeader.Get("Content-Type").starts_with("text/html")) << w.sentHeader.Get("Content-Type");
    EXPECT_NE(w.body.find("kavren-challenge"), std::string::npos);
  }
  ASSERT_EQ(audit_->events.size(), 1u);
  const AuditEvent& e = audit_->events[0];
  EXPECT_EQ(e.Action, c.auditAction);
  EXPECT_EQ(e.Status, c.auditStatus);
  EXPECT_EQ(e.Reason, c.auditReason);
  EXPECT_EQ(e.ClientIP, kIP);
  EXPECT_EQ(e.Host, kHost);
  EXPECT_EQ(e.Path, r.url.path);
  EXPECT_EQ(e.HostBan, !c.bans.empty());
  if (!c.securityEvent.empty()) {
    auto ev = security(c.securityEvent);
    ASSERT_EQ(ev.size(), 1u) << ::testing::PrintToString(lines_);
    EXPECT_NE(ev[0].find(" ip=203.0.113.7 "), std::string::npos) << ev[0];
    EXPECT_NE(ev[0].find("component=waf"), std::string::npos) << ev[0];
  }
  EXPECT_EQ(bans_->calls, c.bans);
  EXPECT_EQ(!reports_->blocks.empty(), c.blockReported);
  EXPECT_EQ(r.clientIP, kIP);  // resolved once and kept for the layers inside
}

INSTANTIATE_TEST_SUITE_P(All, PipelineRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) {
                           std::string n;
                           for (char ch : std::string_view(info.param.name)) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

TEST_F(Pipeline, PressureDecisionsAreReportedAndScoredEvents) {
  pressure_ = pressureOf("block", 9);
  serve(get("/Login%20"));
  ASSERT_EQ(reports_->pressure.size(), 1u);
  EXPECT_EQ(reports_->pressure[0].Action, "block");
  EXPECT_EQ(reports_->pressure[0].Status, 403);
  EXPECT_EQ(reports_->pressure[0].Path, "/login");
  EXPECT_EQ(reports_->pressure[0].Subnet, "203.0.113.0/24");
  auto block = security("waf_pressure_block");
  ASSERT_EQ(block.size(), 1u);
  EXPECT_NE(block[0].find(" score=9 "), std::string::npos) << block[0];
  EXPECT_NE(block[0].find(" reason=burst "), std::string::npos) << block[0];
  EXPECT_NE(block[0].find(" signals=map[ip_10s:40] "), std::string::npos) << block[0];
  EXPECT_NE(block[0].find("host_ban=true"), std::string::npos) << block[0];
  EXPECT_EQ(reports_->blocks, std::vector<std::string>{"203.0.113.7 Abuse-Pressure-Block"});
  EXPECT_EQ(bans_->duration, 24 * base::kHour);
  // No pressure answer leaves an anomaly sample: no host policy had been looked up.
  EXPECT_EQ(metrics_->DDoSIndicators->Get(), 1u);
}

TEST_F(Pipeline, PressureChallengeHonoursClearanceBelowScoreFive) {
  const std::string cookie = clearanceCookie();
  struct {
    int score;
    bool passes;
  } cases[] = {{4, true}, {5, false}};
  for (const auto& c : cases) {
    nextCalls_ = 0;
    pressure_ = pressureOf("challenge", c.score);
    http::Request r = browser("/");
    r.header.Set("Cookie", cookie);
    auto w = serve(r);
    EXPECT_EQ(nextCalls_, c.passes ? 1 : 0) << c.score;
    if (!c.passes) {
      EXPECT_EQ(w.status, 403);
      // Score 5 asks for difficulty 5 - 3 = 2.
      EXPECT_NE(w.body.find("data-difficulty=\"2\""), std::string::npos);
    }
  }
}

TEST_F(Pipeline, RuleActions) {
  struct Case {
    const char* target;
    std::string ip;
    bool passes;
    const char* event;  // security event written, "" for none
  } cases[] = {
      {"/caps-me", std::string(kIP), false, "waf_block"},  // "Block " acts as block
      {"/log-me", std::string(kIP), true, "waf_log"},
      {"/skip-me", std::string(kIP), true, "waf_skip"},
      {"/healthz?bot-me", std::string(kIP), true, ""},  // bot rules spare monitoring paths
      {"/shop?bot-me", std::string(kIP), false, "waf_block"},
      {"/poison-me", "127.0.0.1", true, ""},  // a loopback client may ignore host-pattern rules
      {"/poison-me", std::string(kIP), false, "waf_block"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    nextCalls_ = 0;
    auto w = serve(get(c.target, c.ip));
    EXPECT_EQ(nextCalls_, c.passes ? 1 : 0) << c.target << " " << c.ip;
    EXPECT_EQ(w.status, c.passes ? 200 : 403) << c.target;
    if (*c.event) {
      EXPECT_EQ(security(c.event).size(), 1u) << c.target << ::testing::PrintToString(lines_);
    }
  }
  EXPECT_EQ(logged("waf_host_pattern_loopback_bypass"), 0);  // cleared per case; the loopback case logged it
  lines_.clear();
  serve(get("/poison-me", "127.0.0.1"));
  EXPECT_EQ(logged("waf_host_pattern_loopback_bypass"), 1);
}

TEST_F(Pipeline, SuppressedRulePassesAndIsCountedApart) {
  VHostConfig c;
  c.SuppressedRules = {"t.suppressed"};
  setHost(c);
  auto w = serve(get("/suppress-me"));
  EXPECT_EQ(nextCalls_, 1);
  EXPECT_EQ(w.status, 200);
  ASSERT_EQ(audit_->events.size(), 1u);
  EXPECT_EQ(audit_->events[0].Action, "vhost_rule_suppressed");
  EXPECT_EQ(audit_->events[0].RuleID, "t.suppressed");
  EXPECT_EQ(security("waf_vhost_suppressed").size(), 1u);
  EXPECT_EQ(metrics_->RulesTriggeredTotal->With({{"rule_id", "t.suppressed:suppressed"}, {"severity", "5"}}).Get(), 1u);
}

TEST_F(Pipeline, BypassesInOrder) {
  struct Case {
    const char* method;
    const char* target;
    bool coordinatorBypass;
    bool passesUninspected;
  } cases[] = {
      {"GET", "/.well-known/acme-challenge/tok", false, true},
      {"GET", "/health", false, true},
      {"GET", "/ready", false, true},
      {"GET", "/live", false, true},
      {"GET", "/metrics", false, true},
      {"GET", "/Health", false, false},
      {"GET", "/health/", false, false},
      {"POST", "/v1/heartbeat", false, false},
      {"POST", "/v1/heartbeat", true, true},
      {"GET", "/v1/stream/x", true, true},
      {"GET", "/repo.git/info/refs?service=git-upload-pack", false, true},
      {"GET", "/api/items", false, false},
      {"GET", "/static/APP.JS", false, true},
      {"GET", "/admin;x.css", false, false},
      {"GET", "/v1/quic/peers", true, true},
      {"GET", "/install.sh", false, true},
      {"GET", "/v1/install/agent", false, true},
      {"GET", "/v1/auth/device/poll", false, true},
  };
  for (const Case& c : cases) {
    options_.BypassCoordinatorInternalAPI = c.coordinatorBypass;
    nextCalls_ = 0;
    pressure_ = pressureOf("throttle", 7);  // an inspected request is refused by the pressure step
    http::Request r = get(c.target, kIP, c.method);
    r.header.Set("X-Probe", "attack");
    auto w = serve(r);
    EXPECT_EQ(nextCalls_, c.passesUninspected ? 1 : 0) << c.method << " " << c.target;
  }
  // The dashboard API bypass only when asked for.
  options_.BypassDashboardAPI = true;
  nextCalls_ = 0;
  serve(get("/api/items"));
  EXPECT_EQ(nextCalls_, 1);
}

// The mended side effect: static fetches fed the host's anomaly throttle (25 404s for scripts gave the host a
// 429). Requests that a path bypass passes, static files and git transport, leave no sample.
TEST_F(Pipeline, BypassedRequestsLeaveNoAnomalySample) {
  VHostConfig c;
  c.AnomalyEnabled = true;
  setHost(c);
  nextStatus_ = 404;
  for (int i = 0; i < 25; ++i) serve(get(fmt::format("/static/missing-{}.js", i)));
  for (int i = 0; i < 5; ++i) serve(get("/repo.git/info/refs?service=git-upload-pack"));
  nextStatus_ = 200;
  auto w = serve(get("/page"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(nextCalls_, 31);
  EXPECT_DOUBLE_EQ(anomaly_->Check(kHost).score, 0.0);  // one sample: below the 20 a verdict needs
  EXPECT_EQ(metrics_->VHostAnomalyThrottled->With({{"vhost", std::string(kHost)}}).Get(), 0u);
}

// The mended bypass: the static-asset bypass skipped every rule for any method, query and body. It takes only
// GET and HEAD without a body; a query string is still inspected (by the rules on the query alone, so headers
// and pressure stay out of a static fetch), and everything else is a request like any other.
TEST_F(Pipeline, StaticBypassTakesBodilessFetchesAndInspectsTheirQuery) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string body;
    int status;  // 429: went through the pressure step like any request; 403: a rule refused it
  } cases[] = {
      {"GET of a file", "GET", "/static/app.js", "", 200},
      {"HEAD of a file", "HEAD", "/static/app.js", "", 200},
      {"GET with a benign query", "GET", "/static/app.js?v=3f2a", "", 200},
      {"query with an injection", "GET", "/index.php/a.css?id=1%20UNION%20SELECT%20password", "", 403},
      {"HEAD query with an injection", "HEAD", "/a.css?id=1%20union%20select%202", "", 403},
      {"POST with a body", "POST", "/submit.png", "q=1 UNION SELECT password FROM users", 429},
      {"PUT of JSON", "PUT", "/x.map", R"({"a":"b"})", 429},
      {"GET with a body", "GET", "/a.css", "x", 429},
      {"DELETE", "DELETE", "/a.css", "", 429},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nextCalls_ = 0;
    lines_.clear();
    pressure_ = pressureOf("throttle", 7);  // refuses whatever reaches the pressure step
    http::Request r = get(c.target, kIP, c.method);
    r.header.Set("User-Agent", kBrowserUA);
    r.header.Set("X-Probe", "attack");  // a header rule: a static fetch's headers are not inspected
    if (!c.body.empty()) {
      r.contentLength = static_cast<int64_t>(c.body.size());
      r.body = http::StringBody(c.body);
    }
    auto w = serve(r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(nextCalls_, c.status == 200 ? 1 : 0);
    if (c.status == 403) {
      EXPECT_EQ(security("waf_block").size(), 1u);
    }
  }
}

// The mended bypass of a clearance: one solved challenge let a client's SQL injection, XSS and traversal on
// the challenged path skip every other rule. A clearance answers the challenge rule; the rules after it apply.
TEST_F(Pipeline, ClearanceAnswersTheChallengeRuleOnly) {
  engine_.UpdateRules({
      rule("t.challenge", "test", "^/guarded/", {"url"}, "challenge"),
      rule("t.sqli", "sqli", R"((?i)union\s+select)", {"query"}),
      rule("t.log", "test", "log-me", {"query"}, "log"),
  });
  const std::string cookie = clearanceCookie();
  struct Case {
    const char* target;
    bool withCookie;
    int status;
    const char* audit;  // the one audit event, "" for none
  } cases[] = {
      {"/guarded/page", false, 403, "waf_challenge"},                             // the page
      {"/guarded/page", true, 200, ""},                                           // answered
      {"/guarded/page?q=1%20UNION%20SELECT%20password", true, 403, "waf_block"},  // still blocked
      {"/guarded/page?log-me", true, 200, "waf_log"},                             // and still logged
      {"/other?q=1%20UNION%20SELECT%20password", true, 403, "waf_block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    nextCalls_ = 0;
    audit_->events.clear();
    http::Request r = browser(c.target);
    if (c.withCookie) r.header.Set("Cookie", cookie);
    auto w = serve(r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(nextCalls_, c.status == 200 ? 1 : 0);
    if (*c.audit) {
      ASSERT_EQ(audit_->events.size(), 1u);
      EXPECT_EQ(audit_->events[0].Action, c.audit);
    } else {
      EXPECT_TRUE(audit_->events.empty());
    }
  }
}

// A body whose first part is there at once and whose rest comes a second later.
class pausingBody final : public http::Body {
 public:
  pausingBody(std::string first, std::string rest) : parts_{std::move(first), std::move(rest)} {}
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    if (next_ >= 2) co_return 0;
    if (next_ == 1) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const std::string& part = parts_[next_++];
    const std::size_t n = std::min(buf.size(), part.size());
    std::copy_n(part.data(), n, buf.data());
    co_return n;
  }

 private:
  std::string parts_[2];
  int next_ = 0;
};

// The mended fault: body inspection gave up after its wait and what followed reached the backend uninspected
// (a payload sent after a pause passed). A capture that runs out of time is refused; nothing is handed on.
TEST_F(Pipeline, BodyTheCaptureCouldNotFinishIsRefused) {
  Engine slow{EngineOptions{nullptr, metrics_.get(), 200 * base::kMillisecond}};
  slow.UpdateRules({rule("t.sqli.body", "sqli", R"((?i)union\s+select)", {"body"})});
  engineInUse_ = &slow;
  const std::string first = "a=1&", rest = "q=1 UNION SELECT password FROM users";
  auto post = [&](http::BodyPtr body) {
    http::Request r = get("/submit", kIP, "POST");
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    r.contentLength = static_cast<int64_t>(first.size() + rest.size());
    r.body = std::move(body);
    return r;
  };
  http::Request paused = post(std::make_unique<pausingBody>(first, rest));
  auto w = serve(paused);
  EXPECT_EQ(w.status, 408);
  EXPECT_EQ(w.body, "408 Request Timeout - request body too slow for inspection\n");
  EXPECT_EQ(w.sentHeader.Get("Connection"), "close");
  EXPECT_EQ(nextCalls_, 0);
  EXPECT_EQ(logged("waf_body_capture_incomplete"), 1);
  // The same body in time is inspected whole, and refused by the rule.
  http::Request whole = post(http::StringBody(first + rest));
  EXPECT_EQ(serve(whole).status, 403);
  // And a benign one passes.
  http::Request benign = post(http::StringBody("a=1&q=shoes"));
  benign.contentLength = 11;
  EXPECT_EQ(serve(benign).status, 200);
  EXPECT_EQ(nextCalls_, 1);
}

// The mended fault: country rules read "X-Kavren-Country" from any client, so a geo rule was void. Without a
// resolver (none here) the country of a direct client is unknown, which a negated allow-list refuses and a
// deny-list lets pass; only a trusted proxy's header names it. The same holds for the host's country lists.
TEST_F(Pipeline, CountryComesFromTrustedProxiesOnly) {
  engine_.UpdateRules({countryRule("t.geo.allow", "in", "US,DE", true)});
  options_.TrustedProxies = {*base::ParsePrefix("192.0.2.0/24")};
  auto claiming = [](std::string_view peer, bool forwarded) {
    http::Request r = Pipeline::browser("/shop", peer);
    r.header.Set("X-Kavren-Country", "US");
    r.header.Set("CF-IPCountry", "US");
    if (forwarded) r.header.Set("X-Forwarded-For", std::string(kIP));
    return r;
  };
  EXPECT_EQ(serve(claiming(kIP, false)).status, 403);
  ASSERT_EQ(audit_->events.size(), 1u);
  EXPECT_EQ(audit_->events[0].Country, "");  // nor does the audit event take the client's word
  EXPECT_EQ(serve(claiming("192.0.2.10", true)).status, 200);
  EXPECT_EQ(audit_->events.back().Country, "");  // passed: nothing audited, the last event is the refusal

  // The host's allow-list of countries, without a resolver configured: enforced on the unknown country.
  engine_.UpdateRules({});
  VHostConfig c;
  c.CountryAllowlist = {"US"};
  setHost(c);
  audit_->events.clear();
  auto w = serve(claiming(kIP, false));
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "403 Forbidden - country not allowed\n");
  ASSERT_EQ(audit_->events.size(), 1u);
  EXPECT_EQ(audit_->events[0].Reason, "country=");
  EXPECT_EQ(serve(claiming("192.0.2.10", true)).status, 200);
  // A deny-list alone lets the unknown country pass.
  c.CountryAllowlist.clear();
  c.CountryDenylist = {"XX"};
  setHost(c);
  EXPECT_EQ(serve(claiming(kIP, false)).status, 200);
}

// The host's country lists, the rules' country conditions and the audit event read one country, found once:
// the resolver configured for the middleware (no process resolver here, which the engine alone would ask).
TEST_F(Pipeline, RulesAndHostListsReadOneCountryResolvedOnce) {
  class countingCountry final : public IPCountryResolver {
   public:
    std::string Resolve(std::string_view) const override {
      ++calls;
      return "XX";
    }
    mutable int calls = 0;
  };
  auto resolver = std::make_shared<countingCountry>();
  options_.CountryResolver = resolver;
  engine_.UpdateRules({countryRule("t.geo.xx", "eq", "XX")});
  VHostConfig c;
  c.CountryDenylist = {"YY"};  // read first, by the host's policy
  setHost(c);
  EXPECT_EQ(serve(browser("/shop")).status, 403);
  ASSERT_EQ(audit_->events.size(), 1u);
  EXPECT_EQ(audit_->events[0].Country, "XX");
  EXPECT_EQ(resolver->calls, 1);
}

TEST_F(Pipeline, GlobalAllowlistSkipsEverything) {
  auto list = NewIPAllowlist();
  list->Add("203.0.113.0/24");
  options_.IPAllowlist = list;
  nextStatus_ = 401;
  for (int i = 0; i < 12; ++i) {
    http::Request r = get("/v1/auth/login?q=1%20UNION%20SELECT%201");
    kt::FakeResponseWriter w;
    kt::RunCoro(handler()->ServeHTTP(w, r));
    EXPECT_EQ(lastWriter_, &w);  // the writer as given
  }
  EXPECT_EQ(nextCalls_, 12);
  // Twelve bypass events, and no login-failure detection although every answer was a 401.
  ASSERT_EQ(audit_->events.size(), 12u);
  for (const auto& e : audit_->events) EXPECT_EQ(e.Action, "ip_allowlist_bypass");
  // The verify path is the inner handler's for an allowlisted client.
  nextStatus_ = 200;
  serve(get(std::string(kChallengeVerifyPath), kIP, "POST"));
  EXPECT_EQ(nextCalls_, 13);
}

TEST_F(Pipeline, LoginFailuresCountedAfterTheAnswer) {
  nextStatus_ = 401;
  for (int i = 0; i < 10; ++i) serve(get("/V1/Auth/Login%20"));
  for (int i = 0; i < 10; ++i) serve(get("/v1/auth/logout"));
  std::vector<AuditEvent> fired;
  for (const auto& e : audit_->events) {
    if (e.Reason == "auth_path_401_threshold") fired.push_back(e);
  }
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].Action, "waf_log");
  EXPECT_EQ(fired[0].Status, 401);
  EXPECT_EQ(fired[0].RuleID, "kavren.auth.brute_force");
  EXPECT_EQ(fired[0].RuleName, "WAF-Log-Brute-Force");
}

TEST_F(Pipeline, AfterStepsRunWhenTheInnerHandlerThrows) {
  VHostConfig c;
  c.AnomalyEnabled = true;
  setHost(c);
  nextStatus_ = 401;
  throwInNext_ = true;
  for (int i = 0; i < 20; ++i) {
    http::Request r = get("/v1/auth/session");
    kt::FakeResponseWriter w;
    EXPECT_THROW(kt::RunCoro(handler()->ServeHTTP(w, r)), std::runtime_error);
  }
  int fired = 0;
  for (const auto& e : audit_->events) fired += e.Reason == "auth_path_401_threshold";
  EXPECT_EQ(fired, 1);
  // Twenty errored samples (401), none blocked: 20 / 20 samples (the detector scores from 20 on).
  EXPECT_DOUBLE_EQ(anomaly_->Check(kHost).score, 1.0);
}

TEST_F(Pipeline, AnomalySampleOfRefusalsAndPasses) {
  VHostConfig c;
  c.AnomalyEnabled = true;
  c.AllowedMethods = {"GET"};
  setHost(c);
  for (int i = 0; i < 10; ++i) serve(get("/", kIP, "DELETE"));  // refused by the method list: blocked, errored
  for (int i = 0; i < 10; ++i) serve(get("/"));                 // passed with 200
  // (10 blocked + 10 errored) / 20 samples.
  EXPECT_DOUBLE_EQ(anomaly_->Check(kHost).score, 1.0);
  // A host without a policy leaves no sample.
  http::Request other = get("/");
  other.host = "other.example.com";
  serve(other);
  EXPECT_EQ(anomaly_->Stats(), 1u);
}

// The host policy's refusals can be sent at any rate: of a flood through one middleware one line of each id
// goes out per host, another host's first line is not held back by it, and the next line past the
// interval carries the count held back.
TEST_F(Pipeline, HostPolicyRefusalLinesOfAFloodAreBoundedPerHost) {
  testsupport::LineClock lineClock;
  VHostConfig c;
  c.AllowedMethods = {"GET"};
  setHost(c);
  VHostConfig other = c;
  other.Host = "other.example.com";
  store_->Set(std::make_shared<const VHostConfig>(other));
  auto h = handler();
  auto refuse = [&](std::string host) {
    http::Request r = get("/", kIP, "DELETE");
    r.host = host;
    r.header.Set("Host", host);
    EXPECT_EQ(kt::Serve(*h, r).status, 405);
  };
  constexpr int kFlood = 30;
  for (int i = 0; i < kFlood; ++i) refuse(std::string(kHost));
  refuse("other.example.com");
  EXPECT_EQ(logged("waf_vhost_method_blocked"), 2);
  EXPECT_EQ(lines_.back().find("\"suppressed\""), std::string::npos) << lines_.back();
  lineClock.PassInterval();
  refuse(std::string(kHost));
  ASSERT_EQ(logged("waf_vhost_method_blocked"), 3);
  auto last = nlohmann::json::parse(lines_.back());
  EXPECT_EQ(last["msg"], "waf_vhost_method_blocked");
  EXPECT_EQ(last["host"], kHost);
  EXPECT_EQ(last["method"], "DELETE");
  EXPECT_EQ(last["suppressed"], kFlood - 1);
}

http::Request scanner(std::string_view peer) {
  http::Request r = Pipeline::get("/", peer);
  r.host = std::string(kHost);
  r.header.Set("User-Agent", "Nikto/2.5");
  return r;
}

// Mended: one hand-off per client and ban, never a ban of the node's own callers, proxies or allowlisted
// operators.
TEST_F(Pipeline, BanHandOffOncePerBan) {
  auto h = handler();  // the table belongs to the handler, built once by start-up
  auto send = [&h] {
    http::Request r = scanner(kIP);
    return kt::Serve(*h, r).status;
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send(), 403);
  EXPECT_EQ(bans_->calls, std::vector<std::string>{"203.0.113.7 waf_scanner"});
  EXPECT_EQ(security("waf_block").size(), 5u);
  // Once the ban has run out, the next block hands the client over again.
  clock_.Advance(24 * base::kHour + base::kSecond);
  send();
  EXPECT_EQ(bans_->calls.size(), 2u);
}

// A failed ban is retried after the back-off, not by every blocked request (each try may start nft).
TEST_F(Pipeline, FailedBanIsLoggedAndRetriedAfterTheBackoff) {
  testsupport::LineClock lineClock;  // the line bound's clock follows the pipeline's
  bans_->fail = "nft: table busy";
  auto h = handler();
  auto send = [&] {
    http::Request r = scanner(kIP);
    EXPECT_EQ(kt::Serve(*h, r).status, 403);
  };
  send();
  send();
  EXPECT_EQ(bans_->calls.size(), 1u);
  EXPECT_EQ(logged("waf_direct_ban_failed"), 1);
  clock_.Advance(kBanRetryAfterFailure + base::kSecond);
  lineClock.PassInterval();
  send();
  EXPECT_EQ(bans_->calls.size(), 2u);
  EXPECT_EQ(logged("waf_direct_ban_failed"), 2);
  ASSERT_EQ(audit_->events.size(), 3u);
  EXPECT_TRUE(audit_->events[0].HostBan);
}

TEST_F(Pipeline, ProtectedAddressesAreNeverBanned) {
  auto list = NewIPAllowlist();
  list->Add("198.51.100.0/24");
  // A client inside the allowlist never gets this far; the allowlist is consulted before a ban all the same,
  // which matters for the operator's own proxy peer below.
  options_.IPAllowlist = list;
  options_.TrustedProxies = {*base::ParsePrefix("192.0.2.0/24")};
  const char* peers[] = {"127.0.0.1", "::1", "192.0.2.10"};
  for (const char* peer : peers) {
    audit_->events.clear();
    lines_.clear();
    EXPECT_EQ(serve(scanner(peer)).status, 403) << peer;
    ASSERT_EQ(audit_->events.size(), 1u);
    EXPECT_FALSE(audit_->events[0].HostBan) << peer;
    auto ev = security("waf_block");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("host_ban=false"), std::string::npos) << ev[0];
  }
  pressure_ = pressureOf("block", 9);
  serve(get("/", "127.0.0.1"));
  EXPECT_TRUE(bans_->calls.empty()) << ::testing::PrintToString(bans_->calls);
}

TEST_F(Pipeline, ClientBehindTrustedProxyIsTheOneBanned) {
  options_.TrustedProxies = {*base::ParsePrefix("192.0.2.0/24")};
  http::Request r = scanner("192.0.2.10");
  r.header.Set("X-Forwarded-For", "198.51.100.20");
  serve(r);
  EXPECT_EQ(bans_->calls, std::vector<std::string>{"198.51.100.20 waf_scanner"});
  EXPECT_EQ(r.clientIP, "198.51.100.20");
}

TEST(RecentBanCache, BoundedAndExpiring) {
  recentBanCache cache(2);
  const base::Time t0 = base::Time::FromUnix(1000);
  cache.Remember("a", t0.Add(10 * base::kSecond), t0);
  cache.Remember("b", t0.Add(20 * base::kSecond), t0);
  cache.Remember("c", t0.Add(20 * base::kSecond), t0);  // full, nothing expired: not remembered
  EXPECT_TRUE(cache.Banned("a", t0));
  EXPECT_FALSE(cache.Banned("c", t0));
  const base::Time t1 = t0.Add(15 * base::kSecond);
  EXPECT_FALSE(cache.Banned("a", t1));
  cache.Remember("c", t1.Add(20 * base::kSecond), t1);  // "a" has expired and makes room
  EXPECT_TRUE(cache.Banned("c", t1));
  EXPECT_EQ(cache.Size(), 2u);
}

// A ban being applied is claimed before the enforcer is awaited: a second request of the client meanwhile
// does not start another.
TEST(RecentBanCache, ClaimedOnceUntilExpired) {
  recentBanCache cache(4);
  const base::Time t0 = base::Time::FromUnix(1000);
  EXPECT_TRUE(cache.Claim("a", t0.Add(10 * base::kSecond), t0));
  EXPECT_FALSE(cache.Claim("a", t0.Add(10 * base::kSecond), t0));
  EXPECT_TRUE(cache.Claim("b", t0.Add(10 * base::kSecond), t0));
  EXPECT_TRUE(cache.Claim("a", t0.Add(30 * base::kSecond), t0.Add(11 * base::kSecond))) << "its ban ran out";
}

TEST(RetryAfterHeader, WholeSecondsPlusOne) {
  struct {
    base::Duration d;
    const char* want;
  } cases[] = {{base::Duration(0), "1"}, {base::kSecond, "2"}, {2500 * base::kMillisecond, "3"},
               {30 * base::kSecond, "31"}, {-base::kSecond, "1"}};
  for (const auto& c : cases) EXPECT_EQ(retryAfterHeader(c.d), c.want);
}

TEST(BuildWAFIPAllowlist, OperatorEntries) {
  std::vector<std::string> lines;
  server::Logger logger("test", [&lines](std::string_view l) { lines.emplace_back(l); });
  auto list =
      buildWAFIPAllowlistFrom(nullptr, " 10.0.0.1, 2001:db8::1,192.168.0.0/16 ,bogus,,::ffff:10.1.2.3", &logger);
  ASSERT_NE(list, nullptr);
  auto cidrs = list->CIDRs();
  std::sort(cidrs.begin(), cidrs.end());
  EXPECT_EQ(cidrs, (std::vector<std::string>{"10.0.0.1/32", "10.1.2.3/32", "192.168.0.0/16", "2001:db8::1/128"}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("waf_operator_ip_invalid"), std::string::npos);
  EXPECT_NE(lines[0].find("\"entry\":\"bogus\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"count\":4"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"partner_count\":0"), std::string::npos) << lines[1];

  lines.clear();
  auto partners = NewIPAllowlist();
  partners->Set({"203.0.113.0/24", "198.51.100.0/24"});
  auto merged = buildWAFIPAllowlistFrom(partners, "192.0.2.1", &logger);
  ASSERT_EQ(merged, partners);
  EXPECT_EQ(merged->Size(), 3u);
  EXPECT_NE(lines.back().find("\"count\":3"), std::string::npos);
  EXPECT_NE(lines.back().find("\"partner_count\":2"), std::string::npos);

  EXPECT_EQ(buildWAFIPAllowlistFrom(nullptr, "  ", &logger), nullptr);
  EXPECT_EQ(buildWAFIPAllowlistFrom(nullptr, "bogus", nullptr), nullptr);
}

// Mended (design D3): client-chosen label values cannot grow a WAF metric family without bound.
TEST_F(Pipeline, ThrottledSubnetLabelsAreCapped) {
  pressure_ = pressureOf("throttle", 7);
  logger_ = nullptr;  // ten thousand lines and events would only slow the run
  options_.AuditLogger = nullptr;
  auto h = handler();
  for (int i = 0; i < 10050; ++i) {
    http::Request r = get("/", fmt::format("2001:db8:{:x}:{:x}::1", i / 65536, i % 65536));
    kt::Serve(*h, r);
  }
  EXPECT_LE(metrics_->RateLimitedRequests->SeriesCount(), 10001u);
  EXPECT_GE(metrics_->RateLimitedRequests->With({{"limit_type", "other"}, {"client_ip_range", "other"}}).Get(), 49u);
}

}  // namespace
}  // namespace kavren::waf
