#include "waf/block_logger.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "net/http/http.h"
#include "server/log_capture.h"
#include "support/fake_coordinator_process.h"

namespace kavren::waf {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::FakeCoordinatorProcess;

constexpr const char* kBlocks = "/v1/waf/blocks/ingest";
constexpr const char* kPressure = "/v1/waf/pressure/events/ingest";

Rule MakeRule(std::string id, std::string name, std::string category) {
  Rule r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.Category = std::move(category);
  return r;
}

net::http::Request RequestFrom(std::string remoteAddr, std::string path = "/wp-login.php",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::http::Request r;
  r.method = "POST";
  r.url.path = std::move(path);
  r.url.rawQuery = "user=admin";
  r.remoteAddr = std::move(remoteAddr);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

PressureEvent Pressure(std::string ip) {
  PressureEvent e;
  e.Timestamp = base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 250000000);
  e.Action = "throttle";
  e.Status = 429;
  e.ClientIP = std::move(ip);
  e.Subnet = "198.51.100.0/24";
  e.Path = "/v1/auth/login";
  e.Method = "POST";
  e.Score = 6;
  e.Reason = "ip burst 81/10s, same ip/path 41/10s";
  e.Signals = std::map<std::string, int64_t>{{"ip_10s", 81}, {"ip_60s", 81}, {"ip_path_10s", 41}};
  return e;
}

TEST(BlockVerdict, EscalationAndBanReasonByRule) {
  struct Case {
    const char* id;
    const char* category;
    bool escalate;
    const char* reason;
  } cases[] = {
      {"kavren.sqli.union", "sqli", false, "waf_block"},
      {"", " Scanner ", true, "waf_scanner"},
      {" KAVREN-AUTH-ABUSE-PRESSURE ", "other", true, "waf_block"},
      {"r1", "ABUSE", true, "waf_abuse_pressure"},
      {"kavren-auth-abuse-pressure-2", "", false, "waf_block"},
      {"r2", "abusive", false, "waf_block"},
  };
  for (const auto& c : cases) {
    Rule rule = MakeRule(c.id, "n", c.category);
    EXPECT_EQ(ShouldEscalateRuleToFirewall(rule), c.escalate) << c.id << "/" << c.category;
    EXPECT_EQ(defaultFirewallBanReason(rule), c.reason) << c.id << "/" << c.category;
  }
}

TEST(ReportBodies, BlockAndPressureKeyOrderAndOmissions) {
  BlockRecord full{"203.0.113.7", "kavren.scanner.nikto", "Scanner-UA", true, "waf_scanner", "/admin", "GET",
                   "Nikto<2>", 64500, "Example Net", "NL"};
  EXPECT_EQ(encodeBlockIngestRequest(full),
            R"({"rule_id":"kavren.scanner.nikto","client_ip":"203.0.113.7","asn":64500,"isp":"Example Net",)"
            R"("country":"NL","request_uri":"/admin","request_method":"GET","user_agent":"Nikto\u003c2\u003e",)"
            R"("matched_pattern":"Scanner-UA","escalate_to_firewall":true,"firewall_ban_reason":"waf_scanner"})");
  BlockRecord bare;
  bare.ClientIP = "2001:db8::1";
  bare.RuleName = "SQLi-UNION";
  bare.FirewallBanReason = "waf_block";
  EXPECT_EQ(encodeBlockIngestRequest(bare),
            R"({"client_ip":"2001:db8::1","request_uri":"","request_method":"","matched_pattern":"SQLi-UNION",)"
            R"("firewall_ban_reason":"waf_block"})");

  PressureEvent p = Pressure("198.51.100.9");
  p.UserAgent = "curl/8";
  EXPECT_EQ(encodePressureEvent(p),
            R"({"timestamp":"2026-03-04T05:06:07.25Z","action":"throttle","status":429,"client_ip":"198.51.100.9",)"
            R"("subnet":"198.51.100.0/24","path":"/v1/auth/login","method":"POST","user_agent":"curl/8","score":6,)"
            R"("reason":"ip burst 81/10s, same ip/path 41/10s","signals":{"ip_10s":81,"ip_60s":81,"ip_path_10s":41}})");
  // The global rate limiter has no signals and no subnet.
  PressureEvent limiter = Pressure("198.51.100.9");
  limiter.Subnet.clear();
  limiter.Signals.reset();
  EXPECT_TRUE(encodePressureEvent(limiter).ends_with(R"("signals":null})")) << encodePressureEvent(limiter);
  EXPECT_NE(encodePressureEvent(limiter).find(R"("subnet":"")"), std::string::npos);
  EXPECT_EQ(encodePressureEvent(limiter).find("user_agent"), std::string::npos);
  // A report that stands for several decisions says how many, last.
  full.Count = 3;
  EXPECT_TRUE(encodeBlockIngestRequest(full).ends_with(R"("firewall_ban_reason":"waf_scanner","count":3})"));
  limiter.Count = 2;
  EXPECT_TRUE(encodePressureEvent(limiter).ends_with(R"("signals":null,"count":2})")) << encodePressureEvent(limiter);
}

// A block logger against a fake coordinator, its senders on a running control context.
struct LoggerFixture {
  explicit LoggerFixture(BlockLoggerOptions opts = {}, std::string token = "api-token") {
    ctl.Start();
    // The windows are flushed by the tests (flushHeld), on the fake clock.
    if (opts.flushInterval <= base::Duration::zero()) opts.flushInterval = base::kHour;
    opts.executor = ctl.Executor();
    opts.now = [this] { return base::Time::FromUnix(1'800'000'000).Add(clock.load() * base::kMillisecond); };
    logger = NewHTTPBlockLogger(fake.URL() + "//", " " + token + " ", kBlockReportInterval, std::move(opts));
  }
  void Advance(base::Duration d) { clock += d.count() / 1'000'000; }

  FakeCoordinatorProcess fake;
  base::ControlContext ctl;
  std::atomic<int64_t> clock{0};  // milliseconds
  std::shared_ptr<httpBlockLogger> logger;  // destroyed first: its tasks end while ctl still runs
};

TEST(HTTPBlockLogger, BlankURLGivesNone) {
  base::ControlContext ctl;
  BlockLoggerOptions opts;
  opts.executor = ctl.Executor();
  EXPECT_EQ(NewHTTPBlockLogger("  ", "t", kBlockReportInterval, opts), nullptr);
  EXPECT_EQ(NewHTTPBlockLogger("//", "t", kBlockReportInterval, opts), nullptr);
}

// The count a report stands for ("count" is written only above 1).
int64_t CountOf(const nlohmann::json& request) {
  auto body = nlohmann::json::parse(request["body"].get<std::string>());
  return body.contains("count") ? body["count"].get<int64_t>() : 1;
}

int64_t CountsOf(const nlohmann::json& requests) {
  int64_t n = 0;
  for (const auto& r : requests) n += CountOf(r);
  return n;
}

// Per client and kind, one report per window: the first decision at once, the later ones at the window's end
// as the last of them with their number; another client, or the other kind, has a window of its own.
TEST(HTTPBlockLogger, OneReportPerClientWindowWithTheCountHeldBack) {
  LoggerFixture f;
  auto& l = *f.logger;
  const Rule rule = MakeRule("kavren.sqli.union", "SQLi-UNION", "sqli");
  for (int i = 0; i < 5; ++i) {
    auto r = RequestFrom("198.51.100.1:1000", "/search/" + std::to_string(i));
    l.LogBlock("198.51.100.1", rule, r);
    l.ReportPressure(Pressure("198.51.100.1"));
  }
  auto other = RequestFrom("198.51.100.2:1000");
  l.LogBlock("198.51.100.2", rule, other);
  ASSERT_EQ(f.fake.WaitForRequests(kBlocks, 2, 5s).size(), 2u);
  ASSERT_EQ(f.fake.WaitForRequests(kPressure, 1, 5s).size(), 1u);
  EXPECT_EQ(l.trackedClients(), 3u);

  f.Advance(4 * base::kSecond);
  l.flushHeld();  // the windows are still open
  f.Advance(1 * base::kSecond);
  l.flushHeld();
  auto blocks = f.fake.WaitForRequests(kBlocks, 3, 5s);
  auto pressure = f.fake.WaitForRequests(kPressure, 2, 5s);
  ASSERT_EQ(blocks.size(), 3u);
  ASSERT_EQ(pressure.size(), 2u);
  auto held = nlohmann::json::parse(blocks[2]["body"].get<std::string>());
  EXPECT_EQ(held["client_ip"], "198.51.100.1");
  EXPECT_EQ(held["count"], 4);
  EXPECT_EQ(held["request_uri"], "/search/4");  // the last of them
  EXPECT_EQ(CountOf(pressure[1]), 4);
  EXPECT_EQ(CountsOf(blocks), 6);
  // The reported windows opened anew; the one that held nothing (.2) is forgotten.
  EXPECT_EQ(l.trackedClients(), 2u);
  f.Advance(5 * base::kSecond);
  l.flushHeld();
  EXPECT_EQ(l.trackedClients(), 0u);
  // A quiet client's next decision is reported at once again.
  l.LogBlock("198.51.100.2", rule, other);
  EXPECT_EQ(f.fake.WaitForRequests(kBlocks, 4, 5s).size(), 4u);
  EXPECT_EQ(l.Dropped(), 0u);
}

// A decision after the window ended but before the flush reported it carries the window's count along.
TEST(HTTPBlockLogger, LateDecisionCarriesTheEndedWindowsCount) {
  LoggerFixture f;
  auto& l = *f.logger;
  for (int i = 0; i < 3; ++i) l.ReportPressure(Pressure("203.0.113.5"));
  ASSERT_EQ(f.fake.WaitForRequests(kPressure, 1, 5s).size(), 1u);
  f.Advance(6 * base::kSecond);
  l.ReportPressure(Pressure("203.0.113.5"));
  auto pressure = f.fake.WaitForRequests(kPressure, 2, 5s);
  ASSERT_EQ(pressure.size(), 2u);
  EXPECT_EQ(CountOf(pressure[0]), 1);
  EXPECT_EQ(CountOf(pressure[1]), 3);
}

// A full table forgets the window opened longest ago; what that window held counts as one report shed.
TEST(HTTPBlockLogger, FullWindowTableForgetsTheOldest) {
  BlockLoggerOptions opts;
  opts.maxTrackedClients = 2;
  LoggerFixture f(opts);
  auto& l = *f.logger;
  l.ReportPressure(Pressure("192.0.2.1"));
  l.ReportPressure(Pressure("192.0.2.1"));  // held
  l.ReportPressure(Pressure("192.0.2.2"));
  l.ReportPressure(Pressure("192.0.2.3"));  // forgets .1's window and what it held
  EXPECT_EQ(l.trackedClients(), 2u);
  EXPECT_EQ(l.Dropped(), 1u);
  EXPECT_EQ(f.fake.WaitForRequests(kPressure, 3, 5s).size(), 3u);
}

// The mended fault: every refused request became its own report (a flood reached about 1,000 a second). Over
// all clients the reports keep to the token bucket, and nothing is lost: the counts of what was held back
// reach the coordinator as the tokens come.
TEST(HTTPBlockLogger, FloodKeepsToTheReportRateAndLosesNoCount) {
  BlockLoggerOptions opts;
  opts.reportRate = 10;
  opts.reportBurst = 20;
  opts.queueCapacity = 100000;
  LoggerFixture f(opts);
  auto& l = *f.logger;
  const Rule rule = MakeRule("kavren.scanner.nikto", "Scanner-UA", "scanner");
  // 100 addresses, 50 blocks and 50 pressure decisions each, at one moment.
  constexpr int kClients = 100, kEach = 50;
  for (int i = 0; i < kEach; ++i) {
    for (int c = 0; c < kClients; ++c) {
      const std::string ip = fmt::format("10.0.{}.{}", c / 250, c % 250);
      auto r = RequestFrom(ip + ":1000");
      l.LogBlock(ip, rule, r);
      l.ReportPressure(Pressure(ip));
    }
  }
  auto posted = [&f] { return f.fake.Requests(kBlocks).size() + f.fake.Requests(kPressure).size(); };
  auto waitPosted = [&](std::size_t n) {
    for (int i = 0; i < 300 && posted() < n; ++i) std::this_thread::sleep_for(50ms);
    return posted();
  };
  // The burst went at once; the rest waits for tokens (the clock does not move, so none come).
  EXPECT_EQ(waitPosted(20), 20u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(posted(), 20u);
  // Each client's window reports once more at its end, as the tokens allow: ten a second.
  int seconds = 0;
  while (l.trackedClients() > 0 && seconds < 120) {
    f.Advance(1 * base::kSecond);
    ++seconds;
    l.flushHeld();
  }
  // 20 windows were reported at once, and hold 49 decisions more each; the other 180 were held whole.
  constexpr std::size_t kReports = 2 * kClients + 20;
  EXPECT_EQ(waitPosted(kReports), kReports);
  EXPECT_LE(kReports, 20 + 10 * static_cast<std::size_t>(seconds));
  EXPECT_GE(seconds, static_cast<int>((kReports - 20) / 10));
  EXPECT_EQ(CountsOf(f.fake.Requests(kBlocks)), kClients * kEach);
  EXPECT_EQ(CountsOf(f.fake.Requests(kPressure)), kClients * kEach);
  EXPECT_EQ(l.Dropped(), 0u);
}

TEST(HTTPBlockLogger, ReportsCarryTheRecordTokenAndReputation) {
  BlockLoggerOptions opts;
  opts.trustedProxies = {*base::ParsePrefix("10.0.0.0/8")};
  LoggerFixture f(opts);
  f.fake.ExpectToken(kBlocks, "api-token");
  f.fake.ExpectToken(kPressure, "api-token");
  auto r = RequestFrom("10.1.2.3:40000", "/admin/.env",
                       {{"X-Forwarded-For", "203.0.113.7"}, {"User-Agent", "Nikto"}, {"X-Kavren-ASN", "64500"},
                        {"X-Kavren-Country", "nl"}});
  const Rule rule = MakeRule("", "Scanner-UA", " SCANNER ");
  f.logger->LogBlock("203.0.113.7", rule, r);
  f.logger->LogBlock("203.0.113.7", rule, r);  // within the interval: no second report
  f.logger->ReportPressure(Pressure("198.51.100.9"));

  auto blocks = f.fake.WaitForRequests(kBlocks, 1, 5s);
  auto pressure = f.fake.WaitForRequests(kPressure, 1, 5s);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(pressure.size(), 1u);
  auto body = nlohmann::json::parse(blocks[0]["body"].get<std::string>());
  EXPECT_EQ(body, nlohmann::json::parse(R"({"client_ip":"203.0.113.7","asn":64500,"country":"NL",
      "request_uri":"/admin/.env","request_method":"POST","user_agent":"Nikto","matched_pattern":"Scanner-UA",
      "escalate_to_firewall":true,"firewall_ban_reason":"waf_scanner"})"));
  EXPECT_EQ(blocks[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(pressure[0]["body"].get<std::string>())["signals"]["ip_10s"], 81);
  EXPECT_TRUE(f.fake.Violations().empty()) << f.fake.Violations().dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.fake.Requests(kBlocks).size(), 1u);
}

TEST(HTTPBlockLogger, FailedBlockReportsAreWarnedPressureFailuresAreNot) {
  LoggerFixture f;
  LogCapture log;
  SetBlockLoggerLogger(f.logger.get(), log.logger);
  f.fake.SetAnswer({{"path", kBlocks}, {"status", 500}, {"body", "broken"}, {"times", 1}});
  f.fake.SetAnswer({{"path", kBlocks}, {"close", true}, {"replace", false}});
  f.fake.SetAnswer({{"path", kPressure}, {"status", 500}, {"times", 1}});
  f.fake.SetAnswer({{"path", kPressure}, {"close", true}, {"replace", false}});
  const Rule rule = MakeRule("kavren.sqli.union", "SQLi-UNION", "sqli");
  auto r = RequestFrom("198.51.100.1:1234", "/search");
  f.logger->LogBlock("198.51.100.1", rule, r);
  ASSERT_EQ(f.fake.WaitForRequests(kBlocks, 1, 5s).size(), 1u);
  f.logger->LogBlock("198.51.100.2", rule, r);
  f.logger->ReportPressure(Pressure("198.51.100.1"));
  f.logger->ReportPressure(Pressure("198.51.100.2"));
  ASSERT_EQ(f.fake.WaitForRequests(kBlocks, 2, 5s).size(), 2u);
  ASSERT_EQ(f.fake.WaitForRequests(kPressure, 2, 5s).size(), 2u);
  std::vector<nlohmann::json> non2xx, failed;
  for (int i = 0; i < 100 && (non2xx.empty() || failed.empty()); ++i) {
    non2xx = log.With("waf_block_log_http_non2xx");
    failed = log.With("waf_block_log_http_failed");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(non2xx.size(), 1u);
  EXPECT_EQ(non2xx[0]["level"], "warn");
  EXPECT_EQ(non2xx[0]["status"], 500);
  EXPECT_EQ(non2xx[0]["rule_name"], "SQLi-UNION");
  EXPECT_EQ(non2xx[0]["client_ip"], "198.51.100.1");
  EXPECT_EQ(non2xx[0]["request_uri"], "/search");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["phase"], "http_do");
  EXPECT_EQ(failed[0]["client_ip"], "198.51.100.2");
  EXPECT_FALSE(failed[0]["error"].get<std::string>().empty());
  EXPECT_EQ(failed[0].dump().find("api-token"), std::string::npos);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.All().size(), 2u);  // nothing about the pressure reports
}

// The mended fault: every refused request used to open a connection of its own to the coordinator. A flood of
// blocks from distinct addresses and of pressure decisions shares the pool's few connections, and every report
// is either delivered or counted as shed.
TEST(HTTPBlockLogger, FloodOpensNoMoreThanThePoolsConnections) {
  BlockLoggerOptions opts;
  opts.reportRate = 1e9;  // the bucket is another test's
  opts.reportBurst = 1e9;
  opts.maxTrackedClients = 100000;
  LoggerFixture f(opts);
  // 10,000 blocked requests from as many addresses, with a pressure decision after every fifth.
  constexpr int kThreads = 4, kBlocksPerThread = 2500, kPressureEvery = 5;
  const Rule rule = MakeRule("kavren.scanner.nikto", "Scanner-UA", "scanner");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocksPerThread; ++i) {
        const std::string ip = fmt::format("10.{}.{}.{}", t, i / 250, i % 250);
        auto r = RequestFrom(ip + ":1000");
        f.logger->LogBlock(ip, rule, r);
        if (i % kPressureEvery == 0) f.logger->ReportPressure(Pressure(ip));
      }
    });
  }
  for (auto& t : threads) t.join();
  constexpr std::size_t kTotal = kThreads * (kBlocksPerThread + kBlocksPerThread / kPressureEvery);
  std::size_t delivered = 0;
  for (int i = 0; i < 600; ++i) {
    delivered = f.fake.Requests(kBlocks).size() + f.fake.Requests(kPressure).size();
    if (delivered + f.logger->Dropped() >= kTotal) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(delivered + f.logger->Dropped(), kTotal);
  EXPECT_GT(f.fake.Requests(kBlocks).size(), 0u);
  EXPECT_LE(f.fake.Connections(), static_cast<std::size_t>(kReportSenders));
}

TEST(HTTPBlockLogger, StalledCoordinatorNeverHoldsARequestBack) {
  BlockLoggerOptions opts;
  opts.queueCapacity = 8;
  opts.senders = 2;
  opts.reportRate = 1e9;
  opts.reportBurst = 1e9;
  LoggerFixture f(opts);
  f.fake.SetAnswer({{"path", kBlocks}, {"delay", 3}});
  const Rule rule = MakeRule("r", "R", "sqli");
  constexpr int kBlocksSent = 2000;
  for (int i = 0; i < kBlocksSent; ++i) {
    const std::string ip = fmt::format("10.9.{}.{}", i / 250, i % 250);
    auto r = RequestFrom(ip + ":1000");
    f.logger->LogBlock(ip, rule, r);
  }
  // The two senders hold at most one report each; the queue keeps 8; everything else was shed at once.
  EXPECT_GE(f.logger->Dropped(), static_cast<uint64_t>(kBlocksSent - 8 - 2));
  EXPECT_LE(f.logger->Dropped(), static_cast<uint64_t>(kBlocksSent - 8));
}

}  // namespace
}  // namespace kavren::waf
