/*
 * Checks the ingress metric families and the record functions by rendering registries to text and
 * by reading single series back. NewIngressMetrics builds the ingress families, whereas the record
 * functions write to a separate named set chosen with SetMetricsRecorder. That choice is shared by
 * the whole process, so tests that install a set clear it again before they end. The health task
 * and the last test use the process-wide IngressMetricsInstance instead of a set of their own.
 */
#include "ingress/ingress_metrics.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/promtool_check.h"

namespace kavren::ingress {
namespace {

using metrics::LabelPairs;
using namespace std::chrono_literals;

// Collects the metric name from each TYPE line, in order and with repeats kept, which the
// duplicate check below depends on.
std::vector<std::string> TypeNames(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find("# TYPE ", pos)) != std::string::npos) {
    // Skips the seven characters of the marker, which puts pos on the name and also lets the next
    // search move forward.
    pos += 7;
    out.push_back(text.substr(pos, text.find(' ', pos) - pos));
  }
  return out;
}

// Installs a fresh named set as the recorder target for one test and clears it afterwards.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = metrics::NewWithRegistry("ingress", nullptr);
    SetMetricsRecorder(set_);
  }
  // Without this the target would stay installed and later tests would record into this test's
  // set.
  void TearDown() override { SetMetricsRecorder(nullptr); }
  std::shared_ptr<metrics::Metrics> set_;
};

TEST(IngressMetricsTest, RegistersFiftyTwoFamiliesOnce) {
  auto set = NewIngressMetrics();
  metrics::MetricsRegistry registry("ingress");
  // A null registry is accepted and leaves the set unregistered, so the real registration on the
  // next line still succeeds.
  RegisterMetrics(nullptr, *set);
  RegisterMetrics(&registry, *set);
  // Families are counted before the test writes any value, so they must be rendered even without
  // samples.
  EXPECT_EQ(TypeNames(registry.RenderPrometheus()).size(), 52u);
  try {
    // Registering the same set twice must throw. ADD_FAILURE is reached only when it does not, and
    // the message must name the family that clashed.
    RegisterMetrics(&registry, *set);
    ADD_FAILURE() << "second registration accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "gaugeVec kavren_ingress_info already registered");
  }
  EXPECT_EQ(set->RequestSizeBytes->Buckets(), (std::vector<double>{100, 1000, 10000, 100000, 1000000, 10000000, 1e8}));
  EXPECT_EQ(set->TLSHandshakeDuration->Buckets().size(), 8u);
  EXPECT_EQ(set->BackendResponseTime->Buckets().size(), 9u);
  // The order counts as well as the names, because WithLabelValues takes its values by position.
  EXPECT_EQ(set->IngressISPInfo->LabelNames(),
            (std::vector<std::string>{"public_ip", "isp", "country", "city", "latitude", "longitude"}));
}

// The whole node set on one registry, as start-up builds it: the named set, then the ingress families. Each
// family gets a series so that the sample lines are checked too.
TEST(IngressMetricsTest, FullNodeExpositionPassesTheTextFormatChecker) {
  auto registry = metrics::NewMetricsRegistry("ingress");
  auto named = metrics::NewWithRegistry("ingress", registry);
  auto set = NewIngressMetrics();
  RegisterMetrics(registry.get(), *set);
  // Fills the health gauges on this local set, leaving the process-wide instance alone.
  UpdateIngressHealth(*set);

  const std::string empty = registry->RenderPrometheus();
  const auto types = TypeNames(empty);
  EXPECT_EQ(types.size(), 63u + 52u);
  // A std::set drops repeats, so its size falls below the list's when two families share a name,
  // even across the two sets.
  EXPECT_EQ(std::set<std::string>(types.begin(), types.end()).size(), types.size()) << "a name with two TYPE lines";

  // Fetches a series with every label set to text holding a quote, a backslash, a newline and a
  // byte that is not valid UTF-8, so the label escaping goes through the checker too. Sizing the
  // list from LabelNames lets one lambda serve counters, gauges and histograms.
  auto fill = [](auto& family) {
    std::vector<std::string_view> values(family.LabelNames().size(), "x\"y\\z\n\xff");
    return &family.WithLabelValues(std::span<const std::string_view>(values));
  };
  // The pointers in a braced list must share one type, hence a separate loop for each kind of
  // family.
  for (auto* f : {named->HTTPRequestsTotal.get(), named->AuthFailuresTotal.get(), named->IngressRequestsTotal.get(),
                  named->TCPRelayRejected.get(), set->ResponseCodesTotal.get(), set->HealthCheckResultsTotal.get()}) {
    fill(*f)->Inc();
  }
  for (auto* f : {named->CertificateExpiryDays.get(), named->QuicRateLimitTrackerSize.get(), set->IngressInfo.get(),
                  set->IngressISPInfo.get(), set->CircuitBreakerState.get()}) {
    fill(*f)->Set(12.5e6);
  }
  for (auto* f : {named->HTTPRequestDuration.get(), named->HeartbeatLatency.get(), named->TCPRelayEnded.get(),
                  set->BackendResponseTime.get()}) {
    fill(*f)->Observe(0.3);
  }
  set->RequestSizeBytes->Observe(5000);
  // A NaN observation must still leave text that the checker accepts.
  set->TLSHandshakeDuration->Observe(std::numeric_limits<double>::quiet_NaN());
  const std::string text = registry->RenderPrometheus();
  // New series add sample lines but no TYPE lines, so the count stays at 63 + 52 = 115.
  EXPECT_EQ(TypeNames(text).size(), 115u);

  // Flagged by the linter for their fixed names (a gauge ending in _count, a gauge ending in _total, a
  // unit other than seconds); dashboards and stored rows depend on these names.
  const std::set<std::string> tolerated = {"kavren_db_connection_wait_count", "kavren_peers_total",
                                           "kavren_certificate_expiry_days"};
  const auto res = testing::CheckMetricsText(text);
  // Stops the test here if the tool did not run, since a list of findings means nothing without
  // it.
  ASSERT_TRUE(res.ran) << "promtool is needed (package prometheus)";
  EXPECT_TRUE(testing::UntoleratedFindings(res, tolerated).empty()) << res.output;
}

