/*
 * Writes snapshots of the metric registry to a PostgreSQL table partitioned by month and deletes
 * rows past the retention period. Start prepares the schema and spawns one coroutine, Run, which
 * waits on the executor and hands database work to a blocking pool. A flush there cuts the
 * snapshot into chunks and stores each in its own transaction, with retries. Stop gives two
 * signals, one to wake the coroutine and one to end database waits, and then runs a last flush
 * that heeds neither. The mutex is never held during database work, because that work takes it to
 * read the retention days.
 */
#include "observability/postgres_storage.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "observability/pq.h"

namespace kavren::observability {

namespace asio = boost::asio;
using pq::Clock;

namespace {

// The parent table holds no rows itself: an insert fails unless a partition covers its timestamp.
// IF NOT EXISTS leaves an existing table as it is, so a column changed here does not reach a
// database that already has the table.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS metrics ("
    " id BIGSERIAL,"
    " timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
    " name VARCHAR(100) NOT NULL,"
    " labels JSONB NOT NULL DEFAULT '{}',"
    " value DOUBLE PRECISION NOT NULL,"
    " count BIGINT DEFAULT 0,"
    " metric_type VARCHAR(20) NOT NULL,"
    " service VARCHAR(50) NOT NULL"
    ") PARTITION BY RANGE (timestamp)";

// An index to create and the prefix its error gets, so that a failed start names the index at
// fault.
struct IndexStatement {
  std::string_view sql;
  std::string_view failure;
};
constexpr IndexStatement kIndexes[] = {
    {"CREATE INDEX IF NOT EXISTS idx_metrics_name_timestamp ON metrics (name, timestamp DESC)",
     "failed to create name_timestamp index: "},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_labels ON metrics USING GIN (labels)", "failed to create labels index: "},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_service ON metrics (service)", "failed to create service index: "},
    {"CREATE INDEX IF NOT EXISTS idx_metrics_service_timestamp ON metrics (service, timestamp DESC)",
     "failed to create service_timestamp index: "},
};

// The timestamp is left to the column's default, NOW(), which is the start of the transaction, so
// all rows of one chunk carry the same time. The parameter order must match the one InsertChunk
// builds.
constexpr std::string_view kInsert =
    "INSERT INTO metrics (name, labels, value, count, metric_type, service) VALUES ($1, $2, $3, $4, $5, $6)";

// Grouping by name alone merges a counter's label sets: the result is the highest single value
// among them in the last hour, not their sum.
constexpr std::string_view kCounterState =
    "SELECT name, MAX(value) as max_value FROM metrics WHERE metric_type = 'counter' AND service = $1"
    " AND timestamp > NOW() - INTERVAL '1 hour' GROUP BY name";

// float8 input reads these spellings; the shortest round-trip text for the rest.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return base::FormatFloat(v);
}

// Larger counts are stored as 9223372036854775807 instead of making the insert fail.
std::string FormatCount(uint64_t c) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return std::to_string(std::min(c, kMax));  // BIGINT is signed
}

// Drops the fraction, so 3.9 gives 3 and 0.5 gives 0. The bounds come first because converting a
// double outside the target's range is undefined behaviour; the upper one is 2^64, the first value
// that no longer fits.
uint64_t ToCount(double v) {
  if (!(v >= 1)) return 0;  // also NaN
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin"; a path without that directory gives
// an empty string, which sends the caller on to its next source.
std::string ZoneFromPath(std::string_view path) {
  auto pos = path.find("zoneinfo/");
  if (pos == std::string_view::npos) return "";
  return std::string(path.substr(pos + 9));
}

}  // namespace

