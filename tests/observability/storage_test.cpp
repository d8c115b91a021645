// The metric storage against a real PostgreSQL 15 that the test binary starts itself (pg_fixture.h).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "metrics/family.h"
#include "metrics/metric.h"
#include "observability/observability.h"
#include "observability/postgres_storage.h"
#include "pg_fixture.h"

namespace kavren::observability {
namespace {

using namespace std::chrono_literals;
using testing::kSecret;
using testing::LogCapture;
using testing::PgServer;
using testing::ScopedTZ;
using testing::WaitUntil;

::testing::Environment* const kPgEnv = ::testing::AddGlobalTestEnvironment(new testing::PgEnvironment);

// Rows of the named metrics raise (zz_poison) or hang (zz_sleep 30 s, zz_hang 60 s) in the database.
constexpr const char* kTrigger = R"(
CREATE FUNCTION test_trap() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.name = 'zz_poison' THEN RAISE EXCEPTION 'poisoned row'; END IF;
  IF NEW.name = 'zz_sleep' THEN PERFORM pg_sleep(30); END IF;
  IF NEW.name = 'zz_hang' THEN PERFORM pg_sleep(60); END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER test_trap BEFORE INSERT ON metrics FOR EACH ROW EXECUTE FUNCTION test_trap();
)";

// Gives each test a database of its own on the shared server, together with a log and the facades
// it creates. Tests may stop the server or leave facades running; set-up and teardown bring both
// back to a known state.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Absent binaries skip the test, while a server that is installed but could not be set up
    // fails it on the next line.
    if (!pg().Installed()) GTEST_SKIP() << pg().Problem();
    ASSERT_EQ(pg().Problem(), "");
    // An earlier test may have ended with the server stopped, for instance after a failed
    // assertion between stopping and restarting it.
    if (!pg().Running()) {
      ASSERT_TRUE(pg().Start());
    }
    db_ = pg().NewDatabase();
  }
  void TearDown() override {
    // Facades are shut down before the password check, so lines logged by the final flush and the
    // stop are searched too. Tests that have already called Shutdown are unaffected, as a repeated
    // call succeeds.
    for (auto& o : facades_) {
      if (o) (void)o->Shutdown();
    }
    facades_.clear();
    if (!pg().Running()) (void)pg().Start();
    EXPECT_EQ(log_.All().find(kSecret), std::string::npos) << "a log line shows the password";
  }

  static PgServer& pg() { return PgServer::Get(); }

  // The one-hour default keeps the periodic flush out of the way, so row counts depend on the
  // flushes a test asks for. Tests of the background loop pass a short interval instead.
  Config Cfg(base::Duration flush = base::kHour) {
    Config c = DefaultConfig("ingress");
    c.PostgresDSN = pg().Conninfo(db_);
    c.FlushInterval = flush;
    return c;
  }

  // Throws rather than asserts because it returns a reference, and a fatal GoogleTest assertion
  // works just in functions returning void. The uncaught exception fails the test with the
  // storage's message.
  Observability& MustNew(const Config& c, StorageOptions opts = {}) {
    auto o = New(c, log_.Logger(), std::move(opts));
    if (!o) throw std::runtime_error(o.error().Message());
    // The vector holds pointers, so references returned earlier stay valid when a later call makes
    // it grow.
    facades_.push_back(std::move(*o));
    return *facades_.back();
  }

  // n gauges g_00000 ... plus the given extra gauges (which sort after them).
  static void AddGauges(metrics::MetricsRegistry& r, int n, std::vector<std::string> extra = {}) {
    // Five padded digits make name order equal to numeric order: g_00009 sorts before g_00010,
    // which g_9 and g_10 would not.
    for (int i = 0; i < n; ++i) {
      auto g = metrics::NewGauge(fmt::format("g_{:05d}", i), "test gauge");
      g->Set(i);
      r.MustRegister(g);
    }
    for (const auto& name : extra) r.MustRegister(metrics::NewGauge(name, "test gauge"));
  }

  // Waits until the trigger has put an insert to sleep in this test's database, which proves a
  // flush is in progress. It asks from the postgres database and filters by name, so sessions of
  // other databases don't count.
  bool WaitForSleepingInsert() {
    return WaitUntil(
        [&] {
          return pg().One("postgres", "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND datname = '" +
                                          db_ + "'") != "0";
        },
        20s);
  }

  std::string db_;
  LogCapture log_;
  // Declared after log_ so that the facades are destroyed first; they hold a pointer to its
  // logger.
  std::vector<std::unique_ptr<Observability>> facades_;
};

