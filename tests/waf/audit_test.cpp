/*
 * Tests the path of a WAF audit event from its JSON form through the in-memory ring and the
 * fan-out logger to the sink that posts batches to the coordinator. The ring tests need no outside
 * help. The sink tests run a fake coordinator process and a ControlContext whose executor does the
 * sending, so nothing is posted until that context is started. Several of them measure real time,
 * with bounds wide enough to tell a normal flush from a time-out.
 */
#include "waf/audit.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "base/strings.h"
#include "support/fake_coordinator_process.h"
#include "waf/waf_metrics.h"

namespace kavren::waf {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinatorProcess;

base::Time At(int second, int nanos = 0) { return base::Time::FromCivil(2026, 3, 4, 5, 6, second, nanos); }

// The default time is a fixed, non-zero one, because Record replaces a zero time with the current
// time.
AuditEvent Event(std::string action, std::string clientIP = "203.0.113.7", base::Time ts = At(0)) {
  AuditEvent e;
  e.Timestamp = ts;
  e.Action = std::move(action);
  e.ClientIP = std::move(clientIP);
  return e;
}

// Keeps the order of the query result, so comparing the names also checks that the newest event
// comes first.
std::vector<std::string> Actions(const std::vector<AuditEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Action);
  return out;
}

TEST(AuditEventJSON, KeyOrderOmissionsAndEscaping) {
  AuditEvent full;
  full.Timestamp = At(7, 120000000);
  full.Action = std::string(kAuditPressureBlock);
  full.Host = "Shop.Example:443";
  full.VHost = "shop.example";
  full.ClientIP = "2001:db8::1";
  full.Method = "POST";
  full.Path = "/login<script>";
  full.UserAgent = "curl/8 & co";
  full.RuleID = "kavren.auth.brute_force";
  full.RuleName = "WAF-Log-Brute-Force";
  full.Reason = "ip burst 161/10s";
  full.Status = 403;
  full.Country = "NL";
  full.HostBan = true;
  struct Case {
    const char* name;
    AuditEvent event;
    const char* want;
  } cases[] = {
      {"every field", full,
       R"({"timestamp":"2026-03-04T05:06:07.12Z","action":"pressure_block","host":"Shop.Example:443",)"
       R"("vhost":"shop.example","client_ip":"2001:db8::1","method":"POST","path":"/login\u003cscript\u003e",)"
       R"("user_agent":"curl/8 \u0026 co","rule_id":"kavren.auth.brute_force","rule_name":"WAF-Log-Brute-Force",)"
       R"("reason":"ip burst 161/10s","status":403,"country":"NL","host_ban":true})"},
      // host and client_ip are always written; l4_rate_limit carries no status.
      {"only the fixed keys", Event(std::string(kAuditL4RateLimit), "", At(7)),
       R"({"timestamp":"2026-03-04T05:06:07Z","action":"l4_rate_limit","host":"","client_ip":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeAuditEvent(c.event), c.want) << c.name;
  }
  EXPECT_EQ(EncodeAuditEvents({}), "[]");
  // Parsing the array back checks that the separators between events are right without pinning the
  // whole text a second time.
  auto arr = nlohmann::json::parse(EncodeAuditEvents({full, Event("waf_log")}));
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[1]["action"], "waf_log");
}

class AuditEnv : public ::testing::Test {
 protected:
  // Clears the variable even when an assertion ends the test early, so that later tests in the
  // process do not inherit a buffer size.
  void TearDown() override { ::unsetenv("KAVREN_WAF_AUDIT_BUFFER"); }
};

// Unset and empty both mean the default of 10000. Zero, negative numbers and text that is not
// wholly a number turn the buffer off; a blank on either side is enough for that, as the value is
// not trimmed.
TEST_F(AuditEnv, BufferSettingChoosesTheLogger) {
  struct Case {
    std::optional<std::string> value;
    int capacity;  // 0: the logger that keeps nothing
  } cases[] = {
      {std::nullopt, 10000}, {"", 10000}, {"250", 250}, {"1", 1}, {"0", 0}, {"-5", 0}, {"many", 0}, {" 250", 0},
      {"250 ", 0},
      // More digits than any ring needs: clamped, not an allocation that stops the node at start-up.
      {"99999999999", kMaxAuditBuffer}, {"100001", kMaxAuditBuffer},
      // Beyond 64 bits the value does not parse at all.
      {"999999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("KAVREN_WAF_AUDIT_BUFFER", c.value->c_str(), 1);
    } else {
      ::unsetenv("KAVREN_WAF_AUDIT_BUFFER");
    }
    AuditLoggerPtr logger = AuditLoggerFromEnv();
    ASSERT_TRUE(logger);
    // The factory returns the base type, so the cast shows which logger was chosen. A null result
    // here is what the capacity 0 cases expect.
    auto* ring = dynamic_cast<MemoryAuditLogger*>(logger.get());
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.capacity == 0) {
      EXPECT_EQ(ring, nullptr);
      EXPECT_NE(dynamic_cast<NoOpAuditLogger*>(logger.get()), nullptr);
    } else {
      ASSERT_NE(ring, nullptr);
      EXPECT_EQ(ring->Capacity(), c.capacity);
      EXPECT_EQ(ring->Size(), 0);
    }
  }
}