namespace detail {

// Counts in whole months so that the turn of the year needs no special case. For December 2024 and
// monthsAhead 1, index is 2024 * 12 + 11 + 1 = 24300, which gives metrics_2025_01 from 2025-01-01
// to 2025-02-01. The upper bound is exclusive, so neighbouring partitions meet without overlap.
// The month is the node's local one and the dates carry no zone, so PostgreSQL reads them in the
// session's time zone.
Partition PartitionFor(base::Time now, int monthsAhead) {
  std::time_t t = static_cast<std::time_t>(now.Unix());
  std::tm lt{};
  localtime_r(&t, &lt);
  int index = (lt.tm_year + 1900) * 12 + lt.tm_mon + monthsAhead;  // months since year 0
  int year = index / 12, month = index % 12 + 1;
  int nextYear = (index + 1) / 12, nextMonth = (index + 1) % 12 + 1;
  return {fmt::format("metrics_{}_{:02d}", year, month), fmt::format("{:04d}-{:02d}-01", year, month),
          fmt::format("{:04d}-{:02d}-01", nextYear, nextMonth)};
}

// PostgreSQL rejects invalid UTF-8 in JSONB, and one rejected row would abort its whole chunk, so
// names and values are sanitized first.
std::string EncodeLabels(const metrics::Labels& labels) {
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [name, value] : labels) {
    w.Key(base::SanitizeUTF8(name, true)).String(base::SanitizeUTF8(value, true));
  }
  w.EndObject();
  return w.Take();
}

// Tries the sources in the order in which the C library would let them decide: TZ when it is set,
// and the files under /etc only when it is not. This keeps the name in step with localtime_r,
// which PartitionFor uses for the month.
std::string NodeTimeZone() {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view s(tz);
    if (s.empty()) return "UTC";  // the C library's reading of an empty TZ
    if (s.front() == ':') s.remove_prefix(1);
    if (!s.empty() && s.front() != '/') return std::string(s);
    if (auto z = ZoneFromPath(s); !z.empty()) return z;
  } else {
    char buf[512];
    ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
    // readlink adds no terminator, so the view takes its length from n. When /etc/localtime is a
    // plain file and not a link, the call fails with EINVAL and the name is looked for in
    // /etc/timezone.
    if (n > 0) {
      if (auto z = ZoneFromPath(std::string_view(buf, static_cast<std::size_t>(n))); !z.empty()) return z;
    } else if (n < 0 && errno == ENOENT) {
      return "UTC";  // no /etc/localtime: the C library uses UTC
    }
    std::ifstream f("/etc/timezone");
    std::string line;
    if (f && std::getline(f, line)) {
      auto z = base::TrimSpace(line);
      if (!z.empty()) return std::string(z);
    }
  }
  // Only the current offset is known: a fixed-offset POSIX zone (its sign is the reverse of ISO 8601's).
  std::time_t t = std::time(nullptr);
  std::tm lt{};
  localtime_r(&t, &lt);
  // An offset of 19800 seconds gives "<+0530>-05:30": the part in brackets is the zone's displayed
  // name, the rest its POSIX offset, counted west of Greenwich. Such a zone knows no daylight
  // saving changes.
  long off = lt.tm_gmtoff;
  if (off == 0) return "UTC";
  char sign = off > 0 ? '+' : '-';
  long a = std::labs(off);
  return fmt::format("<{}{:02d}{:02d}>{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60, off > 0 ? '-' : '+', a / 3600,
                     a / 60 % 60);
}

}  // namespace detail

// Runs fn on the blocking pool and blocks the caller until it has ended, which is why the jobs may
// capture the caller's locals by reference. Calling it from a pool thread would hold one worker
// while waiting for another. R must be constructible from a failure, as the stopped-pool path
// returns one.
template <typename F>
auto PostgresStorage::OnPool(F fn) {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  // The job holds the only reference: dropped unrun by a stopped pool, it breaks the promise below.
  pool_->Post([task = std::move(task)] { (*task)(); });
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return R(base::Fail("blocking pool stopped"));
  }
}

// The logger may be null, so this file logs only through these three helpers.
void PostgresStorage::Info(std::string_view msg, const server::Fields& f) {
  if (logger_) logger_->Info(msg, f);
}
void PostgresStorage::Warn(std::string_view msg, const server::Fields& f) {
  if (logger_) logger_->Warn(msg, f);
}
void PostgresStorage::Err(std::string_view msg, const server::Fields& f) {
  if (logger_) logger_->Error(msg, f);
}

