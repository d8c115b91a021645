// The ingress edge's own metric families (52, named kavren_ingress_...), the health updater that refreshes
// uptime, heap bytes and task count, and the recorders through which the relays and the request path write
// into the named metric set.
//
// Threading: the recorders run on any thread, any number at once; they read the recorder set with one atomic
// load and take no lock of their own. UpdateIngressHealth runs on start-up's health task only.
// RegisterMetrics is a start-up step: a registration error throws std::logic_error with the error's text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "metrics/family.h"
#include "metrics/metric.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace kavren::ingress {

struct IngressMetrics {
  std::shared_ptr<metrics::GaugeVec> IngressInfo;
  std::shared_ptr<metrics::GaugeVec> IngressISPInfo;
  std::shared_ptr<metrics::Gauge> IngressUptime;
  std::shared_ptr<metrics::Gauge> RequestsPerSecond;
  std::shared_ptr<metrics::Gauge> ActiveConnections;
  std::shared_ptr<metrics::Gauge> RequestsInFlight;
  std::shared_ptr<metrics::CounterVec> ResponseCodesTotal;
  std::shared_ptr<metrics::Histogram> RequestSizeBytes;
  std::shared_ptr<metrics::Histogram> ResponseSizeBytes;
  std::shared_ptr<metrics::Gauge> ConnectionReuseRate;
  std::shared_ptr<metrics::Histogram> TLSHandshakeDuration;
  std::shared_ptr<metrics::Gauge> BackendsActive;
  std::shared_ptr<metrics::Gauge> BackendsUnhealthy;
  std::shared_ptr<metrics::GaugeVec> CircuitBreakerState;
  std::shared_ptr<metrics::HistogramVec> BackendResponseTime;
  std::shared_ptr<metrics::CounterVec> BackendErrorsTotal;
  std::shared_ptr<metrics::CounterVec> RouteHitsTotal;
  std::shared_ptr<metrics::CounterVec> RoutingDecisionsTotal;
  std::shared_ptr<metrics::CounterVec> WAFRulesTriggeredTotal;
  std::shared_ptr<metrics::CounterVec> WAFBlocksTotal;
  std::shared_ptr<metrics::Counter> WAFSQLInjectionAttempts;
  std::shared_ptr<metrics::Counter> WAFXSSAttempts;
  std::shared_ptr<metrics::Counter> WAFRateLimitViolations;
  std::shared_ptr<metrics::Counter> WAFIPBlocksTotal;
  std::shared_ptr<metrics::CounterVec> WAFAuthFailuresTotal;
  std::shared_ptr<metrics::Counter> WAFCertValidationErrors;
  std::shared_ptr<metrics::Gauge> CPUUsagePercent;
  std::shared_ptr<metrics::Gauge> MemoryUsageBytes;
  std::shared_ptr<metrics::Gauge> MemoryUsagePercent;
  std::shared_ptr<metrics::Gauge> Goroutines;
  std::shared_ptr<metrics::Gauge> FilesOpen;
  std::shared_ptr<metrics::Counter> BandwidthInBytes;
  std::shared_ptr<metrics::Counter> BandwidthOutBytes;
  std::shared_ptr<metrics::CounterVec> BandwidthPerRouteBytes;
  std::shared_ptr<metrics::Counter> PacketsInTotal;
  std::shared_ptr<metrics::Counter> PacketsOutTotal;
  std::shared_ptr<metrics::Counter> ConnectionDropsTotal;
  std::shared_ptr<metrics::Gauge> LoadBalancersActive;
  std::shared_ptr<metrics::Gauge> StickySessionsActive;
  std::shared_ptr<metrics::Counter> SessionAffinityHitsTotal;
  std::shared_ptr<metrics::Counter> SessionAffinityMissesTotal;
  std::shared_ptr<metrics::CounterVec> BackendSelectionDist;
  std::shared_ptr<metrics::CounterVec> HealthCheckResultsTotal;
  std::shared_ptr<metrics::Counter> FailoverEventsTotal;
  std::shared_ptr<metrics::Counter> CacheHitsTotal;
  std::shared_ptr<metrics::Counter> CacheMissesTotal;
  std::shared_ptr<metrics::Gauge> CacheHitRate;
  std::shared_ptr<metrics::Gauge> CacheSizeBytes;
  std::shared_ptr<metrics::Gauge> WebSocketConnectionsActive;
  std::shared_ptr<metrics::Counter> WebSocketMessagesIn;
  std::shared_ptr<metrics::Counter> WebSocketMessagesOut;
  std::shared_ptr<metrics::Gauge> SSEConnectionsActive;
};