TEST(MemoryAuditLogger, RingKeepsTheNewestAndCountsThem) {
  // The ring gets a plain pointer, so the metrics object is declared first and is destroyed after
  // the ring.
  auto metrics = NewMetrics();
  MemoryAuditLogger ring(3, metrics.get());
  // With room for three, e4 overwrites e1 and e5 overwrites e2, which leaves e3 to e5.
  for (int i = 1; i <= 5; ++i) ring.Record(Event("e" + std::to_string(i)));
  EXPECT_EQ(ring.Size(), 3);
  EXPECT_EQ(ring.Capacity(), 3);
  EXPECT_EQ(Actions(ring.Recent(0)), (std::vector<std::string>{"e5", "e4", "e3"}));
  EXPECT_EQ(Actions(ring.Recent(2)), (std::vector<std::string>{"e5", "e4"}));
  // Zero, a negative limit and a limit above the size all return everything that is held.
  EXPECT_EQ(Actions(ring.Recent(-1)), (std::vector<std::string>{"e5", "e4", "e3"}));
  EXPECT_EQ(Actions(ring.Recent(9)), (std::vector<std::string>{"e5", "e4", "e3"}));
  EXPECT_EQ(metrics->AuditBufferSize->Get(), 3.0);
  // The counter still knows e1 although the ring has dropped it: the total counts events recorded,
  // while the gauge above follows what is held now.
  EXPECT_EQ(metrics->AuditEventsTotal->Get({{"action", "e1"}}), 1u);
  EXPECT_EQ(metrics->AuditEventsTotal->Get({{"action", "e5"}}), 1u);

  ring.Clear();
  EXPECT_EQ(ring.Size(), 0);
  EXPECT_TRUE(ring.Recent(0).empty());
  EXPECT_EQ(metrics->AuditBufferSize->Get(), 0.0);
  // Recording after Clear shows that the write position and the size were reset together;
  // otherwise stale events would show up beside this one.
  ring.Record(Event("after"));
  EXPECT_EQ(Actions(ring.Recent(0)), (std::vector<std::string>{"after"}));

  // The capacity is at least 1.
  MemoryAuditLogger tiny(0, nullptr);
  tiny.Record(Event("a"));
  tiny.Record(Event("b"));
  EXPECT_EQ(tiny.Capacity(), 1);
  EXPECT_EQ(Actions(tiny.Recent(0)), (std::vector<std::string>{"b"}));
}

TEST(MemoryAuditLogger, FilteredQueries) {
  MemoryAuditLogger ring(10, nullptr);
  auto with = [](std::string action, std::string ip, std::string host, std::string vhost, base::Time ts) {
    AuditEvent e = Event(std::move(action), std::move(ip), ts);
    e.Host = std::move(host);
    e.VHost = std::move(vhost);
    return e;
  };
  // The first three events reach shop.example by different routes: a1 by a host with a port, a2 by
  // its vhost although the host differs, and a3 by a host in other letter case.
  ring.Record(with("a1", "198.51.100.1", "shop.example:8443", "", At(1)));
  ring.Record(with("a2", "198.51.100.2", "other.example", "shop.example", At(2)));
  ring.Record(with("a3", "198.51.100.1", "SHOP.example", "", At(3)));
  ring.Record(with("a4", "198.51.100.10", "[2001:db8::1]:443", "", At(4)));
  ring.Record(with("a5", "198.51.100.1", "2001:db8::2", "", At(5)));
  ring.Record(with("waf_block", "198.51.100.3", "other.example", "", At(6)));

  // The query name is normalised like the stored ones, so its capitals and its port do not matter.
  // A limit keeps the newest matches, which is why 2 drops a1.
  EXPECT_EQ(Actions(ring.RecentForVHost("Shop.Example:443", 0)), (std::vector<std::string>{"a3", "a2", "a1"}));
  EXPECT_EQ(Actions(ring.RecentForVHost("shop.example", 2)), (std::vector<std::string>{"a3", "a2"}));
  EXPECT_TRUE(ring.RecentForVHost("", 0).empty());
  // Two IPv6 hosts that share everything up to their last ":" are different hosts.
  EXPECT_EQ(Actions(ring.RecentForVHost("2001:db8::1", 0)), (std::vector<std::string>{"a4"}));
  EXPECT_EQ(Actions(ring.RecentForVHost("[2001:db8::2]", 0)), (std::vector<std::string>{"a5"}));

  EXPECT_EQ(Actions(ring.RecentForClientIP("198.51.100.1", 0)), (std::vector<std::string>{"a5", "a3", "a1"}));
  EXPECT_EQ(Actions(ring.RecentForClientIP("198.51.100.1", 1)), (std::vector<std::string>{"a5"}));
  EXPECT_TRUE(ring.RecentForClientIP("", 0).empty());
  EXPECT_TRUE(ring.RecentForClientIP("198.51.100.", 0).empty());  // exact, not a prefix

  EXPECT_EQ(Actions(ring.RecentByAction("waf_block", 0)), (std::vector<std::string>{"waf_block"}));
  // The start time is inclusive: a4 was recorded at exactly At(4) and is returned.
  EXPECT_EQ(Actions(ring.RecentSince(At(4), 0)), (std::vector<std::string>{"waf_block", "a5", "a4"}));
  EXPECT_EQ(Actions(ring.RecentSince(At(4), 1)), (std::vector<std::string>{"waf_block"}));
}

