// The WAF's metric set: counters, gauges and histograms that the WAF's stages and the L4 handlers update. The
// set is kept in memory only; it is not added to the node's registry, so none of it appears on /metrics.
//
// Threading: built once (on first use of WAFMetrics) and never changed afterwards; every member is updated
// atomically from any thread.
#pragma once

#include <memory>

#include "metrics/family.h"
#include "metrics/metric.h"

namespace kavren::waf {

struct Metrics {
  std::shared_ptr<metrics::Counter> RequestsInspectedTotal;
  std::shared_ptr<metrics::CounterVec> RequestsBlockedTotal;  // attack_type, rule_id
  std::shared_ptr<metrics::Counter> RequestsAllowedTotal;
  std::shared_ptr<metrics::Counter> SQLInjectionAttempts;
  std::shared_ptr<metrics::Counter> XSSAttempts;
  std::shared_ptr<metrics::Counter> PathTraversalAttempts;
  std::shared_ptr<metrics::Counter> CommandInjectionAttempts;
  std::shared_ptr<metrics::Counter> BotRequestsBlocked;
  std::shared_ptr<metrics::Counter> RulesEvaluatedTotal;
  std::shared_ptr<metrics::CounterVec> RulesTriggeredTotal;  // rule_id, severity
  std::shared_ptr<metrics::Counter> RuleEvaluationErrors;
  std::shared_ptr<metrics::Histogram> RuleLatencySeconds;
  std::shared_ptr<metrics::Gauge> FalsePositiveRate;
  std::shared_ptr<metrics::Counter> RequestBodyInspectedTotal;
  std::shared_ptr<metrics::Counter> RequestHeadersInspectedTotal;
  std::shared_ptr<metrics::Counter> URLDecodedTotal;
  std::shared_ptr<metrics::Counter> BodyParsingErrors;
  std::shared_ptr<metrics::Counter> MultipartParsingErrors;
  std::shared_ptr<metrics::Counter> BodyTruncatedTotal;
  std::shared_ptr<metrics::CounterVec> PerVHostRateLimitedRequests;  // vhost, reason
  std::shared_ptr<metrics::GaugeVec> VHostAnomalyScore;              // vhost
  std::shared_ptr<metrics::CounterVec> VHostAnomalyThrottled;        // vhost
  std::shared_ptr<metrics::CounterVec> L4ConnectionRateLimited;      // reason
  std::shared_ptr<metrics::Gauge> L4ConcurrentConnections;
  std::shared_ptr<metrics::CounterVec> AuditEventsTotal;  // action
  std::shared_ptr<metrics::Gauge> AuditBufferSize;
  std::shared_ptr<metrics::CounterVec> RateLimitedRequests;  // limit_type, client_ip_range
  std::shared_ptr<metrics::Counter> RateLimitViolationsTotal;
  std::shared_ptr<metrics::Gauge> ActiveRateLimits;
  std::shared_ptr<metrics::CounterVec> BackendRequestsTotal;        // backend_id
  std::shared_ptr<metrics::CounterVec> BackendResponsesTotal;       // backend_id, status_code
  std::shared_ptr<metrics::HistogramVec> BackendLatencySeconds;     // backend_id
  std::shared_ptr<metrics::CounterVec> BackendCircuitBreakerTrips;  // backend_id
  std::shared_ptr<metrics::CounterVec> BackendHealthChecks;         // backend_id, status
  std::shared_ptr<metrics::CounterVec> GeoIPBlockedRequests;        // country_code
  std::shared_ptr<metrics::CounterVec> IPReputationBlocked;         // reputation_score
  std::shared_ptr<metrics::Counter> TORExitNodeRequests;
  std::shared_ptr<metrics::Counter> ProxyDetectionTotal;
  std::shared_ptr<metrics::Counter> SessionValidationFailures;
  std::shared_ptr<metrics::Counter> JWTValidationFailures;
  std::shared_ptr<metrics::Counter> CookieTamperingDetected;
  std::shared_ptr<metrics::Counter> AuthBypassAttempts;
  std::shared_ptr<metrics::Histogram> InspectionLatencySeconds;
  std::shared_ptr<metrics::Gauge> MemoryUsageBytes;
  std::shared_ptr<metrics::Counter> CacheHitsTotal;
  std::shared_ptr<metrics::Counter> CacheMissesTotal;
  std::shared_ptr<metrics::Gauge> ActiveConnections;
  std::shared_ptr<metrics::CounterVec> CorrelatedThreats;  // threat_type, severity
  std::shared_ptr<metrics::Counter> AttackCampaignsDetected;
  std::shared_ptr<metrics::Counter> ScannerActivityDetected;
  std::shared_ptr<metrics::Counter> DDoSIndicators;
};

// A fresh set with every member at zero (tests build their own; the process uses WAFMetrics).
std::unique_ptr<Metrics> NewMetrics();

// The process's set, built on the first call (safe under concurrent first calls) and kept for the process.
Metrics& WAFMetrics();

}  // namespace kavren::waf