TEST(IngressMetricsTest, HealthGauges) {
  auto set = NewIngressMetrics();
  metrics::MetricsRegistry registry("ingress");
  RegisterMetrics(&registry, *set);
  // The leading newline ties the match to the start of a line and the trailing one to the exact
  // value 0, so neither a HELP line nor a longer number can match.
  EXPECT_NE(registry.RenderPrometheus().find("\nkavren_ingress_uptime_seconds 0\n"), std::string::npos);

  // Taken before the extra thread starts, as the baseline for the gauge. The thread running the
  // test already makes it at least one.
  const int64_t before = TaskCount();
  EXPECT_GE(before, 1);
  std::atomic<bool> stop{false};
  // Spins until told to stop, so that it is certainly alive while UpdateIngressHealth counts.
  std::thread extra([&stop] {
    while (!stop.load()) std::this_thread::yield();
  });
  UpdateIngressHealth(*set);
  // Must follow the update, or the thread might be gone before it is counted, and must precede the
  // join, which would otherwise never return.
  stop = true;
  extra.join();
  EXPECT_GT(set->IngressUptime->Get(), 0.0);
  // The uptime is read again after the gauge was stored, so it can only be equal or larger.
  EXPECT_LE(set->IngressUptime->Get(), getUptimeSeconds());
  // A lower bound, since other threads may have started in the meantime.
  EXPECT_GE(set->Goroutines->Get(), static_cast<double>(before + 1));
  EXPECT_GE(set->MemoryUsageBytes->Get(), 0.0);
}

TEST(IngressMetricsTest, HealthTaskUpdatesAtOnceAndEndsWithItsContext) {
  // The instance is shared by the process, so an uptime left by an earlier update would make the
  // last check pass without the task doing anything.
  IngressMetricsInstance().IngressUptime->Reset();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the task starts: the gauge can then become positive only if the task updates
  // before it heeds the cancellation.
  ctx->Cancel();
  boost::asio::io_context io;
  bool finished = false;
  // A null exception pointer means that the coroutine returned normally, so ending by a throw
  // leaves finished false.
  boost::asio::co_spawn(io, RunIngressHealth(ctx), [&finished](std::exception_ptr e) { finished = !e; });
  // The time limit turns a task that never ends into a failed expectation instead of a hang.
  io.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_GT(IngressMetricsInstance().IngressUptime->Get(), 0.0);
}

TEST(IngressMetricsTest, RecordersWithoutASetDoNothing) {
  // Built but never installed. Passing no registry still gives the set one of its own, which is
  // rendered below to show that nothing reached it.
  auto set = metrics::NewWithRegistry("ingress", nullptr);
  SetMetricsRecorder(nullptr);
  EXPECT_EQ(MetricsRecorder(), nullptr);
  recordTCPRelayStarted("s", "h", "tcp");
  recordTCPRelayEnded("s", "h", "tcp", 1s);
  recordTCPRelayBytes("s", "h", "tcp", 1, 2);
  recordTCPRelayDialError("s", "h", "tcp");
  recordUDPRelayStarted("s", "h", "udp");
  recordUDPRelayEnded("s", "h", "udp", 1s);
  recordUDPRelayBytes("s", "h", "udp", 1, 2);
  recordUDPRelayDialError("s", "h", "udp");
  recordIngressRequest("s", "h", "http", "200", 1s);
  const std::string text = set->Registry->RenderPrometheus();
  // Looks for a label assignment, which appears only in sample lines, so the HELP and TYPE lines
  // do not disturb the check.
  EXPECT_EQ(text.find("resource_id="), std::string::npos);
}