TEST(MemoryAuditLogger, StampsZeroTimesAndBoundsClientTexts) {
  MemoryAuditLogger ring(4, nullptr);
  ring.Record(Event("kept", "", At(9)));
  // The clock is read on both sides of Record, so the stamped time can be checked against a range
  // without knowing its exact value.
  const base::Time before = base::Time::Now();
  ring.Record(Event("stamped", "", base::Time()));
  const base::Time after = base::Time::Now();
  auto got = ring.Recent(0);
  ASSERT_EQ(got.size(), 2u);
  // Index 0 is the stamped event, because Recent puts the newest first.
  EXPECT_FALSE(got[0].Timestamp.Before(before));
  EXPECT_FALSE(got[0].Timestamp.After(after));
  EXPECT_EQ(got[1].Timestamp, At(9));

  // A megabyte of user agent (three-byte characters, so that the cut falls inside one) costs the ring no
  // more than the bound.
  AuditEvent huge = Event("huge");
  // This makes 1,050,000 bytes. Cutting at a character boundary can lose at most two bytes of a
  // three-byte character, hence the lower bound of more than kMaxAuditFieldBytes - 3 below.
  for (int i = 0; i < 350000; ++i) huge.UserAgent += "\xE2\x82\xAC";
  huge.Path = "/" + std::string(1 << 20, 'p');
  huge.RuleName = std::string(3000, 'r');  // the node's own text is kept whole
  huge.Country = std::string(1 << 20, 'C');  // a forwarded country header
  huge.ClientIP = std::string(1 << 20, '\x80');  // not UTF-8: cut where it stands, not emptied
  ring.Record(huge);
  const AuditEvent e = ring.Recent(1).at(0);
  EXPECT_EQ(e.Country.size(), kMaxAuditFieldBytes);
  EXPECT_LE(e.ClientIP.size(), kMaxAuditFieldBytes);
  EXPECT_GE(e.ClientIP.size(), kMaxAuditFieldBytes - 3);
  EXPECT_LE(e.UserAgent.size(), kMaxAuditFieldBytes);
  EXPECT_GT(e.UserAgent.size(), kMaxAuditFieldBytes - 3);
  EXPECT_TRUE(base::IsValidUTF8(e.UserAgent));
  EXPECT_EQ(e.Path.size(), kMaxAuditFieldBytes);
  EXPECT_EQ(e.RuleName.size(), 3000u);
}

// A logger that keeps what it was handed, as given.
class KeepingLogger final : public AuditLogger {
 public:
  void Record(AuditEvent e) override { got.push_back(std::move(e)); }
  std::vector<AuditEvent> got;
};

TEST(MultiAuditLogger, EverySinkGetsItsOwnCopyInOrder) {
  auto first = std::make_shared<KeepingLogger>();
  auto second = std::make_shared<KeepingLogger>();
  // The null entry is left out when the list is built, so Sinks() holds two and Record has no null
  // to meet.
  auto multi = NewMultiAuditLogger({first, nullptr, second});
  ASSERT_EQ(multi->Sinks().size(), 2u);
  EXPECT_EQ(multi->Sinks()[0], first);
  AuditEvent e = Event("waf_block");
  e.Path = "/x";
  multi->Record(e);
  ASSERT_EQ(first->got.size(), 1u);
  ASSERT_EQ(second->got.size(), 1u);
  EXPECT_EQ(first->got[0], e);
  EXPECT_EQ(second->got[0], e);
  NewMultiAuditLogger({})->Record(e);  // no sinks: nothing to do
}

