/*
 * Builds the metric registry and, if a connection string is given, a storage that reads from the
 * same registry and is already running when the facade is returned. A failure at either storage
 * step returns an error and destroys the half-built facade, so a caller never gets one whose
 * configured storage is missing.
 */
#include "observability/observability.h"

namespace kavren::observability {

Config DefaultConfig(std::string_view service) {
  return Config{std::string(service), "", 10 * base::kSecond, 365};
}

base::Result<std::unique_ptr<Observability>> New(const Config& cfg, server::Logger* logger,
                                                 StorageOptions options) {
  std::unique_ptr<Observability> o(new Observability());
  o->Registry = metrics::NewMetricsRegistry(cfg.Service);
  o->Logger = logger;
  o->service_ = cfg.Service;
  if (!cfg.PostgresDSN.empty()) {
    auto storage = NewPostgresStorage(cfg.PostgresDSN, o->Registry, cfg.FlushInterval, cfg.RetentionDays, logger,
                                      std::move(options));
    if (!storage) return base::Fail(base::Wrapf(storage.error(), "failed to initialize PostgreSQL storage: "));
    if (auto st = (*storage)->Start(); !st) {
      return base::Fail(base::Wrapf(st.error(), "failed to start storage: "));
    }
    o->Storage = std::move(*storage);
  }
  // The wall time tells when the facade was built; the steady time feeds Uptime, which a change of
  // the system clock therefore cannot move.
  o->startWall_ = base::Time::Now();
  o->startMono_ = std::chrono::steady_clock::now();
  if (logger) {
    logger->Info("observability_initialized", {{"service", cfg.Service},
                                               {"postgresql", !cfg.PostgresDSN.empty()},
                                               {"flush_interval", base::FormatDuration(cfg.FlushInterval)},
                                               {"retention_days", cfg.RetentionDays}});
  }
  return o;
}

base::Status Observability::Shutdown() {
  if (!Storage) return base::Ok();
  return Storage->Stop();
}

base::Duration Observability::Uptime() const {
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - startMono_);
}

}  // namespace kavren::observability