TEST_F(StorageTest, SchemaPartitionsAndLifecycle) {
  auto& o = MustNew(Cfg());
  ASSERT_NE(o.Storage, nullptr);

  // The catalogue's code r stands for range partitioning; list and hash have other letters.
  EXPECT_EQ(pg().One(db_, "SELECT partstrat FROM pg_partitioned_table WHERE partrelid = 'metrics'::regclass"), "r");
  auto cols = pg().Exec(db_,
                        "SELECT column_name, data_type, is_nullable, coalesce(character_maximum_length::text, '') "
                        "FROM information_schema.columns WHERE table_name = 'metrics' ORDER BY ordinal_position");
  // The last field is the length limit, empty for types that have none. Of these columns, count
  // alone accepts NULL.
  testing::Table wantCols = {{"id", "bigint", "NO", ""},
                             {"timestamp", "timestamp with time zone", "NO", ""},
                             {"name", "character varying", "NO", "100"},
                             {"labels", "jsonb", "NO", ""},
                             {"value", "double precision", "NO", ""},
                             {"count", "bigint", "YES", ""},
                             {"metric_type", "character varying", "NO", "20"},
                             {"service", "character varying", "NO", "50"}};
  EXPECT_EQ(cols, wantCols);
  auto indexes = pg().Exec(db_, "SELECT indexname FROM pg_indexes WHERE tablename = 'metrics' ORDER BY indexname");
  // The comparison is exact, so it also shows that the table has no primary-key index.
  testing::Table wantIndexes = {{"idx_metrics_labels"},
                                {"idx_metrics_name_timestamp"},
                                {"idx_metrics_service"},
                                {"idx_metrics_service_timestamp"}};
  EXPECT_EQ(indexes, wantIndexes);

  testing::Table wantParts;
  // The current month and three ahead, four partitions in all. The zero-padded year and month in
  // the names make the query's ORDER BY chronological, even across a change of year.
  for (int i = 0; i <= 3; ++i) wantParts.push_back({detail::PartitionFor(base::Time::Now(), i).name});
  auto parts = pg().Exec(db_,
                         "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                         "WHERE i.inhparent = 'metrics'::regclass ORDER BY c.relname");
  EXPECT_EQ(parts, wantParts);

  auto init = log_.With("observability_initialized");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["postgresql"], true);
  EXPECT_EQ(init[0]["flush_interval"], "1h0m0s");
  EXPECT_EQ(init[0]["retention_days"], 365);
  auto started = log_.With("postgres_storage_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["flush_interval"], "1h0m0s");
  auto status = log_.With("partition_status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["partition"], wantParts[0][0]);
  EXPECT_EQ(status[0]["status"], "exists_or_created");

  // New has already started the storage, so starting it once more must be refused without
  // disturbing the running one.
  auto again = o.Storage->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "storage already running");
  EXPECT_TRUE(o.Shutdown());
  EXPECT_TRUE(o.Shutdown());
  // Two successful shutdowns but one line: the second call finds nothing left to stop.
  EXPECT_EQ(log_.With("observability_stopped").size(), 1u);
}

// Regression: a failed statement for this month's partition was logged as "exists_or_created", hiding that no
// row of this month can be stored. It is now a warning that carries the error; set-up still goes on.
TEST_F(StorageTest, FailedCurrentMonthPartitionIsLoggedAsWarning) {
  auto current = detail::PartitionFor(base::Time::Now(), 0);
  // Builds the parent table beforehand and lets a partition with an unexpected name take this
  // month's range. New then has to work with the existing table, and its own statement for the
  // month fails because the ranges overlap.
  pg().Exec(db_,
            "CREATE TABLE metrics (id BIGSERIAL, timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(), name VARCHAR(100) NOT "
            "NULL, labels JSONB NOT NULL DEFAULT '{}', value DOUBLE PRECISION NOT NULL, count BIGINT DEFAULT 0, "
            "metric_type VARCHAR(20) NOT NULL, service VARCHAR(50) NOT NULL) PARTITION BY RANGE (timestamp);"
            "CREATE TABLE metrics_squatter PARTITION OF metrics FOR VALUES FROM ('" + current.from + "') TO ('" +
                current.to + "')");
  auto& o = MustNew(Cfg());
  ASSERT_NE(o.Storage, nullptr);
  EXPECT_TRUE(log_.With("partition_status").empty());
  auto failed = log_.With("partition_creation_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warn");
  // The warning names the partition that could not be made, not the one occupying its range.
  EXPECT_EQ(failed[0]["partition"], current.name);
  EXPECT_NE(failed[0]["error"].get<std::string>().find("overlap"), std::string::npos) << failed[0]["error"];
  // The three months ahead are still made.
  for (int i = 1; i <= 3; ++i) {
    auto name = detail::PartitionFor(base::Time::Now(), i).name;
    EXPECT_EQ(pg().One(db_, "SELECT count(*) FROM pg_class WHERE relname = '" + name + "'"), "1") << name;
  }
}

TEST_F(StorageTest, FlushStoresEachKindAndRowsGrowOnEveryFlush) {
  auto& o = MustNew(Cfg());
  auto& r = *o.Registry;
  auto c = metrics::NewCounter("t_counter", "c");
  c->Add(7);
  auto g = metrics::NewGauge("t_gauge", "g");
  g->Set(-1.5);
  auto h = metrics::NewHistogram("t_hist", "h", {1});
  // Three times 0.5 plus 1.0 gives the stored value 2.5, and the four observations give the count
  // 4. A histogram thus becomes a single row of sum and count, without its buckets.
  for (double v : {0.5, 0.5, 0.5, 1.0}) h->Observe(v);
  auto nan = metrics::NewGauge("t_nan", "a value PostgreSQL must still take");
  nan->Set(std::numeric_limits<double>::quiet_NaN());
  auto vec = metrics::NewCounterVec("t_requests_total", "v", {"host", "mode"});
  vec->WithLabelValues({"a", "http"}).Add(3);
  r.MustRegister(c, g, h, nan, vec);

  ASSERT_TRUE(o.Storage->Flush());
  // The backslash makes the underscore literal; unescaped, it would match any character after the
  // t. Casting to text compares what the database holds and not what a driver converts.
  auto rows = pg().Exec(db_,
                        "SELECT name, labels::text, value::text, count::text, metric_type, service FROM metrics "
                        "WHERE name LIKE 't\\_%' ORDER BY name");
  // The blanks inside the labels come from how jsonb prints its value, not from the encoder, whose
  // output has none.
  testing::Table want = {{"t_counter", "{}", "7", "0", "counter", "ingress"},
                         {"t_gauge", "{}", "-1.5", "0", "gauge", "ingress"},
                         {"t_hist", "{}", "2.5", "4", "histogram", "ingress"},
                         {"t_nan", "{}", "NaN", "0", "gauge", "ingress"},
                         {"t_requests_total", R"({"host": "a", "mode": "http"})", "3", "0", "counter", "ingress"}};
  EXPECT_EQ(rows, want);
  // Compares as jsonb, where spacing plays no part, to show the labels can be looked up by
  // content.
  EXPECT_EQ(pg().One(db_, "SELECT count(*) FROM metrics WHERE name = 't_requests_total' AND "
                          "labels = '{\"host\":\"a\",\"mode\":\"http\"}'::jsonb"),
            "1");
  // The storage's own four metrics are stored too; nothing observes the query histogram.
  EXPECT_EQ(pg().One(db_, "SELECT count(DISTINCT name) FROM metrics WHERE name LIKE 'observability\\_%'"), "4");
  EXPECT_EQ(pg().One(db_, "SELECT value::text || '/' || count FROM metrics WHERE name = "
                          "'observability_query_duration_seconds'"),
            "0/0");
  // One transaction per chunk: its rows share the transaction's time.
  EXPECT_EQ(pg().One(db_, "SELECT count(DISTINCT timestamp) FROM metrics"), "1");

  // Five rows from the test's series and four from the storage make nine. A flush appends a
  // complete set and doesn't update earlier rows, so the count goes to 18 and then 27 even though
  // no value of the test's metrics changed.
  long first = pg().Count(db_);
  ASSERT_TRUE(o.Storage->Flush());
  EXPECT_EQ(pg().Count(db_), 2 * first);
  ASSERT_TRUE(o.Storage->Flush());
  EXPECT_EQ(pg().Count(db_), 3 * first);
  // One observation per flush, not one per row or chunk.
  EXPECT_EQ(o.Storage->FlushDuration()->GetSnapshot().Count, 3u);
}

// Regression: a label holding NUL or invalid UTF-8 made PostgreSQL refuse the whole chunk on every flush.
TEST_F(StorageTest, LabelsWithNulOrInvalidUTF8AreStoredWithReplacementCharacter) {
  auto& o = MustNew(Cfg());
  auto vec = metrics::NewCounterVec("t_labels_total", "v", {"host"});
  vec->With({{std::string("ho\0st", 5), "a"}}).Inc();        // label names reach the storage as given
  vec->With({{"host", std::string("b\0c", 3)}}).Inc();
  vec->With({{"h\xffst", "d"}}).Inc();
  o.Registry->MustRegister(vec, metrics::NewGauge("t_plain", "p"));

  // A single refused row would undo its whole chunk, so a successful flush means all three odd
  // labels were accepted.
  ASSERT_TRUE(o.Storage->Flush());
  EXPECT_EQ(pg().Count(db_, "name = 't_labels_total'"), 3);
  EXPECT_EQ(pg().Count(db_, "name = 't_plain'"), 1);
  // The raw strings leave the escape for PostgreSQL to decode, and the jsonb comparison then
  // matches the stored character itself. One match for each shows that the replacement kept the
  // three series apart.
  for (const char* labels : {R"({"ho\uFFFDst":"a"})", R"({"host":"b\uFFFDc"})", R"({"h\uFFFDst":"d"})"}) {
    EXPECT_EQ(pg().Count(db_, std::string("labels = '") + labels + "'::jsonb"), 1) << labels;
  }
  // Rules out success through a retry: no attempt failed along the way.
  EXPECT_EQ(o.Storage->InsertErrors()->Get(), 0u);
}

TEST_F(StorageTest, SnapshotsAreStoredInChunksOf500) {
  auto& o = MustNew(Cfg());
  AddGauges(*o.Registry, 1230);  // plus the storage's own four: 1,234 snapshots
  ASSERT_EQ(o.Registry->GetAllMetrics().size(), 1234u);
  ASSERT_TRUE(o.Storage->Flush());
  // Rows of one transaction share a timestamp, so grouping by it recovers the chunks, and the
  // smallest id puts them in insertion order. 1,234 snapshots split into 500, 500 and a remainder
  // of 234.
  auto chunks = pg().Exec(db_, "SELECT count(*) FROM metrics GROUP BY timestamp ORDER BY min(id)");
  testing::Table want = {{"500"}, {"500"}, {"234"}};
  EXPECT_EQ(chunks, want);
  auto batch = o.Storage->BatchSize()->GetSnapshot();
  // The batch size is observed once per flush with the total number of snapshots, not once per
  // chunk; three observations would be wrong here.
  EXPECT_EQ(batch.Count, 1u);
  EXPECT_EQ(batch.Sum, 1234);
}

// Chunks are numbered from 0 and committed separately. With 1,234 snapshots, chunk 2 holds the
// last 234, so its failure costs those rows while the 1,000 before them stay.
TEST_F(StorageTest, FailingChunkIsTriedThreeTimesAndEarlierChunksStay) {
  auto& o = MustNew(Cfg());
  pg().Exec(db_, kTrigger);
  AddGauges(*o.Registry, 1229, {"zz_poison"});  // zz_poison is snapshot 1230: chunk 2
  auto st = o.Storage->Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to insert batch 2 after 3 attempts: failed to insert metric zz_poison: "
                                       "ERROR: poisoned row",
                                       0),
            0u)
      << st.error().Message();
  EXPECT_EQ(pg().Count(db_), 1000);  // chunks 0 and 1; nothing of chunk 2
  // This gauge is valid but shares its transaction with the poisoned row, so it must have been
  // rolled back too.
  EXPECT_EQ(pg().Count(db_, "name = 'g_01228'"), 0);
  // Counts failed attempts, so one bad chunk adds three.
  EXPECT_EQ(o.Storage->InsertErrors()->Get(), 3u);
  auto failures = log_.With("batch_insert_failed");
  ASSERT_EQ(failures.size(), 3u);
  std::vector<base::Time> at;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(failures[i]["attempt"], i + 1);
    EXPECT_EQ(failures[i]["batch"], 2);
    EXPECT_NE(failures[i]["error"].get<std::string>().find("poisoned row"), std::string::npos);
    // The log lines' own timestamps are used to measure the pauses, as the test thread is blocked
    // inside Flush meanwhile.
    at.push_back(*base::ParseRFC3339(failures[i]["ts"].get<std::string>()));
  }
  // The waits between attempts (1 s, then 2 s) are lower bounds.
  EXPECT_GE(at[1].Sub(at[0]), 1 * base::kSecond);
  EXPECT_GE(at[2].Sub(at[1]), 2 * base::kSecond);
  // The poisoned gauge is still registered, so with the trigger in place the final flush at
  // teardown would fail and go through its waits again.
  pg().Exec(db_, "DROP TRIGGER test_trap ON metrics");
}