// ---- coordinator sink ----

constexpr const char* kIngest = "/v1/waf/audit-events/ingest";

// The fake keeps each request body as a string inside its own JSON, so the body needs a second
// parse to reach the array of events.
std::vector<std::string> BodyActions(const nlohmann::json& request) {
  std::vector<std::string> out;
  for (const auto& e : nlohmann::json::parse(request["body"].get<std::string>())) out.push_back(e["action"]);
  return out;
}

// Sums over the requests because the number of batches can depend on timing while the number of
// events must not.
std::size_t EventsReceived(const nlohmann::json& requests) {
  std::size_t n = 0;
  for (const auto& r : requests) n += nlohmann::json::parse(r["body"].get<std::string>()).size();
  return n;
}

TEST(CoordinatorAuditSink, BlankURLGivesNoSink) {
  base::ControlContext ctl;
  EXPECT_EQ(NewCoordinatorAuditLogger("  ", "t", 0, ctl.Executor()), nullptr);
  // Once its trailing slashes are stripped this URL is empty too, so it counts as blank.
  EXPECT_EQ(NewCoordinatorAuditLogger("///", "t", 0, ctl.Executor()), nullptr);
}

TEST(CoordinatorAuditSink, FullBatchAtOnceThenASingleEventAtTheNextFlush) {
  FakeCoordinatorProcess fake;
  // The token is given here without the blanks passed to the sink; a request with a different one
  // would show up in Violations() below.
  fake.ExpectToken(kIngest, "api-token");
  // Declared before the sink, so that the sink is destroyed while the context and its executor
  // still exist.
  base::ControlContext ctl;
  ctl.Start();
  // Spaces and trailing slashes of the URL and spaces of the token are the operator's, not the wire's.
  auto sink = NewCoordinatorAuditLogger(" " + fake.URL() + "/// ", " api-token\t", 0, ctl.Executor());
  ASSERT_TRUE(sink);
  // A hundred events fill one batch, which goes out without waiting for the tick. The order of
  // recording is kept inside the batch.
  for (int i = 0; i < 100; ++i) sink->Record(Event("e" + std::to_string(i)));
  auto first = fake.WaitForRequests(kIngest, 1, 5s);
  ASSERT_EQ(first.size(), 1u);
  auto actions = BodyActions(first[0]);
  ASSERT_EQ(actions.size(), 100u);
  EXPECT_EQ(actions.front(), "e0");
  EXPECT_EQ(actions.back(), "e99");
  EXPECT_EQ(first[0]["headers"]["content-type"], "application/json");

  sink->Record(Event("single"));
  auto both = fake.WaitForRequests(kIngest, 2, 10s);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(BodyActions(both[1]), (std::vector<std::string>{"single"}));
  // The flush comes with the tick that follows the previous post.
  const double gap = both[1]["time"].get<double>() - both[0]["time"].get<double>();
  // The lower bound proves that the single event waited for the tick and was not posted as soon as
  // it was recorded.
  EXPECT_GT(gap, 1.5);
  EXPECT_LT(gap, 8.0);  // loose: a loaded machine delays the tick, but it still comes
  EXPECT_TRUE(fake.Violations().empty());

  // An idle sink sends nothing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(fake.Requests(kIngest).size(), 2u);
  EXPECT_EQ(fake.Connections(kIngest), 1u);  // the answer is read, so the connection is kept for the next batch
  EXPECT_EQ(sink->Posted(), 101u);
  EXPECT_EQ(sink->Dropped(), 0u);
}