TEST_F(RecorderTest, IngressRequestWithoutRoute) {
  // An empty route is recorded under an empty resource_id and not skipped or renamed.
  recordIngressRequest("", "example.com", "http", "404", 1500ms);
  EXPECT_EQ(set_->IngressRequestsTotal->Get(
                {{"resource_id", ""}, {"host", "example.com"}, {"mode", "http"}, {"status", "404"}}),
            1u);
  // The duration family has no status label, so requests that differ only in status share one
  // series.
  auto& h = set_->IngressRequestDuration->With({{"resource_id", ""}, {"host", "example.com"}, {"mode", "http"}});
  EXPECT_EQ(h.GetSnapshot().Count, 1u);
  // Durations are recorded in seconds: 1500 ms gives 1.5.
  EXPECT_DOUBLE_EQ(h.GetSnapshot().Sum, 1.5);
  // Still one series after the lookup above, so the recorder used exactly those labels.
  EXPECT_EQ(set_->IngressRequestDuration->SeriesCount(), 1u);
}

TEST_F(RecorderTest, RelayRecordersWriteTheirFamilies) {
  // Pairs a mode with the families its recorders should write. The raw pointers are borrowed from
  // set_, which the fixture keeps alive for the whole test.
  struct Case {
    std::string mode;
    metrics::CounterVec *started, *dialErrors, *in, *out;
    metrics::HistogramVec* ended;
  };
  const Case cases[] = {
      {"tcp", set_->TCPRelayStarted.get(), set_->TCPRelayDialError.get(), set_->TCPRelayBytesIn.get(),
       set_->TCPRelayBytesOut.get(), set_->TCPRelayEnded.get()},
      {"udp", set_->UDPRelayStarted.get(), set_->UDPRelayDialError.get(), set_->UDPRelayBytesIn.get(),
       set_->UDPRelayBytesOut.get(), set_->UDPRelayEnded.get()},
  };
  for (const auto& c : cases) {
    const metrics::Labels labels = {{"resource_id", "svc"}, {"host", "db.example"}, {"mode", c.mode}};
    const bool tcp = c.mode == "tcp";
    (tcp ? recordTCPRelayStarted : recordUDPRelayStarted)("svc", "db.example", c.mode);
    (tcp ? recordTCPRelayDialError : recordUDPRelayDialError)("svc", "db.example", c.mode);
    (tcp ? recordTCPRelayBytes : recordUDPRelayBytes)("svc", "db.example", c.mode, 0, 0);
    EXPECT_EQ(c.in->SeriesCount(), 1u) << "a zero count still makes the series";
    EXPECT_EQ(c.out->SeriesCount(), 1u);
    // The zero call comes first, so the totals of 10 and 20 below come from the second call alone.
    // Using different amounts would expose swapped directions.
    EXPECT_EQ(c.in->Get(labels), 0u);
    (tcp ? recordTCPRelayBytes : recordUDPRelayBytes)("svc", "db.example", c.mode, 10, 20);
    (tcp ? recordTCPRelayEnded : recordUDPRelayEnded)("svc", "db.example", c.mode, 2s + 250ms);
    EXPECT_EQ(c.started->Get(labels), 1u) << c.mode;
    EXPECT_EQ(c.dialErrors->Get(labels), 1u);
    EXPECT_EQ(c.in->Get(labels), 10u);
    EXPECT_EQ(c.out->Get(labels), 20u);
    // 2 s + 250 ms is stored as 2.25 seconds.
    EXPECT_DOUBLE_EQ(c.ended->With(labels).GetSnapshot().Sum, 2.25);
    // Labels come back sorted by name, not in the order resource_id, host, mode used above.
    EXPECT_EQ(c.started->With(labels).Labels(),
              (LabelPairs{{"host", "db.example"}, {"mode", c.mode}, {"resource_id", "svc"}}));
  }
}

TEST(IngressMetricsTest, RecordersSkipFamiliesMissingFromTheSet) {
  // Apart from the one counter assigned next, the families of this set stay null, and the
  // recorders must step over each of them separately.
  auto partial = std::make_shared<metrics::Metrics>();
  partial->TCPRelayBytesOut = metrics::NewCounterVec("out_total", "h", {"resource_id", "host", "mode"});
  SetMetricsRecorder(partial);
  recordTCPRelayBytes("s", "h", "tcp", 1, 2);
  recordTCPRelayStarted("s", "h", "tcp");
  recordIngressRequest("s", "h", "http", "200", 1s);
  // The incoming count of 1 has no family and is dropped, yet the outgoing 2 from the same call is
  // still recorded.
  EXPECT_EQ(partial->TCPRelayBytesOut->Get({{"resource_id", "s"}, {"host", "h"}, {"mode", "tcp"}}), 2u);
  // Cleared by hand because this test does not use the fixture. The EXPECT checks above do not
  // return early, so this line is reached even when one fails.
  SetMetricsRecorder(nullptr);
}

TEST(IngressMetricsTest, ProcessRecordUsesTheSameFamilies) {
  IngressMetrics& a = IngressMetricsInstance();
  // Equal addresses show that repeated calls give the same object and not a fresh copy, so values
  // set through one reference are seen through the next.
  EXPECT_EQ(&a, &IngressMetricsInstance());
  EXPECT_EQ(a.IngressInfo->Name(), "kavren_ingress_info");
  EXPECT_EQ(a.SSEConnectionsActive->Name(), "kavren_ingress_sse_connections_active");
}

}  // namespace
}  // namespace kavren::ingress
