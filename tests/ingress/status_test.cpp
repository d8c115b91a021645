/*
 * Checks how route states are filtered, encoded and sent to the coordinator. shouldUpdateStatus
 * decides from a stored record per id whether a state is worth reporting, pushStatus sends the
 * items it is given, and PushMaintenanceStatus builds its own items from the routes mounted on an
 * Edge and leaves that record alone. A fake coordinator process and a captured log show what was
 * sent and what failed. Times are passed in, so the repeat window is tested without waiting.
 */
#include "ingress/status.h"

#include <set>

#include <gtest/gtest.h>

#include "captured_log.h"
#include "support/fake_coordinator_process.h"

namespace kavren::ingress {
namespace {

using testing::CapturedLog;
using testing::RunAwait;
using testing::FakeCoordinatorProcess;

// Recognised by the phrase "awaiting health probe", in either case, together with the status
// "active"; the words before it do not count.
constexpr const char* kPlaceholder = "Route mounted on ingress edge; awaiting health probe";

// A fixed start plus an offset, so expected texts can be worked out by hand: At(100) is 03:04:05
// plus 1 min 40 s, or 03:05:45.
base::Time At(int seconds) { return base::Time::FromCivil(2026, 1, 2, 3, 4, 5).Add(seconds * base::kSecond); }

TEST(StatusDedup, RepeatWindowAndChanges) {
  // Null collaborators are enough because the filter works on the reporter's own record and sends
  // nothing.
  RouteStatusReporter r(nullptr, nullptr);
  EXPECT_TRUE(r.shouldUpdateStatus("a", "active", "ok", At(0)).first);
  EXPECT_FALSE(r.shouldUpdateStatus("a", "active", "ok", At(10)).first);
  // A refused repeat must not renew the stored time. If it did, the window would restart at 19 and
  // the report at 20 would be refused as well.
  EXPECT_FALSE(r.shouldUpdateStatus("a", "active", "ok", At(19)).first);
  // 20 s after the stored report: again.
  EXPECT_TRUE(r.shouldUpdateStatus("a", "active", "ok", At(20)).first);
  // A change of message or word is reported at once.
  EXPECT_TRUE(r.shouldUpdateStatus("a", "active", "other", At(21)).first);
  EXPECT_TRUE(r.shouldUpdateStatus("a", "degraded", "other", At(22)).first);
  // Another id has its own entry.
  EXPECT_TRUE(r.shouldUpdateStatus("b", "degraded", "other", At(22)).first);
  auto last = r.LastStatus();
  // Checked before indexing, because looking up a missing id with [] would create an entry.
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last["a"].status, "degraded");
  EXPECT_EQ(last["a"].time, At(22));
}

TEST(StatusDedup, PlaceholderNeverHidesAHealthVerdictButReplacesAnError) {
  RouteStatusReporter r(nullptr, nullptr);
  ASSERT_TRUE(r.shouldUpdateStatus("h", "healthy", "all backends answered", At(0)).first);
  // At 30 s the repeat window is long over, so this refusal comes from the placeholder rule. The
  // second half of the pair is the record that was kept.
  auto [reported, stored] = r.shouldUpdateStatus("h", "active", kPlaceholder, At(30));
  EXPECT_FALSE(reported);
  EXPECT_EQ(stored.status, "healthy");

  // Upper case shows that the error word is recognised in any case.
  ASSERT_TRUE(r.shouldUpdateStatus("e", "ERROR", "bad", At(0)).first);
  EXPECT_TRUE(r.shouldUpdateStatus("e", "active", kPlaceholder, At(1)).first);
  // A stored placeholder is replaced by a new one only through the repeat window.
  EXPECT_FALSE(r.shouldUpdateStatus("e", "active", kPlaceholder, At(5)).first);
  // Twenty seconds after the placeholder stored at 1; the refused attempt at 5 did not shift that
  // start.
  EXPECT_TRUE(r.shouldUpdateStatus("e", "active", kPlaceholder, At(21)).first);
}

TEST(StatusDedup, AwaitingProbeRecognition) {
  struct Case {
    const char* status;
    const char* message;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"active", kPlaceholder, true},
                                         {" ACTIVE ", "  Awaiting Health Probe soon", true},
                                         {"active", "Route mounted on ingress edge", false},
                                         {"healthy", kPlaceholder, false},
                                         {"", kPlaceholder, false}}) {
    EXPECT_EQ(isAwaitingHealthProbeStatus(c.status, c.message), c.want) << c.status << " / " << c.message;
  }
}

TEST(StatusReport, EncodingOfItems) {
  std::string body = EncodeStatusReport(
      {{"svc-1", "active", "", base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 120000000)},
       {"svc-<2>", "error", "bad & worse", base::Time::FromCivil(2026, 1, 2, 3, 4, 5)}});
  EXPECT_EQ(body,
            "{\"services\":[{\"id\":\"svc-1\",\"status\":\"active\",\"status_message\":\"\","
            "\"status_checked\":\"2026-01-02T03:04:05.12Z\"},{\"id\":\"svc-\\u003c2\\u003e\",\"status\":\"error\","
            "\"status_message\":\"bad \\u0026 worse\",\"status_checked\":\"2026-01-02T03:04:05Z\"}]}");
}