// Has no deadline of its own, only the stop signal; callers that need a time limit add it with
// Within.
pq::Bound PostgresStorage::RunningBound() const { return pq::Bound{std::nullopt, stopFd_}; }

// Each early return destroys a partly built storage. Stop then does nothing, as isRunning_ is
// still false, and the destructor's checks cover a null db_ and a descriptor of -1.
base::Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(
    std::string_view connectionString, std::shared_ptr<metrics::MetricsRegistry> registry,
    base::Duration flushInterval, int retentionDays, server::Logger* logger, StorageOptions options) {
  auto info = pq::ConnInfo::Parse(std::string(connectionString));
  if (!info) return base::Fail(base::Wrapf(info.error(), "failed to open database: "));
  std::unique_ptr<PostgresStorage> s(new PostgresStorage());
  // A ticker needs a positive period; a non-positive interval would flush in a busy loop.
  s->flushInterval_ = flushInterval > base::Duration::zero() ? flushInterval : 10 * base::kSecond;
  s->maintenanceInterval_ = options.MaintenanceInterval > base::Duration::zero() ? options.MaintenanceInterval
                                                                                 : kMaintenanceInterval;
  s->retentionDays_ = retentionDays;
  s->registry_ = std::move(registry);
  s->logger_ = logger;
  s->now_ = options.Now ? std::move(options.Now) : base::SystemNow();
  s->pool_ = options.Pool ? options.Pool : &base::DefaultBlockingPool();
  s->executor_ = options.Executor;
  s->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->stopFd_ < 0) return base::Fail(base::Errorf("failed to open database: eventfd: {}", std::strerror(errno)));
  s->db_ = std::make_unique<pq::Pool>(std::move(*info), detail::NodeTimeZone(), kMaxOpenConns, kMaxIdleConns,
                                      kConnMaxLifetime);

  // A single kPingTimeout covers both getting a connection and the query. An unreachable database
  // thus fails the construction and not the first flush.
  auto ping = s->OnPool([&s]() -> base::Status {
    auto bound = pq::Bound{}.Within(kPingTimeout);
    auto lease = s->db_->Acquire(bound);
    if (!lease) return base::Fail(lease.error());
    auto r = (*lease)->Exec("SELECT 1", {}, bound);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  if (!ping) return base::Fail(base::Wrapf(ping.error(), "failed to ping database: "));

  // Registered only after the ping, so a failed construction leaves nothing in the registry. They
  // join the registry that is flushed, so the storage's own figures are stored along with the
  // others.
  s->flushDuration_ = metrics::NewHistogram("observability_flush_duration_seconds",
                                            "Time to flush metrics to PostgreSQL", {});
  s->queryDuration_ = metrics::NewHistogram("observability_query_duration_seconds", "Database query latency", {});
  s->insertErrors_ = metrics::NewCounter("observability_insert_errors_total", "Failed metric insertions");
  s->batchSize_ = metrics::NewHistogram("observability_batch_size", "Metrics per flush batch", {10, 50, 100, 200, 500});
  if (s->registry_) s->registry_->MustRegister(s->flushDuration_, s->queryDuration_, s->insertErrors_, s->batchSize_);
  return s;
}

// The order matters: Stop waits for the coroutine, which uses this object, before its context and
// the connections go. The descriptor is closed last because bounds given to database calls refer
// to it.
PostgresStorage::~PostgresStorage() {
  (void)Stop();
  if (ownContext_) ownContext_->Stop();
  if (db_) db_->Close();
  if (stopFd_ >= 0) ::close(stopFd_);
}

int PostgresStorage::RetentionDays() const {
  std::lock_guard lock(mu_);
  return retentionDays_;
}

// Takes effect at the next retention run, which reads the value afresh. Zero is refused because
// the DELETE would then match every row older than the present moment.
base::Status PostgresStorage::UpdateRetentionDays(int days) {
  if (days < 1) return base::Fail(base::Errorf("retention days must be at least 1, got {}", days));
  std::lock_guard lock(mu_);
  retentionDays_ = days;
  return base::Ok();
}

// A failure to create the table or an index fails the start; trouble with partitions or retention
// is only logged. Every statement that creates something has IF NOT EXISTS, so the method can run
// at each start.
base::Status PostgresStorage::InitSchema(const pq::Bound& bound) {
  auto lease = db_->Acquire(bound);
  if (!lease) return base::Fail(base::Wrapf(lease.error(), "failed to create metrics table: "));
  pq::Conn& c = **lease;
  if (auto r = c.Exec(kCreateTable, {}, bound); !r) {
    return base::Fail(base::Wrapf(r.error(), "failed to create metrics table: "));
  }
  for (const auto& index : kIndexes) {
    if (auto r = c.Exec(index.sql, {}, bound); !r) return base::Fail(r.error().Wrap(index.failure));
  }
  auto current = detail::PartitionFor(now_(), 0);
  // An identifier cannot be passed as a query parameter, so the name goes into the SQL text
  // unquoted and is checked first.
  if (!metrics::ValidateMetricName(current.name)) {
    return base::Fail(base::Errorf("invalid partition name generated: {}", current.name));
  }
  auto r = c.Exec(fmt::format("CREATE TABLE IF NOT EXISTS {} PARTITION OF metrics FOR VALUES FROM ('{}') TO ('{}')",
                              current.name, current.from, current.to),
                  {}, bound);
  // Without this month's partition no row can be stored: say so rather than report it as present.
  if (!r) {
    Warn("partition_creation_failed", {{"partition", current.name}, {"error", r.error()}});
  } else {
    Info("partition_status", {{"partition", current.name}, {"status", "exists_or_created"}});
  }
  // The lease taken above is still held here, and both calls acquire one of their own, so the pool
  // has to allow at least two open connections.
  CreateFuturePartitions(bound);
  if (auto rt = ApplyRetention(bound); !rt) Warn("retention_policy_error", {{"error", rt.error()}});
  return base::Ok();
}

void PostgresStorage::CreateFuturePartitions(const pq::Bound& bound) {
  auto lease = db_->Acquire(bound);
  base::Time now = now_();
  for (int i = 1; i <= kFuturePartitions; ++i) {
    auto p = detail::PartitionFor(now, i);
    if (!metrics::ValidateMetricName(p.name)) {
      Warn("invalid_partition_name", {{"partition", p.name}});
      continue;
    }
    // The loop goes on without a connection so that the log names each partition that was not
    // created.
    if (!lease) {
      Warn("partition_creation_failed", {{"partition", p.name}, {"error", lease.error()}});
      continue;
    }
    auto r = (*lease)->Exec(fmt::format("CREATE TABLE IF NOT EXISTS {} PARTITION OF metrics FOR VALUES FROM ('{}') "
                                        "TO ('{}')",
                                        p.name, p.from, p.to),
                            {}, bound);
    if (!r) Warn("partition_creation_failed", {{"partition", p.name}, {"error", r.error()}});
  }
}

base::Status PostgresStorage::ApplyRetention(const pq::Bound& bound) {
  int days = RetentionDays();
  auto lease = db_->Acquire(bound);
  if (!lease) return base::Fail(lease.error());
  auto r = (*lease)->Exec(fmt::format("DELETE FROM metrics WHERE timestamp < NOW() - INTERVAL '{} days'", days), {},
                          bound);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status PostgresStorage::RestoreCounterState() {
  // One limit covers both the wait for a connection and the query, and a stop ends either early.
  auto bound = RunningBound().Within(kCounterQueryTimeout);
  auto lease = db_->Acquire(bound);
  if (!lease) return base::Fail(base::Wrapf(lease.error(), "failed to query counter state: "));
  auto rows = (*lease)->Exec(kCounterState, {registry_ ? registry_->Service() : std::string()}, bound);
  if (!rows) return base::Fail(base::Wrapf(rows.error(), "failed to query counter state: "));
  uint64_t restored = 0;
  for (std::size_t i = 0; i < rows->values.size(); ++i) {
    const auto& row = rows->values[i];
    if (row.size() != 2 || rows->isNull[i][1]) {
      Warn("counter_scan_failed", {{"error", "converting NULL to float64 is unsupported"}});
      continue;
    }
    auto v = base::ParseFloat(row[1]);
    if (!v) {
      Warn("counter_scan_failed", {{"error", v.error()}});
      continue;
    }
    // Values below 1 become 0 here and are neither logged nor counted.
    uint64_t value = ToCount(*v);
    if (value > 0) {
      Info("counter_restored", {{"name", row[0]}, {"value", value}});
      ++restored;
    }
  }
  if (restored > 0) Info("counters_restored", {{"count", restored}});
  return base::Ok();
}

// Stores one chunk in one transaction, so either all its rows with valid names are kept or none,
// and FlushWithin can send the whole chunk again after a failure. kChunkTimeout spans the
// connection, the rows and the COMMIT together.
base::Status PostgresStorage::InsertChunk(const std::vector<const metrics::MetricSnapshot*>& chunk,
                                          const pq::Bound& outer) {
  auto bound = outer.Within(kChunkTimeout);
  auto lease = db_->Acquire(bound);
  if (!lease) return base::Fail(base::Wrapf(lease.error(), "failed to begin transaction: "));

  const std::string& service = registry_->Service();
  std::vector<std::vector<std::string>> params;
  std::vector<const metrics::MetricSnapshot*> rows;
  params.reserve(chunk.size());
  rows.reserve(chunk.size());
  for (const auto* m : chunk) {
    if (!metrics::ValidateMetricName(m->Name)) {
      Warn("invalid_metric_name", {{"name", m->Name}});
      continue;
    }
    // rows and params grow in step, after invalid names are skipped, so a position in one is the
    // same metric in the other; the error path below relies on this.
    rows.push_back(m);
    params.push_back({m->Name, detail::EncodeLabels(m->Labels), FormatValue(m->Value),
                      m->Type == metrics::MetricType::histogram ? FormatCount(m->Count) : std::string("0"),
                      std::string(metrics::String(m->Type)), service});
  }

  // One pipeline per chunk: BEGIN, the prepared insert, one execution per row. The server still runs the rows
  // one by one, so the first failing row is known and aborts the rest. COMMIT goes out only once every row
  // has succeeded: a chunk abandoned at a deadline or at stop (its messages still queued at the server) can
  // then only roll back.
  std::vector<pq::Conn::Statement> stmts;
  stmts.reserve(rows.size() + 2);
  stmts.push_back({.sql = "BEGIN"});
  stmts.push_back({.sql = kInsert, .prepare = true, .paramCount = 6});
  // An empty sql stands for another execution of the insert prepared above. The statement keeps a
  // pointer into params, which must not grow or move until the pipeline has ended.
  for (const auto& p : params) stmts.push_back({.sql = {}, .params = &p});

  pq::Conn& c = **lease;
  if (auto failed = c.Pipeline(stmts, bound)) {
    auto [index, err] = *failed;
    // Nothing of a failed chunk stays: roll back what the server still holds open.
    if (!c.Broken() && c.InTransaction()) (void)c.Exec("ROLLBACK", {}, bound);
    if (index == 0) return base::Fail(base::Wrapf(err, "failed to begin transaction: "));
    if (index == 1) return base::Fail(base::Wrapf(err, "failed to prepare statement: "));
    // Statements 0 and 1 are BEGIN and the prepare, so rows start at 2: a failure at index 4
    // belongs to rows[2], the third row sent.
    return base::Fail(base::Wrapf(err, "failed to insert metric {}: ", rows[index - 2]->Name));
  }
  if (auto r = c.Exec("COMMIT", {}, bound); !r) {
    return base::Fail(base::Wrapf(r.error(), "failed to commit transaction: "));
  }
  return base::Ok();
}

// Takes one snapshot and stores it chunk by chunk. Chunks committed before a failure stay stored,
// while those after it are not tried. The bound decides what can interrupt the work: the stop
// signal in normal running, a time budget in the last flush.
base::Status PostgresStorage::FlushWithin(const pq::Bound& bound) {
  auto start = Clock::now();
  // A destructor records the duration on every way out, including an empty snapshot and a failed
  // flush.
  struct ObserveOnExit {
    metrics::Histogram& h;
    Clock::time_point start;
    ~ObserveOnExit() { h.Observe(std::chrono::duration<double>(Clock::now() - start).count()); }
  } observe{*flushDuration_, start};

  auto snapshots = registry_->GetAllMetrics();
  if (snapshots.empty()) return base::Ok();
  batchSize_->Observe(static_cast<double>(snapshots.size()));

  std::vector<const metrics::MetricSnapshot*> chunk;
  for (std::size_t begin = 0, batch = 0; begin < snapshots.size(); begin += kFlushChunkSize, ++batch) {
    chunk.clear();
    for (std::size_t i = begin; i < std::min(snapshots.size(), begin + kFlushChunkSize); ++i) {
      // These pointers lead into snapshots, which must stay unchanged until the last chunk has
      // been sent.
      chunk.push_back(&snapshots[i]);
    }
    std::optional<base::Error> last;
    for (int attempt = 1; attempt <= kInsertAttempts; ++attempt) {
      auto st = InsertChunk(chunk, bound);
      if (st) {
        last.reset();
        break;
      }
      // Stopping is not a database failure: end at once, the final flush stores a fresh snapshot.
      if (st.error().Is(base::ErrCanceled)) return base::Fail(base::Wrapf(st.error(), "failed to insert batch {}: ", batch));
      last = st.error();
      // Counts failed attempts, not failed batches: a batch that succeeds on its third try adds 2.
      insertErrors_->Inc();
      Warn("batch_insert_failed", {{"attempt", attempt}, {"batch", batch}, {"error", *last}});
      if (attempt < kInsertAttempts) {
        // The pause grows with the attempt, 1 s after the first and 2 s after the second, and none
        // follows the last. If the bound ends during it, the insert's error is returned, as it
        // says more than the interrupted sleep.
        if (auto w = pq::Sleep(attempt * base::kSecond, bound); !w) {
          return base::Fail(base::Wrapf(*last, "failed to insert batch {}: ", batch));
        }
      }
    }
    if (last) {
      return base::Fail(base::Wrapf(*last, "failed to insert batch {} after {} attempts: ", batch, kInsertAttempts));
    }
  }
  return base::Ok();
}

base::Status PostgresStorage::Flush() {
  return OnPool([this] { return FlushWithin(RunningBound()); });
}

// Does the schema work without the lock: ApplyRetention takes mu_ on a pool thread while this
// thread waits for it, so holding the lock here would deadlock.
base::Status PostgresStorage::Start() {
  {
    std::lock_guard lock(mu_);
    if (isRunning_) return base::Fail("storage already running");
  }
  auto schema = OnPool([this] { return InitSchema(RunningBound()); });
  if (!schema) return base::Fail(base::Wrapf(schema.error(), "failed to initialize schema: "));
  auto restore = OnPool([this] { return RestoreCounterState(); });
  if (!restore) Warn("counter_restore_failed", {{"error", restore.error()}});

  std::unique_lock lock(mu_);
  // Checked again because two callers can both pass the first test while neither holds the lock;
  // the later one stops here and spawns no second task.
  if (isRunning_) return base::Fail("storage already running");
  isRunning_ = true;
  // A context of its own is made only when the caller supplied no executor.
  if (!executor_) {
    ownContext_ = std::make_unique<base::ControlContext>();
    ownContext_->Start();
    executor_ = ownContext_->Executor();
  }
  // Lets Stop wait for the task, which holds a bare this and must have ended before the object
  // goes.
  auto ended = std::make_shared<std::promise<void>>();
  taskEnded_ = ended->get_future();
  asio::co_spawn(
      executor_,
      [this, ended]() -> asio::awaitable<void> {
        // Set when the task ends, and also when its frame is destroyed unfinished (executor shut down).
        struct Done {
          std::shared_ptr<std::promise<void>> p;
          ~Done() { p->set_value(); }
        } done{ended};
        try {
          co_await Run();
        } catch (const std::exception& e) {
          Err("flush_error", {{"error", std::string_view(e.what())}});
        }
      },
      asio::detached);
  int days = retentionDays_;
  lock.unlock();
  Info("postgres_storage_started", {{"flush_interval", base::FormatDuration(flushInterval_)}, {"retention_days", days}});
  return base::Ok();
}

// One loop serves both timers, so a flush and maintenance never run at the same time, and the
// flush goes first when both are due. The first of each comes a full interval after the start.
// done_ is checked between the steps so that a stop during a flush does not begin maintenance.
asio::awaitable<void> PostgresStorage::Run() {
  auto nextFlush = Clock::now() + flushInterval_;
  auto nextMaintenance = Clock::now() + maintenanceInterval_;
  for (;;) {
    auto wake = std::min(nextFlush, nextMaintenance);
    auto now = Clock::now();
    if (wake > now) {
      if (!co_await base::SleepFor(std::chrono::duration_cast<base::Duration>(wake - now), done_)) break;
    }
    if (done_->Done()) break;
    if (auto step = base::detail::StepTicker(nextFlush, Clock::now(), flushInterval_); step.due) {
      nextFlush = step.next;
      // The coroutine is suspended while a pool thread does the work, so the executor's thread
      // stays free.
      auto st = co_await base::RunBlocking(*pool_, [this] { return FlushWithin(RunningBound()); });
      // An error after a stop is expected, as the stop itself cuts the flush short, so it is not
      // logged.
      if (!st && !done_->Done()) Err("flush_error", {{"error", st.error()}});
    }
    if (done_->Done()) break;
    if (auto step = base::detail::StepTicker(nextMaintenance, Clock::now(), maintenanceInterval_); step.due) {
      nextMaintenance = step.next;
      co_await base::RunBlocking(*pool_, [this] {
        auto bound = RunningBound();
        if (auto r = ApplyRetention(bound); !r && !r.error().Is(base::ErrCanceled)) {
          Err("retention_policy_error", {{"error", r.error()}});
        }
        // Repeated at each maintenance run so that a process running for months always has
        // partitions ahead of the current date.
        CreateFuturePartitions(bound);
      });
    }
  }
}

// Ends the task, stores a last snapshot and closes the connections, in that order. A call when not
// running returns at once, so the destructor can call it again. It must not run on a thread the
// executor needs to finish Run, because it blocks until the task has ended.
base::Status PostgresStorage::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!isRunning_) return base::Ok();
    isRunning_ = false;
  }
  // Both signals are needed: done_ ends the coroutine's sleep, and the write makes stopFd_
  // readable, which interrupts a database call already under way on the pool.
  done_->Cancel();
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  if (taskEnded_.valid()) taskEnded_.wait();
  // Uses a fresh bound without stopFd_, which is already signalled and would cancel the flush at
  // once. The budget limits how long shutdown can take, and a failure is logged without changing
  // the returned status.
  auto last = OnPool([this] { return FlushWithin(pq::Bound{}.Within(kFinalFlushBudget)); });
  if (!last) Err("final_flush_failed", {{"error", last.error()}});
  (void)OnPool([this] {
    db_->Close();
    return base::Ok();
  });
  Info("observability_stopped");
  return base::Ok();
}

}  // namespace kavren::observability