TEST(CoordinatorAuditSink, RefusedBatchIsLostAloneAndNextOneCounts) {
  FakeCoordinatorProcess fake;
  fake.SetAnswer({{"path", kIngest}, {"status", 500}, {"body", "broken"}, {"times", 1}});
  // With replace false this answer queues behind the first one, which is used once. The first
  // batch therefore gets 500 and the next gets 204.
  fake.SetAnswer({{"path", kIngest}, {"status", 204}, {"replace", false}});
  base::ControlContext ctl;
  ctl.Start();
  auto sink = NewCoordinatorAuditLogger(fake.URL(), "", 0, ctl.Executor());
  for (int i = 0; i < 100; ++i) sink->Record(Event("lost"));
  // Waiting here keeps the two groups apart: the first batch has reached the coordinator before
  // events of the second are queued.
  ASSERT_EQ(fake.WaitForRequests(kIngest, 1, 5s).size(), 1u);
  for (int i = 0; i < 100; ++i) sink->Record(Event("kept"));
  auto got = fake.WaitForRequests(kIngest, 2, 5s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["answered_status"], 500);
  EXPECT_EQ(got[1]["answered_status"], 204);
  EXPECT_EQ(BodyActions(got[1]).size(), 100u);
  // An empty token means that no authorization header is sent, rather than one with an empty
  // value.
  EXPECT_FALSE(got[0]["headers"].contains("authorization"));
  // Stop returns once the sink has finished, so Posted() is settled when it is read.
  sink->Stop();
  EXPECT_EQ(sink->Posted(), 100u);  // the refused batch is not counted, and not sent again
  EXPECT_EQ(fake.Requests(kIngest).size(), 2u);
}

TEST(CoordinatorAuditSink, StopPostsWhatIsQueuedAndReturnsWhenDone) {
  FakeCoordinatorProcess fake;
  base::ControlContext ctl;
  ctl.Start();
  // A queue size of 0 selects a default and not an empty queue: 230 events fit below without loss.
  auto sink = NewCoordinatorAuditLogger(fake.URL(), "", 0, ctl.Executor());
  // 230 events queued at once: two full batches go at once, the rest with Stop (or the tick, if it comes
  // first); none is lost.
  for (int i = 0; i < 230; ++i) sink->Record(Event("e" + std::to_string(i)));
  const auto start = std::chrono::steady_clock::now();
  sink->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  // Stop gives up after a few seconds, as the stalled coordinator test shows, so finishing sooner
  // means that it returned because the queue was empty.
  EXPECT_LT(took, 4900ms) << "Stop waited for its time-out rather than for the drain";
  auto got = fake.Requests(kIngest);
  EXPECT_EQ(EventsReceived(got), 230u);
  // Batches of 100, 100 and 30 make three. A tick in the middle may split them further, so more
  // are allowed, but the last event must still come last.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(BodyActions(got.back()).back(), "e229");
  EXPECT_EQ(sink->Posted(), 230u);
  sink->Stop();  // a second Stop does nothing
  EXPECT_EQ(fake.Requests(kIngest).size(), got.size());
}

TEST(CoordinatorAuditSink, FullQueueShedsItsOldestEvents) {
  FakeCoordinatorProcess fake;
  base::ControlContext ctl;  // not running yet: nothing leaves the queue
  auto sink = NewCoordinatorAuditLogger(fake.URL(), "", 3, ctl.Executor());
  // The queue holds three, so e4 pushes out e1 and e5 pushes out e2. That gives the two drops and
  // leaves the newest three in order.
  for (const char* a : {"e1", "e2", "e3", "e4", "e5"}) sink->Record(Event(a));
  EXPECT_EQ(sink->Dropped(), 2u);
  ctl.Start();
  // The three events are far from a full batch, so it is Stop that sends them, in one request.
  sink->Stop();
  auto got = fake.Requests(kIngest);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(BodyActions(got[0]), (std::vector<std::string>{"e3", "e4", "e5"}));
}

TEST(CoordinatorAuditSink, StopIsBoundedByAStalledCoordinator) {
  FakeCoordinatorProcess fake;
  // The answer takes 8 seconds, longer than Stop is willing to wait, so the first post is still
  // open when Stop gives up.
  fake.SetAnswer({{"path", kIngest}, {"delay", 8}});
  base::ControlContext ctl;
  ctl.Start();
  auto sink = NewCoordinatorAuditLogger(fake.URL(), "", 0, ctl.Executor());
  // A batch and a half: the first batch's post stalls, so the rest never goes, and is counted as dropped.
  for (int i = 0; i < 150; ++i) sink->Record(Event("stalled" + std::to_string(i)));
  const auto start = std::chrono::steady_clock::now();
  sink->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  // At least four seconds shows that Stop did give the open post a chance; less than seven shows
  // that it did not wait for the answer.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(fake.Requests(kIngest).size(), 1u);
  EXPECT_EQ(sink->Posted(), 0u);
  const uint64_t dropped = sink->Dropped();
  // The 50 events beyond the first batch are certain to be dropped. The bound is a minimum because
  // the stalled batch may be counted as well.
  EXPECT_GE(dropped, 50u);
  // A stopped sink takes no more events, but it still counts each one as dropped, so the loss
  // stays visible.
  sink->Record(Event("after stop"));
  EXPECT_EQ(sink->Dropped(), dropped + 1);
}

}  // namespace
}  // namespace kavren::waf
