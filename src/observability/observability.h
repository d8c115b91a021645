// Observability: the facade start-up builds first among the metric objects. It makes the process registry
// and, when a connection string is configured, a PostgresStorage that stores a snapshot of every registered
// metric at a fixed interval. Without a connection string the facade holds the registry alone.
//
// Threading: New and Shutdown are called from start-up and shutdown (they block; see PostgresStorage);
// Uptime and the registry may be used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "metrics/registry.h"
#include "observability/postgres_storage.h"
#include "server/logger.h"

namespace kavren::observability {

struct Config {
  std::string Service;
  // The database connection string; empty means no storage. Never logged nor put in an error text.
  std::string PostgresDSN;
  base::Duration FlushInterval{0};
  int RetentionDays = 0;
};

// The service name, no connection string, a 10 s flush interval and 365 days of retention.
Config DefaultConfig(std::string_view service);

class Observability {
 public:
  std::shared_ptr<metrics::MetricsRegistry> Registry;
  std::unique_ptr<PostgresStorage> Storage;  // null without a connection string
  server::Logger* Logger = nullptr;          // may be null

  // Stop of the storage and its error; nothing without a storage.
  base::Status Shutdown();
  // Time since construction (monotonic clock).
  base::Duration Uptime() const;
  base::Time StartTime() const { return startWall_; }
  const std::string& Service() const { return service_; }

 private:
  friend base::Result<std::unique_ptr<Observability>> New(const Config&, server::Logger*, StorageOptions);
  std::string service_;
  base::Time startWall_;
  std::chrono::steady_clock::time_point startMono_;
};

// Makes the registry for cfg.Service; with a connection string makes the storage and starts it; logs info
// "observability_initialized" {service, postgresql, flush_interval, retention_days}.
// Errors: "failed to initialize PostgreSQL storage: %w", "failed to start storage: %w".
base::Result<std::unique_ptr<Observability>> New(const Config& cfg, server::Logger* logger,
                                                 StorageOptions options = {});

}  // namespace kavren::observability