TEST(StatusReport, PushCarriesTokenAndAnyAnswerIsDelivered) {
  FakeCoordinatorProcess fake;
  fake.ExpectToken("/v1/ingress/status", "api-token");
  fake.SetAnswer({{"path", "/v1/ingress/status"}, {"status", 500}, {"body", "broken"}});
  CapturedLog log;
  RouteStatusReporter r(std::make_shared<CoordinatorCalls>(fake.URL(), "api-token", 10 * base::kSecond), log.logger);
  // RunAwait finishes the push before the fake and the log are read. The 500 answer still counts
  // as delivered; the error line is for calls that get no answer.
  RunAwait(r.pushStatus(base::Context::Background(), {{"svc", "active", "m", At(0)}}));
  auto reports = fake.StatusReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0][0]["id"], "svc");
  EXPECT_TRUE(fake.Violations().empty());
  EXPECT_TRUE(log.Find("status_push_error").empty());
}

TEST(StatusReport, NoCoordinatorAndUnreachableCoordinator) {
  CapturedLog log;
  RouteStatusReporter none(std::make_shared<CoordinatorCalls>("", "", base::kSecond), log.logger);
  RunAwait(none.pushStatus(base::Context::Background(), {{"svc", "active", "", At(0)}}));
  // An empty coordinator URL turns the push into a silent no-op, so the single error counted
  // further down belongs to the second reporter.
  EXPECT_TRUE(log.Lines().empty());

  int port;
  {
    // Lives just long enough to yield a port number. Once the block ends nothing should be
    // listening there, and the push below fails to connect.
    FakeCoordinatorProcess gone;
    port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  RouteStatusReporter down(
      std::make_shared<CoordinatorCalls>("http://127.0.0.1:" + std::to_string(port), "", base::kSecond), log.logger);
  RunAwait(down.pushStatus(base::Context::Background(), {{"svc", "active", "", At(0)}}));
  EXPECT_EQ(log.Find("status_push_error").size(), 1u);
}

// Mounts four targets, three on exact hosts and one wildcard. One exact target has a blank id,
// which leaves three that can be reported.
std::shared_ptr<RouteTable> ThreeRoutes() {
  auto table = std::make_shared<RouteTable>();
  for (const char* id : {"r1", "  ", "r3"}) {
    auto t = std::make_shared<ingressTarget>();
    t->ID = id;
    // Skips the first letter of the id, so "r1" gives "h1.example.com"; the blank id gets "h2" to
    // keep its host distinct.
    t->PublicHost = std::string("h") + (id[0] == ' ' ? "2" : id + 1) + ".example.com";
    t->Path = "/";
    t->PathMatchType = "prefix";
    table->Add(t);
  }
  auto wild = std::make_shared<ingressTarget>();
  wild->ID = "w1";
  wild->PublicHost = "*.example.org";
  wild->Path = "/";
  table->Add(wild);
  return table;
}

TEST(MaintenanceReport, EveryMountedRouteWithAnIdAndTheReason) {
  FakeCoordinatorProcess fake;
  CapturedLog log;
  auto edge = std::make_shared<Edge>(fake.URL(), "", log.logger, nullptr);
  // The report reads the routes from the edge, so they must be swapped in before the push.
  edge->swapRoutes(ThreeRoutes(), {});
  RouteStatusReporter r(std::make_shared<CoordinatorCalls>(fake.URL(), "", 10 * base::kSecond), log.logger);
  // Seeds the record with a healthy state, so the checks at the end can show that the maintenance
  // push neither overwrote it nor added ids.
  r.shouldUpdateStatus("r1", "healthy", "", At(0));
  RunAwait(r.PushMaintenanceStatus(*edge, "  upgrade ", [] { return At(100); }));
  auto reports = fake.StatusReports();
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].size(), 3u);  // r1, r3 and the wildcard route; the blank id is left out
  std::set<std::string> ids;
  for (const auto& item : reports[0]) {
    ids.insert(item["id"]);
    EXPECT_EQ(item["status"], "maintenance");
    EXPECT_EQ(item["status_message"], "planned restart: upgrade");
    EXPECT_EQ(item["status_checked"], "2026-01-02T03:05:45Z");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"r1", "r3", "w1"}));
  auto pushed = log.Find("ingress_maintenance_status_pushed");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["targets"], 3);
  EXPECT_EQ(pushed[0]["reason"], "planned restart: upgrade");
  // The record is not touched.
  EXPECT_EQ(r.LastStatus()["r1"].status, "healthy");
  EXPECT_EQ(r.LastStatus().size(), 1u);
}

TEST(MaintenanceReport, OwnBoundAndNothingWithoutRoutes) {
  FakeCoordinatorProcess fake;
  CapturedLog log;
  auto edge = std::make_shared<Edge>(fake.URL(), "", log.logger, nullptr);
  RouteStatusReporter r(std::make_shared<CoordinatorCalls>(fake.URL(), "", 10 * base::kSecond), log.logger);
  // With no routes mounted there are no items, and no request is made at all.
  RunAwait(r.PushMaintenanceStatus(*edge, ""));
  EXPECT_TRUE(fake.StatusReports().empty());

  edge->swapRoutes(ThreeRoutes(), {});
  fake.SetAnswer({{"path", "/v1/ingress/status"}, {"delay", 5}});
  // The call timeout of 10 s is far longer than the 200 ms given here, so the deadline error shows
  // that this push keeps its own bound.
  RunAwait(r.PushMaintenanceStatus(*edge, "", base::SystemNow(), 200 * base::kMillisecond));
  auto errors = log.Find("status_push_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0]["error"].get<std::string>().find("deadline"), std::string::npos) << errors[0].dump();
  // An empty reason leaves the bare words, without the colon that a given reason would follow.
  EXPECT_EQ(log.Find("ingress_maintenance_status_pushed")[0]["reason"], "planned restart");
}

}  // namespace
}  // namespace kavren::ingress