// A fresh record of the 52 families (tests; the process uses IngressMetricsInstance()).
std::unique_ptr<IngressMetrics> NewIngressMetrics();
// The process-wide record, made on first use (at the latest by start-up).
IngressMetrics& IngressMetricsInstance();

// Registers the 52 families in field order with Register; a null registry does nothing. The first error
// throws std::logic_error with its text (a second call stops at kavren_ingress_info).
void RegisterMetrics(metrics::MetricsRegistry* registry);
void RegisterMetrics(metrics::MetricsRegistry* registry, const IngressMetrics& set);

// Seconds since the ingress code initialised (monotonic clock).
double getUptimeSeconds();
// Bytes of heap allocated to live objects (the allocator's in-use arena bytes plus its directly mapped
// blocks); 0 when the allocator does not report them.
uint64_t HeapBytesInUse();
// The process's threads as the kernel counts them (every worker, control and blocking-pool thread); request
// coroutines are not separate tasks and are not counted.
int64_t TaskCount();

// Sets uptime, heap bytes and task count.
void UpdateIngressHealth();
void UpdateIngressHealth(IngressMetrics& set);

inline constexpr base::Duration kIngressHealthInterval = 15 * base::kSecond;
// The health task: UpdateIngressHealth at once, then every kIngressHealthInterval (fixed phase) until ctx
// is cancelled. Runs on the awaiting coroutine's executor (the control context).
boost::asio::awaitable<void> RunIngressHealth(base::ContextPtr ctx);

// The set the recorders write into; null (record nothing) until set. Every set handed here is kept alive for
// the rest of the process, so a recorder that loaded the previous one never sees it freed.
void SetMetricsRecorder(std::shared_ptr<metrics::Metrics> set);
metrics::Metrics* MetricsRecorder();

// Recorders. Labels resource_id = serviceID, host, mode (and status for the request counter). Each does
// nothing without a recorder set or when its family is missing from the set.
void recordTCPRelayStarted(std::string_view serviceID, std::string_view host, std::string_view mode);
void recordTCPRelayEnded(std::string_view serviceID, std::string_view host, std::string_view mode,
                         base::Duration duration);
void recordTCPRelayBytes(std::string_view serviceID, std::string_view host, std::string_view mode, uint64_t bytesIn,
                         uint64_t bytesOut);
void recordTCPRelayDialError(std::string_view serviceID, std::string_view host, std::string_view mode);
void recordUDPRelayStarted(std::string_view serviceID, std::string_view host, std::string_view mode);
void recordUDPRelayEnded(std::string_view serviceID, std::string_view host, std::string_view mode,
                         base::Duration duration);
void recordUDPRelayBytes(std::string_view serviceID, std::string_view host, std::string_view mode, uint64_t bytesIn,
                         uint64_t bytesOut);
void recordUDPRelayDialError(std::string_view serviceID, std::string_view host, std::string_view mode);
// A datagram of a new client refused by a UDP session cap (reason "session_cap", "source_session_cap").
void recordUDPRelayDropped(std::string_view serviceID, std::string_view host, std::string_view mode,
                           std::string_view reason);
void recordIngressRequest(std::string_view serviceID, std::string_view host, std::string_view mode,
                          std::string_view status, base::Duration duration);

}  // namespace kavren::ingress