TEST_F(StorageTest, DatabaseKilledDuringFlushGivesThreeAttemptsAndKeepsEarlierChunks) {
  auto& o = MustNew(Cfg());
  pg().Exec(db_, kTrigger);
  AddGauges(*o.Registry, 1229, {"zz_sleep"});
  base::Status st;
  // Flush blocks until it has given up, so it runs on a second thread while this one stops the
  // server underneath it.
  std::thread flush([&] { st = o.Storage->Flush(); });
  // The result is kept and asserted after the join. A fatal assertion here would leave the
  // function with the thread still joinable, and its destructor would then end the whole process.
  bool sleeping = WaitForSleepingInsert();
  EXPECT_TRUE(pg().StopImmediate());
  // Also makes st readable: the other thread writes it, and the join orders that write before the
  // checks below.
  flush.join();
  ASSERT_TRUE(sleeping);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to insert batch 2 after 3 attempts: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(o.Storage->InsertErrors()->Get(), 3u);
  EXPECT_EQ(log_.With("batch_insert_failed").size(), 3u);
  ASSERT_TRUE(pg().Start());
  // The first two chunks were committed before the server was stopped, so recovery brings back
  // exactly their 1,000 rows.
  EXPECT_EQ(pg().Count(db_), 1000);
  pg().Exec(db_, "DROP TRIGGER test_trap ON metrics");  // lets the final flush of the teardown through
}

