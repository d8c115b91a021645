// PostgresStorage: copies a snapshot of every metric of a registry into the PostgreSQL table "metrics" at a
// fixed interval, keeps monthly partitions ahead of time and deletes rows past the retention period.
//
// Threading: NewPostgresStorage, Start, Stop and Flush block the calling thread (start-up and shutdown)
// while their database work runs on the blocking pool; never call them from a worker, from the storage's
// executor or from a blocking-pool thread. The flush task is a coroutine on the given executor (the control
// context), and each of its database steps runs on the blocking pool through base::RunBlocking.
//
// Shutdown is bounded: Stop ends a running insert or retry wait at once, then gives the final flush
// kFinalFlushBudget, so a hung database cannot hold the process.
//
// Secrets: the connection string never appears in a log line or an error text.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/time.h"
#include "metrics/family.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "server/logger.h"

namespace kavren::observability {

namespace pq {
class Pool;
struct Bound;
}  // namespace pq

inline constexpr std::size_t kFlushChunkSize = 500;
inline constexpr int kInsertAttempts = 3;
inline constexpr base::Duration kChunkTimeout = 30 * base::kSecond;
inline constexpr base::Duration kPingTimeout = 5 * base::kSecond;
inline constexpr base::Duration kCounterQueryTimeout = 10 * base::kSecond;
inline constexpr base::Duration kFinalFlushBudget = 10 * base::kSecond;
inline constexpr base::Duration kMaintenanceInterval = 24 * base::kHour;
inline constexpr int kFuturePartitions = 3;
inline constexpr std::size_t kMaxOpenConns = 10;
inline constexpr std::size_t kMaxIdleConns = 5;
inline constexpr base::Duration kConnMaxLifetime = 5 * base::kMinute;

// What the storage runs on. Empty members take the defaults: a control thread of the storage's own, the
// process blocking pool, the system clock, kMaintenanceInterval.
struct StorageOptions {
  boost::asio::any_io_executor Executor;
  base::BlockingPool* Pool = nullptr;
  // Wall clock for the partition months (computed in the node's local time zone).
  base::NowFunc Now;
  base::Duration MaintenanceInterval{0};
};

class PostgresStorage {
 public:
  ~PostgresStorage();
  PostgresStorage(const PostgresStorage&) = delete;
  PostgresStorage& operator=(const PostgresStorage&) = delete;

  // Schema set-up, counter-state query, then the flush task. Errors: "storage already running",
  // "failed to initialize schema: %w".
  base::Status Start();
  // Ends the flush task, runs a final flush within kFinalFlushBudget (its error is logged
  // "final_flush_failed"), closes the pool. Not running: nothing. Error: "failed to close database: %w".
  base::Status Stop();
  // One flush of the registry's snapshot (chunks of 500, up to 3 attempts each).
  base::Status Flush();
  // Applies from the next maintenance run. Error when days < 1 (that would delete every row).
  base::Status UpdateRetentionDays(int days);
  int RetentionDays() const;

  // The storage's own metrics, registered in the registry.
  const std::shared_ptr<metrics::Histogram>& FlushDuration() const { return flushDuration_; }
  const std::shared_ptr<metrics::Histogram>& QueryDuration() const { return queryDuration_; }
  const std::shared_ptr<metrics::Counter>& InsertErrors() const { return insertErrors_; }
  const std::shared_ptr<metrics::Histogram>& BatchSize() const { return batchSize_; }

 private:
  friend base::Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(
      std::string_view, std::shared_ptr<metrics::MetricsRegistry>, base::Duration, int, server::Logger*,
      StorageOptions);
  PostgresStorage() = default;

  template <typename F>
  auto OnPool(F fn);
  base::Status InitSchema(const pq::Bound& bound);
  void CreateFuturePartitions(const pq::Bound& bound);
  base::Status ApplyRetention(const pq::Bound& bound);
  base::Status RestoreCounterState();
  base::Status FlushWithin(const pq::Bound& bound);
  base::Status InsertChunk(const std::vector<const metrics::MetricSnapshot*>& chunk, const pq::Bound& bound);
  boost::asio::awaitable<void> Run();
  pq::Bound RunningBound() const;
  void Info(std::string_view msg, const server::Fields& f = {});
  void Warn(std::string_view msg, const server::Fields& f = {});
  void Err(std::string_view msg, const server::Fields& f = {});

  std::unique_ptr<pq::Pool> db_;
  base::Duration flushInterval_{0};
  base::Duration maintenanceInterval_{0};
  std::shared_ptr<metrics::MetricsRegistry> registry_;
  server::Logger* logger_ = nullptr;
  base::NowFunc now_;
  base::BlockingPool* pool_ = nullptr;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<base::ControlContext> ownContext_;

  // done: cancelled once by Stop; stopFd_ (an eventfd) is made readable at the same moment so that blocking
  // database waits on the pool end too.
  base::ContextPtr done_ = base::Context::Background();
  int stopFd_ = -1;
  std::future<void> taskEnded_;  // the wait group of the flush task

  mutable std::mutex mu_;  // guards isRunning_ and retentionDays_
  bool isRunning_ = false;
  bool started_ = false;  // a task ran (Stop closes the pool only then)
  int retentionDays_ = 0;

  std::shared_ptr<metrics::Histogram> flushDuration_;
  std::shared_ptr<metrics::Histogram> queryDuration_;
  std::shared_ptr<metrics::Counter> insertErrors_;
  std::shared_ptr<metrics::Histogram> batchSize_;
};

// Opens the pool (at most 10 open, 5 idle, each connection reused for 5 min), pings the database within 5 s,
// makes and registers the storage's four metrics (a registration error throws std::logic_error).
// Errors: "failed to open database: %w" (a connection string libpq cannot parse), "failed to ping database: %w".
base::Result<std::unique_ptr<PostgresStorage>> NewPostgresStorage(
    std::string_view connectionString, std::shared_ptr<metrics::MetricsRegistry> registry,
    base::Duration flushInterval, int retentionDays, server::Logger* logger, StorageOptions options = {});

namespace detail {

struct Partition {
  std::string name;  // metrics_2026_03
  std::string from;  // 2026-03-01
  std::string to;    // 2026-04-01
};
// The partition of the month that starts monthsAhead months after the first day of now's month, in the
// node's local time zone.
Partition PartitionFor(base::Time now, int monthsAhead);

// The labels as a JSON object; names and values are made valid UTF-8 with NUL replaced (U+FFFD), since
// PostgreSQL refuses both in text and jsonb and would refuse the whole chunk.
std::string EncodeLabels(const metrics::Labels& labels);

// The node's time zone as PostgreSQL names it: TZ, else the /etc/localtime link, else /etc/timezone, else a
// fixed offset from the C library; "" when none can be told.
std::string NodeTimeZone();

}  // namespace detail

}  // namespace kavren::observability