TEST_F(StorageTest, KeepsGoingWhileTheDatabaseIsDownAndResumes) {
  auto& o = MustNew(Cfg(200 * base::kMillisecond));
  AddGauges(*o.Registry, 3);
  // Rows must arrive first, otherwise a loop that never worked would look the same as one
  // interrupted by the outage.
  ASSERT_TRUE(WaitUntil([&] { return pg().Count(db_) > 0; }, 15s));
  ASSERT_TRUE(pg().StopImmediate());
  // Counted after the server has stopped, so one more line than this has to stem from a flush that
  // met the outage.
  std::size_t before = log_.With("flush_error").size();
  EXPECT_TRUE(log_.WaitFor("flush_error", before + 1, 30s));
  ASSERT_TRUE(pg().Start());
  // The baseline is taken after the restart, so growth beyond it proves that new rows are being
  // written and not that old ones were recovered.
  long after = pg().Count(db_);
  EXPECT_TRUE(WaitUntil([&] { return pg().Count(db_) > after; }, 30s));
  EXPECT_TRUE(o.Shutdown());
}

// Regression: Stop used to wait out a hung insert (30 s per attempt, three attempts) before its own final
// flush. Now the running insert ends at once and the final flush has a 10 s budget.
TEST_F(StorageTest, StopIsBoundedWhenTheDatabaseHangs) {
  auto& o = MustNew(Cfg(200 * base::kMillisecond));
  // Installed before the gauge is registered, so the first flush that includes the gauge already
  // runs into the sleeping trigger.
  pg().Exec(db_, kTrigger);
  o.Registry->MustRegister(metrics::NewGauge("zz_hang", "h"));
  ASSERT_TRUE(WaitForSleepingInsert());
  // Flushes before the gauge was registered may have stored the facade's own series; nothing may follow them.
  const long stored = pg().Count(db_);
  EXPECT_TRUE(o.Shutdown());
  // The interrupted flush neither counted nor retried; the final flush ran out of its budget in attempt 1.
  auto failures = log_.With("batch_insert_failed");
  // One failure, not three or four: stopping cancels the running insert without counting it, and
  // the final flush runs out of time during its first attempt because the 60-second sleep far
  // exceeds its budget.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["attempt"], 1);
  auto final = log_.With("final_flush_failed");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_NE(final[0]["error"].get<std::string>().find("context deadline exceeded"), std::string::npos)
      << final[0]["error"];
  // An insert cut short by the stop is not reported as a failed periodic flush.
  EXPECT_TRUE(log_.With("flush_error").empty());
  EXPECT_EQ(log_.With("observability_stopped").size(), 1u);
  // Both interrupted transactions were rolled back, so the row count is unchanged.
  EXPECT_EQ(pg().Count(db_), stored);
  EXPECT_EQ(pg().Count(db_, "name = 'zz_hang'"), 0);
}

// Regression: partition bounds are dates, which PostgreSQL reads in the session's zone; the session now uses
// the node's zone, so a month starts at the node's midnight.
TEST_F(StorageTest, PartitionsFollowTheInjectedClockInTheNodesZone) {
  struct Case {
    const char* tz;
    base::Time now;
    std::vector<std::string> names;
    std::string firstBound;  // of names[0], as a UTC session reads it
  };
  // New York leaves daylight saving time on 1 November 2026, later that same night. Its November
  // midnight is therefore 04:00 UTC and its December midnight 05:00 UTC, a pair that a fixed
  // offset could not produce. The UTC case covers the step from 31 January into the shorter
  // February.
  std::vector<Case> cases = {
      {"UTC",
       base::Time::FromCivil(2026, 1, 31, 12),
       {"metrics_2026_01", "metrics_2026_02", "metrics_2026_03", "metrics_2026_04"},
       "FOR VALUES FROM ('2026-01-01 00:00:00+00') TO ('2026-02-01 00:00:00+00')"},
      {"America/New_York",
       base::Time::FromCivil(2026, 11, 15, 12),
       {"metrics_2026_11", "metrics_2026_12", "metrics_2027_01", "metrics_2027_02"},
       "FOR VALUES FROM ('2026-11-01 04:00:00+00') TO ('2026-12-01 05:00:00+00')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Set before the storage is created, since both the month names and the session's zone are
    // derived from it at start-up.
    ScopedTZ tz(c.tz);
    // A new database for each case, so that partitions made for the previous one don't appear in
    // the listing. Cfg reads db_, so the assignment has to come before MustNew.
    db_ = pg().NewDatabase();
    StorageOptions opts;
    // Captures the time by value because the facade stays in facades_ until teardown, after the
    // table of cases has gone.
    opts.Now = [t = c.now] { return t; };
    auto& o = MustNew(Cfg(), std::move(opts));
    auto parts = pg().Exec(db_,
                           "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                           "WHERE i.inhparent = 'metrics'::regclass ORDER BY c.relname");
    testing::Table want;
    for (const auto& n : c.names) want.push_back({n});
    EXPECT_EQ(parts, want);
    // The helper's session is set to UTC, so a bound created at local midnight is shown with its
    // offset from UTC.
    EXPECT_EQ(pg().One(db_, "SELECT pg_get_expr(relpartbound, oid) FROM pg_class WHERE relname = '" + c.names[0] + "'"),
              c.firstBound);
    // The clock's months need not hold today's rows: give the final flush somewhere to put them.
    pg().Exec(db_, "CREATE TABLE metrics_rest PARTITION OF metrics DEFAULT");
    EXPECT_TRUE(o.Shutdown());
    EXPECT_TRUE(log_.With("final_flush_failed").empty());
  }
}

TEST_F(StorageTest, RetentionDeletesRowsOlderThanTheSetting) {
  {
    auto& first = MustNew(Cfg());
    (void)first;
    // Rows this old fall outside the monthly partitions, and an insert without a matching
    // partition fails; the default partition takes them. The ages lie on either side of the two
    // settings used: 400 and 364 days around 365, then 364 and 10 around 30.
    pg().Exec(db_,
              "CREATE TABLE metrics_rest PARTITION OF metrics DEFAULT;"
              "INSERT INTO metrics (timestamp, name, value, metric_type, service) VALUES"
              " (NOW() - INTERVAL '400 days', 'old_400', 1, 'gauge', 'ingress'),"
              " (NOW() - INTERVAL '364 days', 'old_364', 1, 'gauge', 'ingress'),"
              " (NOW() - INTERVAL '10 days', 'old_10', 1, 'gauge', 'ingress')");
    EXPECT_TRUE(first.Shutdown());
  }
  // Set-up applies retention once: 365 days.
  std::atomic<int64_t> clock{base::Time::Now().Unix()};
  StorageOptions opts;
  opts.Now = [&clock] { return base::Time::FromUnix(clock.load()); };
  // Short enough for several maintenance runs to fall within the waits below.
  opts.MaintenanceInterval = 200 * base::kMillisecond;
  auto& o = MustNew(Cfg(), std::move(opts));
  EXPECT_EQ(pg().Count(db_, "name = 'old_400'"), 0);
  // One day inside the limit, so it must survive the first clean-up and can then serve to detect
  // the second.
  EXPECT_EQ(pg().Count(db_, "name = 'old_364'"), 1);

  // Maintenance reads the new setting on its next run, and creates the partitions the clock now needs.
  auto bad = o.Storage->UpdateRetentionDays(0);
  // Zero days is refused, so the setting stays in force until a valid one is given.
  EXPECT_FALSE(bad);
  ASSERT_TRUE(o.Storage->UpdateRetentionDays(30));
  EXPECT_EQ(o.Storage->RetentionDays(), 30);
  EXPECT_TRUE(WaitUntil([&] { return pg().Count(db_, "name = 'old_364'") == 0; }, 15s));
  // Read after the 364-day row has gone, so a clean-up with the new setting has run by then and
  // spared this row.
  EXPECT_EQ(pg().Count(db_, "name = 'old_10'"), 1);

  // 31 days is at least as long as any month, so the clock is sure to enter a later one. From 15
  // March it moves to 15 April, and three months ahead is then July, while start-up had made
  // partitions up to June.
  clock += 31 * 24 * 3600;
  std::string later = detail::PartitionFor(base::Time::FromUnix(clock.load()), 3).name;
  EXPECT_TRUE(WaitUntil([&] { return pg().One(db_, "SELECT count(*) FROM pg_class WHERE relname = '" + later + "'") == "1"; },
                        15s))
      << later;
  EXPECT_TRUE(log_.With("retention_policy_error").empty());
}

TEST_F(StorageTest, CounterStateOfTheLastHourIsReadAtStart) {
  {
    auto& first = MustNew(Cfg());
    auto a = metrics::NewCounter("t_sent_total", "a");
    a->Add(5);
    // A counter at zero has nothing to restore and must be missing from the result.
    auto zero = metrics::NewCounter("t_zero_total", "z");
    auto vec = metrics::NewCounterVec("t_req_total", "v", {"host"});
    // Two series under one name, with values 3 and 9. The state read back is by name and gives 9,
    // not the sum 12.
    vec->WithLabelValues({"x"}).Add(3);
    vec->WithLabelValues({"y"}).Add(9);
    first.Registry->MustRegister(a, zero, vec);
    ASSERT_TRUE(first.Storage->Flush());
    EXPECT_TRUE(first.Shutdown());
    // Two rows that must be ignored: one has a familiar counter name but belongs to another
    // service, the other has the right service but is a gauge. Reading the first by mistake would
    // give 100 instead of 5.
    pg().Exec(db_,
              "INSERT INTO metrics (name, value, metric_type, service) VALUES ('t_sent_total', 100, 'counter', 'other');"
              "INSERT INTO metrics (name, value, metric_type, service) VALUES ('t_gauge', 50, 'gauge', 'ingress')");
  }
  // Both facades write to the same log, so lines from the first start are skipped by position.
  std::size_t before = log_.With("counter_restored").size();
  auto& second = MustNew(Cfg());
  auto restored = log_.With("counter_restored");
  std::map<std::string, uint64_t> got;
  for (std::size_t i = before; i < restored.size(); ++i) got[restored[i]["name"]] = restored[i]["value"];
  std::map<std::string, uint64_t> want = {{"t_req_total", 9}, {"t_sent_total", 5}};
  EXPECT_EQ(got, want);
  // The last such line belongs to the second start. Its count is the number of names restored,
  // two, not the number of series.
  auto total = log_.With("counters_restored");
  ASSERT_FALSE(total.empty());
  EXPECT_EQ(total.back()["count"], 2);
  EXPECT_EQ(second.Registry->GetCounter("t_sent_total"), nullptr);  // nothing is applied to the registry
}

// The flush time of 10,000 series; printed, not asserted (speed goals live in bench/).
TEST_F(StorageTest, FlushOfTenThousandSeries) {
  auto& o = MustNew(Cfg());
  // With the storage's own four metrics this makes a round 10,000 snapshots, or 20 full chunks of
  // 500.
  AddGauges(*o.Registry, 9996);
  ASSERT_EQ(o.Registry->GetAllMetrics().size(), 10000u);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(o.Storage->Flush());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(pg().Count(db_), 10000);
  std::cout << fmt::format("flush of 10000 series: {:.3f} s\n", secs);
  // Places the time in GoogleTest's report as well, where tools can read it without parsing the
  // console output.
  RecordProperty("flush_10000_seconds", fmt::format("{:.3f}", secs));
}

}  // namespace
}  // namespace kavren::observability
